// Ogg Vorbis music: what the mixer plays is vorbisfile's own decode, exactly
// as long as the granule positions say, and hostile streams are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <vorbis/vorbisfile.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "ogg_check.h"
#include "ogg_fixture.h"
#include "runtime_test_util.h"
#include "support/test_support.h"
#include "velmor_graphics.h"

namespace {

using namespace std::chrono_literals;

// The documented cap: 10 minutes of 48 kHz stereo, in samples.
constexpr int64_t kCapSamples = int64_t(600) * 48000 * 2;
constexpr int kPeriod = 256;

struct Decoded {
    int rate = 0, channels = 0;
    std::vector<float> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// vorbisfile on its own, as the reference.
Decoded reference_decode(const std::string& path) {
    Decoded d;
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0) return d;
    vorbis_info* vi = ov_info(&vf, -1);
    d.rate = (int)vi->rate;
    d.channels = vi->channels;
    for (;;) {
        float** pcm;
        int link;
        long n = ov_read_float(&vf, &pcm, 4096, &link);
        if (n <= 0) break;
        for (long i = 0; i < n; ++i)
            for (int c = 0; c < d.channels; ++c) d.samples.push_back(pcm[c][i]);
    }
    ov_clear(&vf);
    return d;
}

// Peak resident memory of the process in MiB (0 where it is not measured).
long peak_mib() {
#if defined(_WIN32)
    return 0;
#else
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
#endif
}

void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = (char)(v >> (8 * i));
}

class RuntimeOgg : public rt::AudioCaptureTest {
protected:
    // Plays music once at its own rate and answers the frames from the block
    // where it started: `frames` of them and two periods after.
    std::vector<float> play_through(const std::string& path, int rate, int channels, size_t frames) {
        int32_t music = velmor_audio_load_music(path.c_str());
        EXPECT_NE(music, 0);
        if (!music || velmor_audio_init(rate, channels, kPeriod) != 1) return {};
        EXPECT_EQ(velmor_audio_play_music(music, 0, 1.0f), 1);
        size_t want = 0;
        auto enough = [&] {
            rt::Capture c = rt::read_capture(capture);
            size_t start = first_block_with_sound(c);
            want = start + frames + 2 * kPeriod;
            return start != SIZE_MAX && c.samples.size() / channels >= want;
        };
        EXPECT_TRUE(rt::wait_for(enough, 10s));
        velmor_audio_shutdown();
        velmor_audio_release(music);
        rt::Capture c = rt::read_capture(capture);
        size_t start = first_block_with_sound(c);
        if (start == SIZE_MAX || c.samples.size() / channels < start + frames + 2 * kPeriod) return {};
        return std::vector<float>(c.samples.begin() + start * channels,
                                  c.samples.begin() + (start + frames + 2 * kPeriod) * channels);
    }

    static size_t first_block_with_sound(const rt::Capture& c) {
        for (size_t i = 0; i < c.samples.size(); ++i)
            if (c.samples[i] != 0.0f) return (i / c.channels) / kPeriod * kPeriod;
        return SIZE_MAX;
    }

};

// Frame counts exact (the end trimmed by the last granule position, also
// inside the first block), samples exactly vorbisfile's, silence after.
TEST_F(RuntimeOgg, PlaysVorbisfilesDecodeForTheGranuleLength) {
    struct Case {
        int rate, channels;
        size_t frames;
    } cases[] = {{44100, 1, 4410 + 123}, {48000, 2, 12345}, {8000, 1, 100}, {22050, 2, 1024 * 3}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.rate << " Hz, " << k.channels << " ch, " << k.frames << " frames");
        std::string path = file("tone.ogg", rt::ogg_file(k.rate, k.channels, rt::tone(k.rate, k.channels, k.frames)));
        Decoded ref = reference_decode(path);
        ASSERT_EQ(ref.rate, k.rate);
        ASSERT_EQ(ref.channels, k.channels);
        ASSERT_EQ(ref.frames(), k.frames);

        std::vector<float> got = play_through(path, k.rate, k.channels, k.frames);
        ASSERT_FALSE(got.empty());
        for (size_t i = 0; i < ref.samples.size(); ++i) {
            float want = ref.samples[i] < -1 ? -1 : ref.samples[i] > 1 ? 1 : ref.samples[i];
            ASSERT_EQ(got[i], want) << "sample " << i;
        }
        for (size_t i = ref.samples.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << "sample " << i;
    }
}

