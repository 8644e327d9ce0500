// Ogg Vorbis files made with libvorbisenc, and the packets they are made
// of, so tests can reassemble them into hostile streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rt {

struct VorbisPacket {
    std::string bytes;
    int64_t granule = -1;  // -1: none
};

struct VorbisStream {
    int rate = 0, channels = 0;
    std::vector<std::string> headers;  // identification, comment, setup
    std::vector<VorbisPacket> audio;
};

// Encodes interleaved samples (VBR quality 0.2).
VorbisStream encode_vorbis(int rate, int channels, const std::vector<float>& samples);
// Pages the stream under serial; the last audio packet ends it.
std::string ogg_pages(const VorbisStream& s, int serial);
std::string ogg_file(int rate, int channels, const std::vector<float>& samples);

// Block size of an audio packet of s (0 when it is not one).
int vorbis_block_size(const VorbisStream& s, const std::string& packet);

// Hand-made headers, for streams libvorbisenc would never write. Bits go in
// Vorbis order, least significant first.
struct Bits {
    std::string bytes;
    size_t bit = 0;
    void put(uint64_t value, int count);
};

std::string vorbis_id_header(int rate, int channels);  // blocks of 256 and 2048
std::string vorbis_comment_header();
// A codebook of `entries` codewords of `length` bits and no lookup, its
// lengths coded ordered (one run) or listed entry by entry.
void put_codebook(Bits& b, int dim, int entries, int length, bool ordered);
// A setup header of the codebooks `books` writes (count given), then one
// floor, `residues` residues of `partitions` classes classified with book 0,
// one mapping and one mode: a header libvorbis accepts when the books do.
std::string vorbis_setup_header(int count, void (*books)(Bits&, void*), void* arg, int residues = 1,
                                int partitions = 1);
// The smallest link vorbisfile opens: a page with the identification header,
// one with the comment and setup headers, one with a single audio packet.
std::string vorbis_header_link(const std::string& setup, int serial);

// A deterministic test tone: frames of a sine per channel, amplitude 0.5.
std::vector<float> tone(int rate, int channels, size_t frames);

}  // namespace rt
