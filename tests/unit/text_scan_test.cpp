// The word and SSE2 text scanners against byte-by-byte answers, and the
// fast evidence reader against the plain parser.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "bridge/evidence_format.h"
#include "core/byte_words.h"

namespace w = vd::words;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool plain(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Bytes mostly from `common`, now and then any byte: runs long enough to
// cross every word and vector edge.
std::string random_bytes(std::mt19937& rng, size_t n, const std::string& common) {
    std::string s(n, '\0');
    for (char& c : s) {
        c = rng() % 8 == 0 ? static_cast<char>(rng() % 256) : common[rng() % common.size()];
    }
    return s;
}

size_t leading(const char* p, size_t n, bool (*is)(char)) {
    size_t k = 0;
    while (k < n && is(p[k])) ++k;
    return k;
}

bool is_hex(char c) { return hex_value(c) >= 0; }
bool is_plain(char c) { return plain(c); }

TEST(TextScan, HexDecodersCountLeadingDigitsAndDecodeTheirPairs) {
    std::mt19937 rng(7);
    using Decoder = int (*)(const char*, char*);
    const struct {
        const char* name;
        Decoder decode;
        size_t width;
    } decoders[] = {
        {"words16", w::decode_hex16_words, 16},
        {"words32", w::decode_hex32_words, 32},
#if defined(__SSE2__)
        {"sse2_16", w::decode_hex16_sse2, 16},
        {"sse2_32", w::decode_hex32_sse2, 32},
#endif
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string in = random_bytes(rng, 32, "0123456789abcdef0123456789abcdefAG\t\n/");
        for (const auto& d : decoders) {
            char out[16];
            const auto got = static_cast<size_t>(d.decode(in.data(), out));
            const size_t want = leading(in.data(), d.width, is_hex);
            ASSERT_EQ(got, want) << d.name << " on " << in;
            for (size_t k = 0; k + 1 < want; k += 2) {
                ASSERT_EQ(static_cast<unsigned char>(out[k / 2]), hex_value(in[k]) * 16 + hex_value(in[k + 1])) << d.name;
            }
        }
    }
}

TEST(TextScan, PlainCopiesCountLeadingPlainBytesAndCopyThem) {
    std::mt19937 rng(11);
    for (int round = 0; round < 20000; ++round) {
        const std::string in = random_bytes(rng, 16, "abcXYZ 019~!\"\\\x7f\x1f\t\xc3\xa9");
        const size_t want16 = leading(in.data(), 16, is_plain);
        char out[16];
        EXPECT_EQ(static_cast<size_t>(w::copy_plain16_words(in.data(), out)), want16);
        EXPECT_EQ(std::string(out, want16), in.substr(0, want16));
#if defined(__SSE2__)
        EXPECT_EQ(static_cast<size_t>(w::copy_plain16_sse2(in.data(), out)), want16);
        EXPECT_EQ(std::string(out, want16), in.substr(0, want16));
#endif
        // A tail of every length, as the last bytes of its own allocation.
        const size_t n = round % 16;
        const std::vector<char> tail(in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
        const size_t want = leading(tail.data(), n, is_plain);
        ASSERT_EQ(w::copy_plain_short(tail.data(), n, out), want) << n << " bytes: " << in.substr(0, n);
        EXPECT_EQ(std::string(out, want), in.substr(0, want));
    }
}

TEST(TextScan, ByteSearchAndDecimalsMatchTheirByteByByteAnswers) {
    std::mt19937 rng(13);
    for (int round = 0; round < 20000; ++round) {
        const std::string in = random_bytes(rng, 32, "load_sprite\tmeasure");
        const size_t want = std::min(in.find('\t'), size_t{32});
        EXPECT_EQ(static_cast<size_t>(w::find_byte32_words(in.data(), '\t')), want);
#if defined(__SSE2__)
        EXPECT_EQ(static_cast<size_t>(w::find_byte32_sse2(in.data(), '\t')), want);
#endif
        const std::string digits = random_bytes(rng, 8, "0123456789");
        const size_t count = leading(digits.data(), 8, [](char c) { return c >= '0' && c <= '9'; });
        ASSERT_EQ(static_cast<size_t>(w::leading_in_mask(w::decimal_digit_bytes(w::load8(digits.data())))), count);
        if (count == 0) continue;
        uint32_t value = 0;
        for (size_t k = 0; k < count; ++k) value = value * 10 + static_cast<uint32_t>(digits[k] - '0');
        EXPECT_EQ(w::parse_decimal8(w::load8(digits.data()) << (8 * (8 - count))), value) << digits.substr(0, count);
    }
    for (size_t n = 0; n < 8; ++n) {
        const std::vector<char> bytes = {'\x81', 'b', 'c', 'd', 'e', 'f', 'g'};
        uint64_t want = 0;
        for (size_t k = 0; k < n; ++k) want |= uint64_t{static_cast<unsigned char>(bytes[k])} << (8 * k);
        EXPECT_EQ(w::load_short(bytes.data(), n), want) << n;
    }
}

// Lines near the records the recorder writes: the fast reader takes
// exactly the lines the plain parser takes, with the same values, and in a
// buffer of lines it reads the first line only.
TEST(TextScan, FastReaderAgreesWithThePlainParser) {
    const std::string tag = "velmor.asset_extern.v1\t";
    const std::vector<std::string> seeds = {
        tag + "load_sprite\t" + vd::render_hex("/home/user/checkout/assets/sprite_123.png") + "\t16\t8\t101",
        tag + "measure_text\t-2147483648\t" + vd::render_hex("Score: 9") + "\t1100349440",
        tag + "measure_text_cached_height\t303\t4294967295",
        tag + "dump_bmp\t\t11",
        tag + "cache_text\t202\t" + vd::render_hex(std::string(70, 'x')) + "\t303",
        tag + "load_font\t" + vd::render_hex("f.ttf") + "\t18\t2147483647",
        tag + "poll_reload\t0\t1",
    };
    const std::string mutations = "0123456789abcdefAG-\t\r\n x";
    std::mt19937 rng(17);
    size_t taken = 0;
    vd::ParsedRecord fast, plain_record;
    std::string reason;
    for (int round = 0; round < 60000; ++round) {
        std::string line = seeds[rng() % seeds.size()];
        for (int edits = static_cast<int>(rng() % 3); edits > 0; --edits) {
            const size_t at = rng() % (line.size() + 1);
            switch (rng() % 3) {
                case 0: line.insert(at, 1, mutations[rng() % mutations.size()]); break;
                case 1: if (at < line.size()) line.erase(at, 1); break;
                default: if (at < line.size()) line[at] = mutations[rng() % mutations.size()]; break;
            }
        }
        const bool want = vd::parse_evidence_line(line, plain_record, reason);
        ASSERT_EQ(vd::scan_evidence_line(line, fast), want) << line;
        // In a buffer: the line, its line feed and what follows.
        const std::string buffer = line + "\n" + seeds[0] + "\n";
        const char* lf = vd::scan_evidence_record(buffer.data(), buffer.data() + buffer.size(), fast);
        const bool one_line = line.find('\n') == std::string::npos;
        if (one_line) {
            ASSERT_EQ(lf != nullptr, want) << line;
            if (lf != nullptr) EXPECT_EQ(static_cast<size_t>(lf - buffer.data()), line.size());
        }
        // Cut short before its line feed: never read as a whole record.
        if (one_line) EXPECT_EQ(vd::scan_evidence_record(buffer.data(), buffer.data() + line.size(), fast), nullptr);
        if (!want) continue;
        ++taken;
        ASSERT_TRUE(vd::scan_evidence_line(line, fast));
        ASSERT_EQ(fast.event, plain_record.event);
        ASSERT_EQ(fast.values.size(), plain_record.values.size());
        for (size_t i = 0; i < fast.values.size(); ++i) {
            const vd::EvidenceValue &a = fast.values[i], &b = plain_record.values[i];
            ASSERT_EQ(a.rendering, b.rendering);
            switch (a.rendering) {
                case vd::Rendering::dec: EXPECT_EQ(a.dec, b.dec) << line; break;
                case vd::Rendering::hex: EXPECT_EQ(a.bytes, b.bytes) << line; break;
                case vd::Rendering::bits: EXPECT_EQ(vd::render_bits(a.bits), vd::render_bits(b.bits)) << line; break;
            }
        }
    }
    EXPECT_GT(taken, 5000u);  // the mutations leave many lines well formed
}

// Texts of every length up to a few hundred bytes, with the field ending
// or broken at every place: the decoder's steps write sixteen bytes, so
// the room it makes is exercised at every size (the sanitizer builds see
// a step past it).
TEST(TextScan, HexFieldsOfEveryLengthAndEveryBreak) {
    const std::string head = "velmor.asset_extern.v1\tdump_bmp\t";
    vd::ParsedRecord fast;
    std::string reason;
    for (size_t n = 0; n < 300; ++n) {
        std::string text;
        for (size_t k = 0; k < n; ++k) text.push_back(static_cast<char>('a' + k % 26));
        const std::string hex = vd::render_hex(text);
        const std::string line = head + hex + "\t11";
        ASSERT_TRUE(vd::scan_evidence_line(line, fast)) << n;
        ASSERT_EQ(fast.values[0].bytes, text);
        for (const size_t cut : {hex.size() / 2, hex.size() > 0 ? hex.size() - 1 : 0}) {
            // Fresh records: a text's room starts at its smallest.
            std::string broken = head + hex + "\t11";
            broken.insert(head.size() + cut, "g");
            vd::ParsedRecord a, b;
            ASSERT_EQ(vd::scan_evidence_line(broken, a), vd::parse_evidence_line(broken, b, reason)) << n;
            broken = head + hex.substr(0, cut) + "\t11";
            vd::ParsedRecord c, d;
            ASSERT_EQ(vd::scan_evidence_line(broken, c), vd::parse_evidence_line(broken, d, reason)) << n;
        }
    }
}

}  // namespace