// Chained links play on while they keep the first link's rate and channels.
TEST_F(RuntimeOgg, ChainedLinksOfTheSameFormatPlayInOrder) {
    // Short links: vorbisfile left alone starts reading such a file at its
    // second link.
    std::string a = rt::ogg_pages(rt::encode_vorbis(22050, 1, rt::tone(22050, 1, 3000)), 1);
    std::string b = rt::ogg_pages(rt::encode_vorbis(22050, 1, rt::tone(22050, 1, 2000)), 2);
    std::string other = rt::ogg_pages(rt::encode_vorbis(44100, 1, rt::tone(44100, 1, 2000)), 3);
    // Each link decodes on its own as it does in the chain.
    std::vector<float> ref = reference_decode(file("a.ogg", a)).samples;
    std::vector<float> ref_b = reference_decode(file("b.ogg", b)).samples;
    ASSERT_EQ(ref.size(), 3000u);
    ASSERT_EQ(ref_b.size(), 2000u);
    ref.insert(ref.end(), ref_b.begin(), ref_b.end());
    struct Case {
        const char* name;
        std::string bytes;
        size_t frames;
    } cases[] = {{"same", a + b, 5000}, {"other_rate", a + other, 3000}, {"other_after_same", a + b + other, 5000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string path = file(std::string(k.name) + ".ogg", k.bytes);
        std::vector<float> got = play_through(path, 22050, 1, k.frames);
        ASSERT_FALSE(got.empty());
        for (size_t i = 0; i < k.frames; ++i) ASSERT_EQ(got[i], ref[i]) << i;
        for (size_t i = k.frames; i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
    }
}

TEST_F(RuntimeOgg, RefusesMalformedAndOversizedStreams) {
    rt::VorbisStream tone = rt::encode_vorbis(48000, 2, rt::tone(48000, 2, 48000));
    std::string good = rt::ogg_pages(tone, 1);
    ASSERT_NE(velmor_audio_load_music(file("good.ogg", good).c_str()), 0);
    // Cut short, it keeps the pages it holds.
    EXPECT_NE(velmor_audio_load_music(file("cut.ogg", good.substr(0, good.size() * 2 / 3)).c_str()), 0);

    // Comment headers whose lengths claim up to 2 GiB in a file of a few KB.
    auto with_comment = [&](size_t at, uint32_t value) {
        rt::VorbisStream s = tone;
        put32(s.headers[1], at, value);
        return rt::ogg_pages(s, 1);
    };
    const size_t vendor_len = 7, vendor_end = 11 + (uint8_t)tone.headers[1][7];
    // Identification header: channels at 11, rate at 12.
    auto with_id = [&](size_t at, uint32_t value, int bytes) {
        rt::VorbisStream s = tone;
        for (int i = 0; i < bytes; ++i) s.headers[0][at + i] = (char)(value >> (8 * i));
        return rt::ogg_pages(s, 1);
    };

    // Tiny packets: one long block of silence repeated past the cap (about
    // 10 bytes a packet for 1,024 frames), with honest granule positions or
    // with positions that understate the length.
    rt::VorbisStream silence = rt::encode_vorbis(48000, 2, std::vector<float>(48000 * 2 * 2, 0.0f));
    std::string block;
    int block_size = 0;
    for (const rt::VorbisPacket& p : silence.audio)
        if ((block_size = rt::vorbis_block_size(silence, p.bytes)) > 256 && &p != &silence.audio.front()) {
            block = p.bytes;
            break;
        }
    ASSERT_FALSE(block.empty());
    const int64_t per_packet = block_size / 2, packets = kCapSamples / 2 / per_packet + 16;
    auto repeated = [&](bool honest) {
        rt::VorbisStream s = silence;
        s.audio.clear();
        for (int64_t i = 0; i < packets; ++i)
            s.audio.push_back({block, honest ? i * per_packet : std::min<int64_t>(i, 48000)});
        return rt::ogg_pages(s, 1);
    };

    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"magic_only", "OggS"},
        {"first_page_cut", good.substr(0, 40)},
        {"headers_cut", good.substr(0, 200)},
        {"bad_magic", "Oggs" + good.substr(4)},
        {"riff_magic", "RIFF" + good.substr(4)},
        {"huge_vendor", with_comment(vendor_len, 0x7FFFFFF0u)},
        {"huge_comment_count", with_comment(vendor_end, 0x7FFFFFF0u)},
        {"huge_comment", with_comment(vendor_end + 4, 0x7FFFFFF0u)},
        {"three_channels", with_id(11, 3, 1)},
        {"rate_999", with_id(12, 999, 4)},
        {"rate_384001", with_id(12, 384001, 4)},
        {"over_cap", repeated(true)},
        {"over_cap_granules_understated", repeated(false)},
    };
    long peak_before = peak_mib();
    for (const Case& k : cases) {
        std::string path = file(std::string(k.name) + ".ogg", k.bytes);
        EXPECT_EQ(velmor_audio_load_music(path.c_str()), 0) << k.name << " (" << k.bytes.size() << " bytes)";
    }
    // Neither the claimed header lengths nor the decoded length were allocated.
    EXPECT_LT(peak_mib() - peak_before, 200);
    // Ogg is for music only.
    EXPECT_EQ(velmor_audio_load_wav(file("sound.ogg", good).c_str()), 0);
    EXPECT_EQ(velmor_audio_load_effect(file("effect.ogg", good).c_str()), 0);
}

