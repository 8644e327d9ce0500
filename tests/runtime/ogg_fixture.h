// Ogg Vorbis files made with libvorbisenc, and the packets they are made
// of, so tests can reassemble them into hostile streams.
#pragma once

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

// A deterministic test tone: frames of a sine per channel, amplitude 0.5.
std::vector<float> tone(int rate, int channels, size_t frames);

}  // namespace rt
