// Ogg pages and Vorbis setup headers read ahead of vorbisfile. Pages are
// framed by libogg, as vorbisfile frames them; setup headers are read here
// field by field, as libvorbis reads them, only counting what it would
// allocate.
#include "ogg_check.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <ogg/ogg.h>

namespace vg {

namespace {

// Vorbis bit packing: least significant bit first. Once past the end, every
// read fails, as libogg's do.
struct BitReader {
    const uint8_t* data;
    size_t size;
    size_t bit = 0;  // position
    bool overrun = false;

    bool has(uint64_t bits) {
        if (!overrun && size * 8 - bit < bits) overrun = true;
        return !overrun;
    }
    int64_t read(int bits) {
        if (!has((uint64_t)bits)) return -1;
        uint64_t v = 0;
        for (int got = 0; got < bits;) {
            const int off = (int)(bit & 7), take = std::min(8 - off, bits - got);
            v |= (uint64_t)((data[bit >> 3] >> off) & ((1u << take) - 1)) << got;
            got += take;
            bit += (size_t)take;
        }
        return (int64_t)v;
    }
    bool skip(uint64_t bits) {
        if (has(bits)) bit += (size_t)bits;
        return !overrun;
    }
    // Whole bytes after the current one, as libvorbis counts room.
    size_t bytes_left() const { return size - (bit + 7) / 8; }
};

// What malloc adds to each block, about.
constexpr int64_t kBlockOverhead = 16;

int ilog(int64_t v) {
    int n = 0;
    for (; v > 0; v >>= 1) ++n;
    return n;
}

// The largest n with n^dim <= entries (the lattice of a type 1 lookup).
int64_t lattice_values(int64_t entries, int64_t dim) {
    if (entries < 1 || dim < 1) return 0;
    int64_t lo = 1, hi = entries;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo + 1) / 2, acc = 1;
        for (int64_t i = 0; i < dim && acc <= entries; ++i) acc *= mid;
        if (acc <= entries) lo = mid; else hi = mid - 1;
    }
    return lo;
}

struct Book {
    int64_t entries = 0, dim = 0, lookup = 0;
};

// One codebook; adds what libvorbis allocates for it to the check, and
// refuses a book over the budget before reading its lists.
SetupVerdict check_codebook(BitReader& in, Book* book, SetupCheck* r) {
    if (in.read(24) != 0x564342) return in.overrun ? SetupVerdict::truncated : SetupVerdict::malformed;
    const int64_t dim = in.read(16), entries = in.read(24);
    if (entries < 0) return SetupVerdict::truncated;
    if (ilog(dim) + ilog(entries) > 24) return SetupVerdict::malformed;
    if (entries > kMaxBookEntries) return SetupVerdict::too_large;
    // Kept for every link: code lengths (1 byte an entry). Made for the link
    // that plays: codewords (4 bytes an entry while they are built), codes,
    // indexes and lengths (9 bytes a used entry), and a fast table of at
    // most 256 ints. Counted as if every entry were used.
    r->kept += kBlockOverhead + entries;
    r->decode += 4 * kBlockOverhead + entries * 13 + 1024;
    if (r->kept + r->decode > kMaxSetupBytes) return SetupVerdict::too_large;

    switch (in.read(1)) {
        case 0: {
            const int64_t sparse = in.read(1);
            if (sparse < 0) return SetupVerdict::truncated;
            if ((size_t)((entries * (sparse ? 1 : 5) + 7) >> 3) > in.bytes_left()) return SetupVerdict::truncated;
            if (!sparse) {
                in.skip((uint64_t)entries * 5);
                break;
            }
            for (int64_t i = 0; i < entries; ++i)
                if (in.read(1) == 1 && in.read(5) < 0) return SetupVerdict::truncated;
            if (in.overrun) return SetupVerdict::truncated;
            break;
        }
        case 1: {
            int64_t length = in.read(5) + 1;
            if (length == 0) return SetupVerdict::truncated;
            for (int64_t i = 0; i < entries; ++length) {
                const int64_t num = in.read(ilog(entries - i));
                if (num < 0) return SetupVerdict::truncated;
                if (length > 32 || num > entries - i || (num > 0 && ((num - 1) >> (length - 1)) > 1))
                    return SetupVerdict::malformed;
                i += num;
            }
            break;
        }
        default: return SetupVerdict::truncated;
    }

    const int64_t lookup = in.read(4);
    if (lookup == 1 || lookup == 2) {
        in.read(32);  // minimum
        in.read(32);  // delta
        const int64_t bits = in.read(4) + 1;
        if (in.read(1) < 0) return SetupVerdict::truncated;  // sequence flag
        const int64_t quantvals = lookup == 1 ? lattice_values(entries, dim) : entries * dim;
        if ((size_t)((quantvals * bits + 7) >> 3) > in.bytes_left()) return SetupVerdict::truncated;
        // Kept: the quantised values, a long each; made: a float for each
        // dimension of each entry.
        r->kept += kBlockOverhead + quantvals * 8;
        r->decode += kBlockOverhead + entries * dim * 4;
        if (r->kept + r->decode > kMaxSetupBytes) return SetupVerdict::too_large;
        in.skip((uint64_t)(quantvals * bits));
    } else if (lookup != 0) {
        return in.overrun ? SetupVerdict::truncated : SetupVerdict::malformed;
    }
    *book = Book{entries, dim, lookup};
    return SetupVerdict::ok;
}

