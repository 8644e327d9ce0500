// What an Ogg Vorbis file's pages and setup headers ask of the decoder,
// checked before vorbisfile sees the file: vorbisfile opens a chained file
// with one level of recursion per link, and libvorbis allocates whatever a
// setup header's codebooks declare, unchecked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vg {

// Logical streams (beginning-of-stream pages) in one file.
constexpr int kMaxOggStreams = 256;
// Capture patterns that frame no page (a bad header or checksum): each costs
// a checksum of up to 64 KiB, and vorbisfile may read them many times over.
constexpr int kMaxBrokenPages = 1024;
// vorbisfile looks for the first page this far into the file.
constexpr size_t kFirstPageWithin = 65536;
// Entries of one codebook: the decoder sorts a codebook's codewords on the
// stack, 12 bytes an entry (the largest books of common encoders have 6,561).
constexpr int64_t kMaxBookEntries = int64_t(1) << 14;
// What libvorbis allocates for one setup header's codebooks and residues
// (common encoders: under 1 MiB), and for the tables it keeps of every link
// of a chained file at once.
constexpr int64_t kMaxSetupBytes = int64_t(16) << 20;
constexpr int64_t kMaxKeptBytes = int64_t(16) << 20;

enum class SetupVerdict { ok, truncated, malformed, too_large };

struct SetupCheck {
    SetupVerdict verdict = SetupVerdict::malformed;
    int books = 0;      // codebooks read
    int64_t kept = 0;   // bytes kept while the file is open
    int64_t decode = 0;  // bytes of the decoder's tables while the link plays
};

// Walks a Vorbis setup header packet (type 5) the way libvorbis reads it,
// through its codebooks, floors and residues, without allocating for them.
SetupCheck check_vorbis_setup(const uint8_t* packet, size_t size);

// False when the file holds more logical streams than kMaxOggStreams, more
// broken pages than kMaxBrokenPages, no stream within kFirstPageWithin bytes,
// a beginning-of-stream page inside another page, or a Vorbis stream whose
// setup header does not pass check_vorbis_setup, or when the setup headers
// together keep more than kMaxKeptBytes. Streams whose headers are
// incomplete pass: the decoder refuses those itself, before allocating.
bool ogg_headers_acceptable(const uint8_t* data, size_t size);

}  // namespace vg