// ---- Headers checked before the decoder sees them ---------------------------

// `count` codebooks alike.
struct Books {
    int count, dim, entries, length;
    bool ordered;
};

void put_books(rt::Bits& b, void* arg) {
    const Books& k = *static_cast<const Books*>(arg);
    for (int i = 0; i < k.count; ++i) rt::put_codebook(b, k.dim, k.entries, k.length, k.ordered);
}

std::string setup_of(Books books, int residues = 1, int partitions = 1) {
    return rt::vorbis_setup_header(books.count, put_books, &books, residues, partitions);
}

// The codebook count, then raw bits: a book cut off or broken by hand.
std::string setup_with_raw_book(void (*write)(rt::Bits&)) {
    rt::Bits b;
    for (char c : std::string("\x05vorbis")) b.put((uint8_t)c, 8);
    b.put(0, 8);
    write(b);
    return b.bytes;
}

// A book for the residue, then 255 ordered codebooks of 2^24 - 1 codewords of
// 24 bits (of no dimension, so that they pass the decoder's size check): 3 KB
// that libvorbis unpacks into 4 GiB of code lengths.
std::string hostile_setup() {
    return rt::vorbis_setup_header(256, [](rt::Bits& b, void*) {
        rt::put_codebook(b, 1, 1, 1, false);
        for (int i = 0; i < 255; ++i) rt::put_codebook(b, 0, (1 << 24) - 1, 24, true);
    }, nullptr);
}

vg::SetupVerdict verdict_of(const std::string& setup) {
    return vg::check_vorbis_setup(reinterpret_cast<const uint8_t*>(setup.data()), setup.size()).verdict;
}