// A floor, read only to reach the residues (its tables are small).
SetupVerdict skip_floor(BitReader& in, const std::vector<Book>& books) {
    const int64_t type = in.read(16);
    if (type == 0) {
        const int64_t order = in.read(8), rate = in.read(16), bark = in.read(16);
        in.read(6);
        in.read(8);
        const int64_t count = in.read(4) + 1;
        if (in.overrun) return SetupVerdict::truncated;
        if (order < 1 || rate < 1 || bark < 1) return SetupVerdict::malformed;
        for (int64_t i = 0; i < count; ++i) {
            const int64_t b = in.read(8);
            if (b < 0) return SetupVerdict::truncated;
            if (b >= (int64_t)books.size() || books[b].lookup == 0 || books[b].dim < 1) return SetupVerdict::malformed;
        }
        return SetupVerdict::ok;
    }
    if (type != 1) return in.overrun ? SetupVerdict::truncated : SetupVerdict::malformed;
    int64_t classes[31], dims[16] = {}, max_class = -1;
    const int64_t partitions = in.read(5);
    for (int64_t i = 0; i < partitions; ++i) {
        classes[i] = in.read(4);
        if (classes[i] < 0) return SetupVerdict::truncated;
        max_class = std::max(max_class, classes[i]);
    }
    for (int64_t c = 0; c <= max_class; ++c) {
        dims[c] = in.read(3) + 1;
        const int64_t subs = in.read(2);
        if (subs < 0) return SetupVerdict::truncated;
        const int64_t master = subs ? in.read(8) : 0;
        if (master < 0) return SetupVerdict::truncated;
        if (master >= (int64_t)books.size()) return SetupVerdict::malformed;
        for (int64_t k = 0; k < (int64_t(1) << subs); ++k) {
            const int64_t b = in.read(8) - 1;
            if (b < -1) return SetupVerdict::truncated;
            if (b >= (int64_t)books.size()) return SetupVerdict::malformed;
        }
    }
    in.read(2);  // multiplier
    const int64_t range_bits = in.read(4);
    if (range_bits < 0) return SetupVerdict::truncated;
    std::vector<int64_t> posts{0, int64_t(1) << range_bits};
    for (int64_t i = 0; i < partitions; ++i) {
        if ((int64_t)posts.size() - 2 + dims[classes[i]] > 63) return SetupVerdict::malformed;
        for (int64_t k = 0; k < dims[classes[i]]; ++k) {
            const int64_t x = in.read((int)range_bits);
            if (x < 0) return SetupVerdict::truncated;
            posts.push_back(x);
        }
    }
    std::sort(posts.begin(), posts.end());
    if (std::adjacent_find(posts.begin(), posts.end()) != posts.end()) return SetupVerdict::malformed;
    return SetupVerdict::ok;
}

