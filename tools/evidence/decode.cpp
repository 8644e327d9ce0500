// decode and stats: one pass over one file.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "decoded.h"
#include "evidence_reader.h"
#include "output.h"

namespace ve {

namespace {

// Runs each record of path through visit; 2 with a message on the first bad
// line (an empty file included), 0 at the end.
template <class Visit>
int each_record(const std::string& path, Visit visit) {
    EvidenceReader reader;
    std::string message;
    if (!open_evidence(path, reader, message)) {
        print_error(message);
        return 2;
    }
    // One record object serves the whole file, so visit must copy whatever it wants to keep.
    vd::ParsedRecord record;
    ReadStatus status;
    while ((status = next_record(reader, record, message)) == ReadStatus::record) visit(reader.line, record);
    // Closes before the status is examined, so a bad line and a normal end both release the
    // reader.
    close_evidence(reader);
    if (status == ReadStatus::error) {
        print_error(message);
        return 2;
    }
    return 0;
}

}  // namespace

// Prints records as they are read. The output is flushed even when a later line is bad, so the
// records before it still appear, and the exit code is then 2.
int run_decode(const Args& args) {
    std::string path;
    bool json = false, have_path = false;
    for (const std::string& a : args) {
        if (a == "--json") {
            json = true;
        } else if (!have_path && (a == "-" || a.empty() || a[0] != '-')) {
            // Takes "-", an empty string or a word without a leading dash, once; a second one is a
            // usage error. The flag may stand before or after it.
            path = a;
            have_path = true;
        } else {
            print_error("decode: unexpected argument '" + a + "'\nusage: velmor-evidence decode FILE [--json]");
            return 2;
        }
    }
    if (!have_path) {
        print_error("decode: no FILE\nusage: velmor-evidence decode FILE [--json]");
        return 2;
    }
    Output out;
    const int code = each_record(path, [&](uint64_t number, const vd::ParsedRecord& r) {
        // Reserves the record's upper bound plus one byte for the newline, writes in place, then
        // reports the end actually reached.
        char* p = output_room(out, (json ? record_json_most(r) : record_text_most(r)) + 1);
        p = json ? write_record_json(p, number, r) : write_record_text(p, number, r);
        *p++ = '\n';
        output_used(out, p);
    });
    if (!flush_output(out)) {
        print_error("decode: cannot write to standard output");
        return 2;
    }
    return code;
}

// Gathers all counts before printing, so unlike decode it prints no partial result for a file with
// a bad line.
int run_stats(const Args& args) {
    if (args.size() != 1 || (args[0] != "-" && !args[0].empty() && args[0][0] == '-')) {
        print_error("stats: expected one FILE\nusage: velmor-evidence stats FILE");
        return 2;
    }
    const auto events = vd::evidence_events();
    std::vector<uint64_t> counts(events.size(), 0);
    std::map<std::string, uint64_t> paths, texts;
    std::map<std::pair<std::string, int32_t>, uint64_t> fonts;
    uint64_t total = 0;
    const int code = each_record(args[0], [&](uint64_t, const vd::ParsedRecord& r) {
        ++total;
        // The event pointer must point into the table behind events, because its distance from the
        // start is the index into counts.
        ++counts[static_cast<size_t>(r.event - events.data())];
        // Values and fields run in parallel, so the field's name tells what the value at the same
        // index is.
        for (size_t i = 0; i < r.values.size(); ++i) {
            const std::string_view name = r.event->fields[i].name;
            if (name == "path") ++paths[r.values[i].bytes];
            if (name == "text") ++texts[r.values[i].bytes];
        }
        // Fonts are counted per pair of the first value's bytes and the second's number, so one
        // font with two parameters makes two entries.
        if (r.event->name == "load_font") ++fonts[{r.values[0].bytes, r.values[1].dec}];
    });
    if (code != 0) return code;

    Output out;
    std::string line;
    put_line(out, "records " + std::to_string(total));
    put_line(out, "events:");
    // Events come out in table order, with those that never occurred left out.
    for (size_t i = 0; i < events.size(); ++i) {
        if (counts[i] != 0) put_line(out, "  " + std::string(events[i].name) + " " + std::to_string(counts[i]));
    }
    // The number after the title counts distinct strings, not records. The map yields them in byte
    // order, so equal input gives equal output.
    const auto list = [&](const char* title, const std::map<std::string, uint64_t>& m) {
        put_line(out, std::string(title) + " " + std::to_string(m.size()) + ":");
        for (const auto& [bytes, n] : m) {
            line = "  ";
            append_quoted_text(line, bytes);
            put_line(out, line + " " + std::to_string(n));
        }
    };
    list("paths", paths);
    put_line(out, "fonts " + std::to_string(fonts.size()) + ":");
    for (const auto& [font, n] : fonts) {
        line = "  ";
        append_quoted_text(line, font.first);
        put_line(out, line + " param=" + std::to_string(font.second) + " " + std::to_string(n));
    }
    list("texts", texts);
    if (!flush_output(out)) {
        print_error("stats: cannot write to standard output");
        return 2;
    }
    return 0;
}

}  // namespace ve
