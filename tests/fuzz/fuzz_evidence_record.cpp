// Evidence files through velmor-evidence's reader, decoder and diff:
// arbitrary bytes in, never a crash. A file the reader takes renders back
// to its own lines; its decoded text and JSON are valid UTF-8 without raw
// control bytes; decode and stats succeed exactly on files the reader
// takes; a file equals itself, and differs from itself with one record
// dropped by exactly that record.
//
// Input: the bytes of the file.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <algorithm>
#include <string>
#include <vector>

#include "align.h"
#include "commands.h"
#include "decoded.h"
#include "diff.h"
#include "evidence_reader.h"
#include "fuzz/fuzz_input.h"
#include "support/test_support.h"

namespace {

std::string g_dir;

bool clean_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20) return false;
        const size_t n = ve::utf8_char_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string rendered(const vd::ParsedRecord& r) {
    std::string line(vd::kEvidenceTag);
    line += '\t';
    line.append(r.event->name);
    for (const vd::EvidenceValue& v : r.values) {
        line += '\t';
        switch (v.rendering) {
            case vd::Rendering::dec: line += vd::render_dec(v.dec); break;
            case vd::Rendering::hex: line += vd::render_hex(v.bytes); break;
            case vd::Rendering::bits: line += vd::render_bits(v.bits); break;
        }
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = vt::make_temp_dir("fuzz_evidence_record");
    // The subcommands print; only their exit codes are checked here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) vf::fail("stdout to /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string a = vt::path_join(g_dir, "a"), b = vt::path_join(g_dir, "b");
    vt::write_file(a, std::string(reinterpret_cast<const char*>(data), size));

    // The fast reader takes exactly the lines the plain parser takes, with
    // the same values (their rendering back compares them).
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    vd::ParsedRecord fast, plain;
    std::string why;
    for (size_t at = 0; at <= input.size();) {
        const size_t lf = std::min(input.find('\n', at), input.size());
        const std::string_view line = input.substr(at, lf - at);
        const bool want = vd::parse_evidence_line(line, plain, why);
        vf::check(vd::scan_evidence_line(line, fast) == want, "fast and plain parsers agree");
        if (want) vf::check(rendered(fast) == rendered(plain), "fast and plain parsers read the same values");
        at = lf + 1;
    }

    ve::EvidenceReader reader;
    std::string message;
    vf::check(ve::open_evidence(a, reader, message), "open");
    std::vector<std::string> lines;
    vd::ParsedRecord record;
    ve::ReadStatus status;
    std::string text;
    while ((status = ve::next_record(reader, record, message)) == ve::ReadStatus::record) {
        vf::check(rendered(record) == reader.text, "record renders back to its line");
        lines.emplace_back(reader.text);
        text.clear();
        ve::append_record_text(text, reader.line, record);
        vf::check(clean_utf8(text), "decoded text");
        text.clear();
        ve::append_record_json(text, reader.line, record);
        vf::check(clean_utf8(text), "decoded JSON");
        for (const vd::EvidenceValue& v : record.values) {
            if (v.rendering != vd::Rendering::bits || v.bits != v.bits || v.bits - v.bits != 0) continue;
            const std::string f = ve::float_text(v.bits);
            float back = 0;
            const auto res = std::from_chars(f.data(), f.data() + f.size(), back);
            vf::check(res.ec == std::errc() && res.ptr == f.data() + f.size(), "float text reads back");
            vf::check(std::memcmp(&back, &v.bits, 4) == 0, "float text is the same float");
        }
    }
    ve::close_evidence(reader);
    const bool ok = status == ve::ReadStatus::end;
    vf::check(ok || message.rfind(a + ":", 0) == 0, "message names the file");

    const int want = ok ? 0 : 2;
    vf::check(ve::run_decode({a}) == want, "decode exit code");
    vf::check(ve::run_decode({a, "--json"}) == want, "decode --json exit code");
    vf::check(ve::run_stats({a}) == want, "stats exit code");
    vf::check(ve::run_diff({a, a, "--map", "/=/x"}) == want, "diff with itself");
    if (!ok || lines.empty()) return 0;

    const size_t drop = size % lines.size();
    std::string rest;
    std::vector<std::string> kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == drop) continue;
        rest += lines[i] + "\n";
        kept.push_back(lines[i]);
    }
    vt::write_file(b, rest);
    // Without its one record the file is empty, which no recorder leaves.
    const int dropped = kept.empty() ? 2 : 1;
    vf::check(ve::run_diff({a, b}) == dropped, "diff with one record dropped");
    vf::check(ve::diff_evidence(b, a, ve::PathRules{}, false) == dropped, "diff the other way");
    size_t removed = 0, same = 0;
    for (const ve::Edit& e : ve::align(lines, kept)) {
        vf::check(e.kind != ve::Edit::inserted, "nothing inserted");
        removed += e.kind == ve::Edit::removed;
        same += e.kind == ve::Edit::same;
    }
    vf::check(removed == 1 && same == kept.size(), "exactly the dropped record");
    return 0;
}