// A residue: the decoder maps each value of its classifying book to a
// vector (a pointer, an allocation and an int per dimension).
SetupVerdict check_residue(BitReader& in, const std::vector<Book>& books, SetupCheck* r) {
    const int64_t type = in.read(16);
    if (type < 0) return SetupVerdict::truncated;
    if (type > 2) return SetupVerdict::malformed;
    in.read(24);  // begin
    in.read(24);  // end
    in.read(24);  // partition size
    const int64_t partitions = in.read(6) + 1, group_book = in.read(8);
    if (group_book < 0) return SetupVerdict::truncated;
    int64_t stages = 0;
    for (int64_t i = 0; i < partitions; ++i) {
        int64_t cascade = in.read(3);
        const int64_t more = in.read(1);
        if (more < 0) return SetupVerdict::truncated;
        if (more) {
            const int64_t high = in.read(5);
            if (high < 0) return SetupVerdict::truncated;
            cascade |= high << 3;
        }
        for (; cascade; cascade &= cascade - 1) ++stages;
    }
    std::vector<int64_t> stage_books;
    for (int64_t i = 0; i < stages; ++i) {
        const int64_t b = in.read(8);
        if (b < 0) return SetupVerdict::truncated;
        stage_books.push_back(b);
    }
    if (group_book >= (int64_t)books.size()) return SetupVerdict::malformed;
    for (int64_t b : stage_books)
        if (b >= (int64_t)books.size() || books[b].lookup == 0) return SetupVerdict::malformed;
    const Book& g = books[group_book];
    if (g.dim < 1) return SetupVerdict::malformed;
    int64_t values = 1;
    for (int64_t d = 0; d < g.dim; ++d)
        if ((values *= partitions) > g.entries) return SetupVerdict::malformed;
    r->decode += kBlockOverhead + values * (8 + kBlockOverhead + g.dim * 4);
    return r->kept + r->decode > kMaxSetupBytes ? SetupVerdict::too_large : SetupVerdict::ok;
}

}  // namespace

SetupCheck check_vorbis_setup(const uint8_t* packet, size_t size) {
    SetupCheck r;
    auto done = [&](SetupVerdict v) {
        r.verdict = v;
        return r;
    };
    if (size < 7 || packet[0] != 5 || std::memcmp(packet + 1, "vorbis", 6) != 0) return done(SetupVerdict::malformed);
    BitReader in{packet + 7, size - 7};
    const int64_t count = in.read(8) + 1;
    if (count <= 0) return done(SetupVerdict::truncated);
    std::vector<Book> books((size_t)count);
    for (Book& b : books) {
        SetupVerdict v = check_codebook(in, &b, &r);
        if (v != SetupVerdict::ok) return done(v);
        ++r.books;
    }
    const int64_t times = in.read(6) + 1;
    if (times <= 0) return done(SetupVerdict::truncated);
    for (int64_t i = 0; i < times; ++i) {
        const int64_t t = in.read(16);
        if (t != 0) return done(t < 0 ? SetupVerdict::truncated : SetupVerdict::malformed);
    }
    const int64_t floors = in.read(6) + 1;
    if (floors <= 0) return done(SetupVerdict::truncated);
    for (int64_t i = 0; i < floors; ++i) {
        SetupVerdict v = skip_floor(in, books);
        if (v != SetupVerdict::ok) return done(v);
    }
    const int64_t residues = in.read(6) + 1;
    if (residues <= 0) return done(SetupVerdict::truncated);
    for (int64_t i = 0; i < residues; ++i) {
        SetupVerdict v = check_residue(in, books, &r);
        if (v != SetupVerdict::ok) return done(v);
    }
    // Mappings and modes follow: small tables, left to libvorbis.
    return done(r.kept + r.decode > kMaxSetupBytes ? SetupVerdict::too_large : SetupVerdict::ok);
}
namespace {

struct Stream {
    int serial;
    ogg_stream_state state;
    int packets;
};

// Whether a page that vorbisfile would accept (its capture pattern, version
// 0, a whole header and body, a correct checksum) starts at `at` and
// begins a stream.
bool bos_page_at(const uint8_t* data, size_t size, size_t at) {
    const uint8_t* p = data + at;
    size_t left = size - at;
    if (left < 27 || std::memcmp(p, "OggS", 4) != 0 || p[4] != 0 || !(p[5] & 2)) return false;
    size_t header = 27 + (size_t)p[26];
    if (left < header) return false;
    size_t body = 0;
    for (size_t i = 0; i < p[26]; ++i) body += p[27 + i];
    if (left - header < body) return false;
    uint8_t copy[27 + 255];
    std::memcpy(copy, p, header);
    ogg_page page{copy, (long)header, const_cast<uint8_t*>(p + header), (long)body};
    ogg_page_checksum_set(&page);  // writes the checksum of the page into the copy
    return std::memcmp(copy + 22, p + 22, 4) == 0;
}

// libogg's state, released on every way out (an allocation that throws
// included).
struct PageWalk {
    ogg_sync_state sync;
    std::vector<Stream> pending;  // Vorbis streams whose setup header is still to come
    PageWalk() { ogg_sync_init(&sync); }
    ~PageWalk() {
        while (!pending.empty()) finish(pending.size() - 1);
        ogg_sync_clear(&sync);
    }
    PageWalk(const PageWalk&) = delete;
    PageWalk& operator=(const PageWalk&) = delete;
    void finish(size_t i) {
        ogg_stream_clear(&pending[i].state);
        pending.erase(pending.begin() + (ptrdiff_t)i);
    }
};

}  // namespace