TEST(OggSetupCheck, ReadsCodebooksAndResiduesAsTheDecoderWould) {
    using V = vg::SetupVerdict;
    const std::string encoded = rt::encode_vorbis(44100, 2, rt::tone(44100, 2, 1000)).headers[2];
    const int cap = (int)vg::kMaxBookEntries;
    struct Case {
        const char* name;
        std::string setup;
        V want;
    } cases[] = {
        {"encoder", encoded, V::ok},
        {"one_book", setup_of({1, 1, 1, 1, false}), V::ok},
        {"entries_at_cap", setup_of({1, 1, cap, 14, true}), V::ok},
        {"listed_entries_at_cap", setup_of({1, 2, cap, 14, false}), V::ok},
        {"one_residue_of_a_big_book", setup_of({1, 14, cap, 14, true}, 1, 2), V::ok},
        {"encoder_cut_in_codebooks", encoded.substr(0, encoded.size() / 3), V::truncated},
        {"cut_after_count", setup_of({1, 1, 1, 1, false}).substr(0, 8), V::truncated},
        {"listed_entries_past_the_end", setup_with_raw_book([](rt::Bits& b) {
             b.put(0x564342, 24), b.put(1, 16), b.put(1000, 24), b.put(0, 1), b.put(0, 1);
             for (int i = 0; i < 100; ++i) b.put(3, 5);
         }), V::truncated},
        {"entries_over_cap", setup_of({1, 1, cap + 1, 15, true}), V::too_large},
        {"hostile_4_gib", hostile_setup(), V::too_large},
        {"books_over_budget", setup_of({256, 1, cap, 14, true}), V::too_large},
        {"residues_over_budget", setup_of({1, 14, cap, 14, true}, 64, 2), V::too_large},
        {"bad_sync", setup_with_raw_book([](rt::Bits& b) { b.put(0x564343, 24), b.put(1, 16), b.put(1, 24); }),
         V::malformed},
        {"dimensions_times_entries_over_24_bits", setup_of({1, 1 << 10, 1 << 14, 14, true}), V::malformed},
        {"ordered_run_longer_than_its_length", setup_of({1, 1, 4, 1, true}), V::malformed},
        {"residue_classes_over_book", setup_of({1, 1, 1, 1, false}, 1, 2), V::malformed},
    };
    for (const Case& k : cases) EXPECT_EQ((int)verdict_of(k.setup), (int)k.want) << k.name;
}

