/*
 * Encodes float samples to Vorbis packets, pages packets into Ogg bytes, and writes Vorbis headers
 * bit by bit. VorbisStream is the common form: encode_vorbis fills one from samples,
 * vorbis_header_link fills one from hand-made headers, and ogg_pages turns either into a file
 * image. A test can change the packets between the two steps. The hand-made headers go through
 * Bits, so the order and widths of the put calls are the format itself.
 */
#include "ogg_fixture.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

namespace rt {

namespace {

// Copies the packet, because libvorbis owns the memory behind it and reuses it for later blocks.
std::string packet_bytes(const ogg_packet& op) { return std::string((const char*)op.packet, (size_t)op.bytes); }

// The packet borrows the string's buffer, so bytes must outlive its use. The begin and end flags
// start at zero; callers set them.
ogg_packet as_packet(const std::string& bytes, int64_t granule, long number) {
    ogg_packet op{};
    op.packet = (unsigned char*)bytes.data();
    op.bytes = (long)bytes.size();
    op.granulepos = granule;
    op.packetno = number;
    return op;
}

}  // namespace

// channels must not be zero. A trailing partial frame is dropped: 5 stereo samples encode as 2
// frames.
VorbisStream encode_vorbis(int rate, int channels, const std::vector<float>& samples) {
    VorbisStream out;
    out.rate = rate;
    out.channels = channels;
    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, channels, rate, 0.2f) != 0) {
        vorbis_info_clear(&vi);
        throw std::runtime_error("vorbis_encode_init_vbr");
    }
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_comment_add_tag(&vc, "TITLE", "test tone");
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_packet h[3];
    vorbis_analysis_headerout(&vd, &vc, &h[0], &h[1], &h[2]);
    for (const ogg_packet& p : h) out.headers.push_back(packet_bytes(p));

    // Takes out each block that is ready. vorbis_analysis gets no packet because the bitrate
    // manager hands packets out through the flush call.
    auto drain = [&] {
        ogg_packet op;
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            while (vorbis_bitrate_flushpacket(&vd, &op) == 1) out.audio.push_back({packet_bytes(op), op.granulepos});
        }
    };
    const size_t frames = samples.size() / channels, chunk = 4096;
    for (size_t at = 0; at < frames; at += chunk) {
        size_t n = std::min(chunk, frames - at);
        float** buf = vorbis_analysis_buffer(&vd, (int)n);
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) buf[c][i] = samples[(at + i) * channels + c];
        vorbis_analysis_wrote(&vd, (int)n);
        drain();
    }
    // Zero frames marks the end of input. Without it and the second drain, the samples still
    // buffered in the encoder would be lost.
    vorbis_analysis_wrote(&vd, 0);
    drain();
    // Torn down in reverse order of setup, since the block refers to vd and vd to vi.
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return out;
}

std::string ogg_pages(const VorbisStream& s, int serial) {
    ogg_stream_state os;
    ogg_stream_init(&os, serial);
    std::string out;
    ogg_page og;
    // A page points into the stream's own buffers, so it is appended before the next call. Flush
    // forces out a partial page; pageout waits until enough data has gathered.
    auto take = [&](int (*next)(ogg_stream_state*, ogg_page*)) {
        while (next(&os, &og)) {
            out.append((const char*)og.header, (size_t)og.header_len);
            out.append((const char*)og.body, (size_t)og.body_len);
        }
    };
    long number = 0;
    for (size_t i = 0; i < s.headers.size(); ++i) {
        ogg_packet op = as_packet(s.headers[i], 0, number++);
        op.b_o_s = i == 0;
        ogg_stream_packetin(&os, &op);
    }
    take(ogg_stream_flush);  // audio starts on a page of its own
    for (size_t i = 0; i < s.audio.size(); ++i) {
        ogg_packet op = as_packet(s.audio[i].bytes, s.audio[i].granule, number++);
        op.e_o_s = i + 1 == s.audio.size();
        ogg_stream_packetin(&os, &op);
        take(ogg_stream_pageout);
    }
    take(ogg_stream_flush);
    ogg_stream_clear(&os);
    return out;
}

std::string ogg_file(int rate, int channels, const std::vector<float>& samples) {
    return ogg_pages(encode_vorbis(rate, channels, samples), 1);
}

// The block size depends on the modes in the setup header, so the headers are decoded first. A
// refused header or a negative result gives 0.
int vorbis_block_size(const VorbisStream& s, const std::string& packet) {
    vorbis_info vi;
    vorbis_comment vc;
    vorbis_info_init(&vi);
    vorbis_comment_init(&vc);
    int size = 0;
    bool ok = true;
    for (size_t i = 0; i < s.headers.size() && ok; ++i) {
        ogg_packet op = as_packet(s.headers[i], 0, (long)i);
        op.b_o_s = i == 0;
        ok = vorbis_synthesis_headerin(&vi, &vc, &op) == 0;
    }
    if (ok) {
        ogg_packet op = as_packet(packet, -1, 3);
        long b = vorbis_packet_blocksize(&vi, &op);
        size = b > 0 ? (int)b : 0;
    }
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return size;
}