bool ogg_headers_acceptable(const uint8_t* data, size_t size) {
    std::vector<size_t> starts;  // offsets of the beginning-of-stream pages framed
    int64_t kept = 0;
    bool ok = true;
    {
        PageWalk walk;
        size_t fed = 0, offset = 0;  // bytes given to libogg; offset of the next page
        int broken = 0;
        while (ok) {
            ogg_page page;
            long n = ogg_sync_pageseek(&walk.sync, &page);
            if (n < 0) {  // bytes skipped to the next capture pattern
                // A capture pattern that framed no page cost a checksum of up
                // to 64 KiB, here and again in vorbisfile.
                if (std::memcmp(data + offset, "OggS", 4) == 0 && ++broken > kMaxBrokenPages) return false;
                offset += (size_t)-n;
                if (starts.empty() && offset >= kFirstPageWithin) return false;  // as vorbisfile
                continue;
            }
            if (n == 0) {
                if (fed == size) break;
                size_t chunk = std::min<size_t>(size - fed, 65536);
                char* buffer = ogg_sync_buffer(&walk.sync, (long)chunk);
                if (!buffer) return false;
                std::memcpy(buffer, data + fed, chunk);
                ogg_sync_wrote(&walk.sync, (long)chunk);
                fed += chunk;
                continue;
            }
            const size_t at = offset;
            offset += (size_t)n;
            const int serial = ogg_page_serialno(&page);
            if (ogg_page_bos(&page)) {
                if ((int)starts.size() >= kMaxOggStreams) return false;
                starts.push_back(at);
                if (page.body_len >= 7 && page.body[0] == 1 && std::memcmp(page.body + 1, "vorbis", 6) == 0) {
                    walk.pending.push_back(Stream{serial, {}, 0});
                    if (ogg_stream_init(&walk.pending.back().state, serial) != 0) {
                        walk.pending.pop_back();
                        return false;
                    }
                }
            }
            for (size_t i = 0; i < walk.pending.size(); ++i) {
                if (walk.pending[i].serial != serial) continue;
                Stream& s = walk.pending[i];
                if (ogg_stream_pagein(&s.state, &page) != 0 && ogg_stream_check(&s.state) != 0)
                    return false;  // out of memory: libogg has cleared the stream
                ogg_packet packet;
                int got = 0;
                while (s.packets < 3 && (got = ogg_stream_packetout(&s.state, &packet)) != 0) {
                    if (got < 0) break;  // a hole in the headers: the decoder stops there
                    if (++s.packets == 3) {
                        SetupCheck c = check_vorbis_setup(packet.packet, (size_t)packet.bytes);
                        kept += c.kept;
                        ok = c.verdict == SetupVerdict::ok && kept <= kMaxKeptBytes;
                    }
                }
                if (s.packets == 3 || got < 0) walk.finish(i);
                break;
            }
        }
    }
    if (!ok) return false;

    // vorbisfile also looks for links from offsets inside the file: a
    // beginning-of-stream page hidden in another page's body would start a
    // link not counted above.
    size_t candidates = 0;
    for (size_t at = 0; at + 27 <= size; ++at) {
        const uint8_t* p = (const uint8_t*)std::memchr(data + at, 'O', size - 27 + 1 - at);
        if (!p) break;
        at = (size_t)(p - data);
        if (std::memcmp(p, "OggS", 4) != 0 || p[4] != 0 || !(p[5] & 2) ||
            std::binary_search(starts.begin(), starts.end(), at))
            continue;
        if (++candidates > (size_t)kMaxOggStreams) return false;
        if (bos_page_at(data, size, at)) return false;
    }
    return true;
}

}  // namespace vg