// Whole files: logical streams and broken pages counted, hostile setup
// headers found in any link, pages hidden inside other pages found.
TEST(OggSetupCheck, ChecksEveryStreamOfAFile) {
    const std::string small = setup_of({1, 1, 1, 1, false});
    auto links = [&](int n, const std::string& setup_of_last) {
        std::string f;
        for (int i = 1; i <= n; ++i) f += rt::vorbis_header_link(i == n ? setup_of_last : small, i);
        return f;
    };
    // A valid file whose comment holds a whole link, pages and all.
    auto hiding = [&](bool intact) {
        std::string inner = rt::vorbis_header_link(small, 99);
        if (!intact) inner[30] ^= 1;  // the checksum no longer holds
        rt::VorbisStream s = rt::encode_vorbis(8000, 1, rt::tone(8000, 1, 800));
        rt::Bits b;
        for (char c : std::string("\x03vorbis")) b.put((uint8_t)c, 8);
        b.put(inner.size(), 32);
        for (char c : inner) b.put((uint8_t)c, 8);
        b.put(0, 32);
        b.put(1, 1);
        s.headers[1] = b.bytes;
        return rt::ogg_pages(s, 1);
    };
    // Page headers whose checksums do not hold, after a valid file.
    const std::string valid = links(1, small);
    auto broken_pages = [&](int n) {
        std::string f = valid;
        for (int i = 0; i < n; ++i) f += std::string("OggS\0\0", 6) + std::string(20, '\1') + '\1' + '\0';
        return f;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool want;
    } cases[] = {
        {"valid", valid, true},
        {"streams_at_cap", links(vg::kMaxOggStreams, small), true},
        {"streams_over_cap", links(vg::kMaxOggStreams + 1, small), false},
        {"hostile_second_link", links(2, hostile_setup()), false},
        {"hostile_header_cut_off", links(2, hostile_setup()).substr(0, 300), true},
        {"page_inside_a_page", hiding(true), false},
        {"broken_page_inside_a_page", hiding(false), true},
        {"broken_pages_at_cap", broken_pages(vg::kMaxBrokenPages), true},
        {"broken_pages_over_cap", broken_pages(vg::kMaxBrokenPages + 1), false},
        {"first_page_late", std::string(vg::kFirstPageWithin - 1, 'x') + valid, true},
        {"first_page_too_late", std::string(vg::kFirstPageWithin, 'x') + valid, false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(vg::ogg_headers_acceptable(reinterpret_cast<const uint8_t*>(k.bytes.data()), k.bytes.size()), k.want)
            << k.name;
}

struct Load {
    const char* path;
    bool limited = false;
    int32_t handle = -1;
};

void load_limited(void* arg) {
    auto* load = static_cast<Load*>(arg);
    std::free(std::malloc(64));  // this thread's allocator state exists before the limit
    load->limited = vt::limit_address_space_growth(size_t(64) << 20);
    load->handle = velmor_audio_load_music(load->path);
    vt::lift_address_space_limit();
}

// Both families load as refusals on a 1 MiB stack within 64 MiB (an address
// space limit where there is one, resident memory everywhere): codebooks that
// would take 4 GiB, and 20,000 chained links, where vorbisfile recursed once
// per link.
TEST_F(RuntimeOgg, HostileHeadersAreRefusedOnASmallStackInLittleMemory) {
    std::string chain;
    const std::string small = setup_of({1, 1, 1, 1, false});
    for (int i = 1; i <= 20000; ++i) chain += rt::vorbis_header_link(small, i);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"codebooks_4_gib", rt::vorbis_header_link(hostile_setup(), 1)},
        {"links_20000", chain},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string path = file(std::string(k.name) + ".ogg", k.bytes);
        Load load{path.c_str()};
        const size_t peak = vt::peak_resident_bytes();
        ASSERT_TRUE(vt::run_on_thread(size_t(1) << 20, load_limited, &load));
        EXPECT_EQ(load.handle, 0);
        EXPECT_LT(vt::peak_resident_bytes() - peak, size_t(64) << 20);
#if !defined(_WIN32)
        EXPECT_TRUE(load.limited);
#endif
    }
}

// The stream cap holds for well-formed files: as many links as it allows play.
TEST_F(RuntimeOgg, ChainsUpToTheStreamCapLoad) {
    rt::VorbisStream link = rt::encode_vorbis(8000, 1, rt::tone(8000, 1, 200));
    std::string chain;
    for (int i = 1; i <= vg::kMaxOggStreams; ++i) chain += rt::ogg_pages(link, i);
    int32_t music = velmor_audio_load_music(file("at_cap.ogg", chain).c_str());
    EXPECT_NE(music, 0);
    velmor_audio_release(music);
    chain += rt::ogg_pages(link, vg::kMaxOggStreams + 1);
    EXPECT_EQ(velmor_audio_load_music(file("over_cap.ogg", chain).c_str()), 0);
}

// Asset tasks decode Ogg Vorbis too, with the same checks.
TEST_F(RuntimeOgg, AssetTasksDecodeOgg) {
    std::string good = rt::ogg_file(22050, 1, rt::tone(22050, 1, 2205));
    std::string paths[] = {file("good.ogg", good), file("bad.ogg", "Oggs" + good.substr(4))};
    int32_t handles[2], states[2];
    for (int i = 0; i < 2; ++i) {
        int32_t task = velmor_asset_request_audio(paths[i].c_str());
        ASSERT_NE(task, 0);
        ASSERT_TRUE(rt::wait_for([&] { return velmor_asset_task_poll(task) > 1; }, 10s));
        states[i] = velmor_asset_task_poll(task);
        handles[i] = velmor_asset_task_take_handle(task);
    }
    EXPECT_EQ(states[0], 2);
    EXPECT_NE(handles[0], 0);
    EXPECT_EQ(states[1], 3);
    EXPECT_EQ(handles[1], 0);
    velmor_audio_release(handles[0]);
}

}  // namespace