// A byte is added only when bit reaches a multiple of 8, so fields may straddle bytes. Putting 8
// and then 11, each in 4 bits, gives the byte 0xB8.
void Bits::put(uint64_t value, int count) {
    for (int i = 0; i < count; ++i, ++bit) {
        if (bit % 8 == 0) bytes.push_back('\0');
        if ((value >> i) & 1) bytes.back() = (char)(bytes.back() | (1 << (bit % 8)));
    }
}

namespace {

void put_text(Bits& b, const char* s) {
    for (; *s; ++s) b.put((uint8_t)*s, 8);
}

}  // namespace

std::string vorbis_id_header(int rate, int channels) {
    Bits b;
    b.put(1, 8);
    put_text(b, "vorbis");
    b.put(0, 32);  // version
    b.put((uint64_t)channels, 8);
    b.put((uint64_t)rate, 32);
    b.put(0, 32);
    b.put(0, 32);
    b.put(0, 32);
    b.put(8, 4);   // 256
    b.put(11, 4);  // 2048
    // Framing bit, which a decoder requires to be set.
    b.put(1, 1);
    return b.bytes;
}

std::string vorbis_comment_header() {
    Bits b;
    b.put(3, 8);
    put_text(b, "vorbis");
    // Vendor string length; it must match the text that follows.
    b.put(4, 32);
    put_text(b, "test");
    b.put(0, 32);  // no comments
    b.put(1, 1);
    return b.bytes;
}

void put_codebook(Bits& b, int dim, int entries, int length, bool ordered) {
    b.put(0x564342, 24);
    b.put((uint64_t)dim, 16);
    b.put((uint64_t)entries, 24);
    b.put(ordered, 1);
    if (ordered) {
        // Lengths are stored minus one in 5 bits, so length runs from 1 to 32.
        b.put((uint64_t)length - 1, 5);
        // The run's size is written in just enough bits to hold entries: 8 entries take 4 bits.
        // One run covers them all, which ends the list.
        int bits = 0;
        for (int v = entries; v > 0; v >>= 1) ++bits;
        b.put((uint64_t)entries, bits);
    } else {
        b.put(0, 1);  // every entry used
        for (int i = 0; i < entries; ++i) b.put((uint64_t)length - 1, 5);
    }
    b.put(0, 4);  // no lookup
}

// count, residues and partitions are stored minus one, so each must be at least 1; the field
// widths cap them at 256, 64 and 64.
std::string vorbis_setup_header(int count, void (*books)(Bits&, void*), void* arg, int residues, int partitions) {
    Bits b;
    b.put(5, 8);
    put_text(b, "vorbis");
    b.put((uint64_t)count - 1, 8);
    // books must write exactly count codebooks, or each later field is read from the wrong bit.
    books(b, arg);
    b.put(0, 6);   // one time domain
    b.put(0, 16);  // of type 0
    b.put(0, 6);   // one floor
    b.put(1, 16);  // of type 1, without partitions
    b.put(0, 5);
    b.put(0, 2);   // multiplier 1
    b.put(8, 4);   // range bits
    b.put((uint64_t)residues - 1, 6);
    for (int i = 0; i < residues; ++i) {
        b.put(0, 16);  // type 0
        b.put(0, 24);  // begin
        b.put(0, 24);  // end
        b.put(0, 24);  // partition size 1
        b.put((uint64_t)partitions - 1, 6);
        b.put(0, 8);   // classified with book 0
        for (int k = 0; k < partitions; ++k) b.put(0, 4);  // no cascade
    }
    b.put(0, 6);   // one mapping
    b.put(0, 16);  // of type 0
    b.put(0, 1);   // one submap
    b.put(0, 1);   // no coupling
    b.put(0, 2);
    b.put(0, 8);   // time
    b.put(0, 8);   // floor 0
    b.put(0, 8);   // residue 0
    b.put(0, 6);   // one mode
    // Block flag 0 selects the short block size.
    b.put(0, 1);
    b.put(0, 16);
    b.put(0, 16);
    b.put(0, 8);   // mapping 0
    b.put(1, 1);
    return b.bytes;
}

std::string vorbis_header_link(const std::string& setup, int serial) {
    VorbisStream s;
    s.headers = {vorbis_id_header(8000, 1), vorbis_comment_header(), setup};
    // The zero bits read as an audio packet with an unused floor, and a lone mode needs no mode
    // number. A first block yields no samples, hence granule 0.
    s.audio = {{std::string(1, '\0'), 0}};  // a short block of the only mode, ending the link
    return ogg_pages(s, serial);
}

// Channels differ in pitch, 440 Hz then 550 Hz, so a swap would show. Samples are interleaved:
// frame 2 of stereo channel 1 is v[5].
std::vector<float> tone(int rate, int channels, size_t frames) {
    std::vector<float> v(frames * channels);
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            v[f * channels + c] = 0.5f * (float)std::sin(2 * std::numbers::pi * (440.0 + 110.0 * c) * (double)f / rate);
    return v;
}

}  // namespace rt
