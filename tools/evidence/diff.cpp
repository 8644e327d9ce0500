// diff: both files in memory as their normalised records (one byte arena
// per file), aligned by align_runs, printed as hunks with context.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "align.h"
#include "commands.h"
#include "decoded.h"
#include "diff.h"
#include "evidence_reader.h"
#include "normalise.h"
#include "output.h"

namespace ve {

namespace {

// Unchanged records shown on each side of a change; a gap of up to twice this many, 6, is printed
// whole inside one hunk.
constexpr size_t kContext = 3;

// One file's records: for each, its comparison key (the line without its
// tag, path fields normalised) and, when normalisation changed it, the
// original line without its tag right after the key.
struct Records {
    // Entries hold offsets into this string rather than pointers, because it may move while load
    // still appends. Views from key() and original() hold only once it has stopped growing.
    std::string arena;
    struct Entry {
        size_t at;
        uint32_t key_len;
        uint32_t original_len;  // 0: the original is the key
    };
    std::vector<Entry> entries;

    std::string_view key(size_t i) const { return std::string_view(arena).substr(entries[i].at, entries[i].key_len); }
    std::string_view original(size_t i) const {
        const Entry& e = entries[i];
        if (e.original_len == 0) return key(i);
        return std::string_view(arena).substr(e.at + e.key_len, e.original_len);
    }
};

// Fills out with one entry per record, in file order, so entry i is record i + 1. On failure it
// has printed the message, and out may hold the records read before the error.
bool load(const std::string& path, const PathRules& rules, Records& out) {
    EvidenceReader reader;
    std::string message;
    if (!open_evidence(path, reader, message)) {
        print_error(message);
        return false;
    }
    // A regular file's size bounds the arena: reserve it once.
    if (path != "-" && std::fseek(reader.file, 0, SEEK_END) == 0) {
        const long size = std::ftell(reader.file);
        if (size > 0) out.arena.reserve(static_cast<size_t>(size));
        // The reader has buffered nothing yet, so going back to the start is enough. Where seeking
        // fails, only the reservation is skipped.
        std::rewind(reader.file);
    }
    vd::ParsedRecord record;
    ReadStatus status;
    // Drops the tag and the tab after it; decoded() puts both back before parsing.
    const size_t skip = vd::kEvidenceTag.size() + 1;
    std::string key;
    while ((status = next_record(reader, record, message)) == ReadStatus::record) {
        const std::string_view original = std::string_view(reader.text).substr(skip);
        key.assign(record.event->name);
        bool changed = false;
        size_t field_at = record.event->name.size() + 1;
        for (size_t i = 0; i < record.values.size(); ++i) {
            // The last field has no tab after it: find gives npos, which min turns into the end of
            // the line.
            const size_t end = std::min(original.find('\t', field_at), original.size());
            const std::string_view text = original.substr(field_at, end - field_at);
            key.push_back('\t');
            if (record.event->fields[i].name == "path") {
                const std::string hex = vd::render_hex(normalise_path(record.values[i].bytes, rules));
                // One differing path field is enough to keep the original; a later field that
                // matches must not clear the flag.
                changed = changed || hex != text;
                key += hex;
            } else {
                key.append(text);
            }
            field_at = end + 1;
        }
        // The offset is taken before the key is appended, and the original must follow the key
        // directly, since original() looks for it at at + key_len.
        Records::Entry e{out.arena.size(), static_cast<uint32_t>(key.size()), 0};
        out.arena += key;
        if (changed) {
            e.original_len = static_cast<uint32_t>(original.size());
            out.arena.append(original);
        }
        out.entries.push_back(e);
    }
    // Closed before the status is looked at, so a read error releases the file too.
    close_evidence(reader);
    if (status == ReadStatus::error) {
        print_error(message);
        return false;
    }
    return true;
}

// Rebuilds the full line from the original, so the output shows the paths as recorded, not their
// normalised form. number counts from 1.
std::string decoded(const Records& r, size_t i, char mark, size_t number) {
    std::string line = std::string(vd::kEvidenceTag) + "\t" + std::string(r.original(i));
    std::string reason;
    const std::optional<vd::ParsedRecord> parsed = vd::parse_evidence_line(line, reason);
    // Braces give the two characters mark and space; parentheses would ask for mark many spaces.
    std::string out{mark, ' '};
    if (parsed) append_record_text(out, number, *parsed);  // read once already: always parses
    return out;
}

// Prints the hunks; answers the numbers of removed and inserted records.
void print_hunks(Output& out, const Records& a, const Records& b, const std::vector<EditRun>& runs,
                 size_t& removed, size_t& inserted) {
    removed = inserted = 0;
    size_t i = 0;
    while (i < runs.size()) {
        if (runs[i].kind == Edit::same) {
            ++i;
            continue;
        }
        // A hunk: changes separated by at most 2 * kContext same records.
        size_t last = i;
        // With a context of 3, changes 6 same records apart share a hunk, while 7 apart make two
        // hunks with one record left out between them. A same run at the very end is never taken
        // in, as no change follows it.
        for (;;) {
            if (last + 1 < runs.size() && runs[last + 1].kind != Edit::same) {
                ++last;
            } else if (last + 2 < runs.size() && runs[last + 1].length <= 2 * kContext) {
                last += 2;  // same runs are merged, so a change follows
            } else {
                break;
            }
        }
        // The run before a hunk is a same run, because the previous hunk stopped only in front of
        // one; its length limits the context.
        const size_t before = i > 0 ? std::min(kContext, runs[i - 1].length) : 0;
        const size_t after = last + 1 < runs.size() ? std::min(kContext, runs[last + 1].length) : 0;
        const size_t a0 = runs[i].a - before, b0 = runs[i].b - before;
        const EditRun& end = runs[last];
        // An inserted run takes up no records of a, and a removed run none of b, so each adds its
        // length on one side only.
        const size_t a1 = end.a + (end.kind == Edit::inserted ? 0 : end.length) + after;
        const size_t b1 = end.b + (end.kind == Edit::removed ? 0 : end.length) + after;
        // For example, record 10 removed amid long same runs gives a0 = b0 = 6, a1 = 13 and b1 =
        // 12, printed as "@@ -7,7 +7,6 @@".
        put_line(out, "@@ -" + std::to_string(a0 + 1) + "," + std::to_string(a1 - a0) + " +" + std::to_string(b0 + 1) +
                          "," + std::to_string(b1 - b0) + " @@");
        for (size_t k = 0; k < before; ++k) put_line(out, decoded(a, a0 + k, ' ', a0 + k + 1));
        for (size_t r = i; r <= last; ++r) {
            const EditRun& run = runs[r];
            for (size_t k = 0; k < run.length; ++k) {
                if (run.kind == Edit::same) {
                    // Same records are printed from a with a's numbers; b's originals may have
                    // other paths under the same key.
                    put_line(out, decoded(a, run.a + k, ' ', run.a + k + 1));
                } else if (run.kind == Edit::removed) {
                    put_line(out, decoded(a, run.a + k, '-', run.a + k + 1));
                    ++removed;
                } else {
                    put_line(out, decoded(b, run.b + k, '+', run.b + k + 1));
                    ++inserted;
                }
            }
        }
        const size_t tail_a = end.a + (end.kind == Edit::inserted ? 0 : end.length);
        for (size_t k = 0; k < after; ++k) put_line(out, decoded(a, tail_a + k, ' ', tail_a + k + 1));
        i = last + 1;
    }
}

const char kUsage[] = "usage: velmor-evidence diff A B [--map OLD=NEW ...] [--ignore-paths]";

}  // namespace

int run_diff(const Args& args) {
    std::vector<std::string> files;
    PathRules rules;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--map") {
            // The bounds test comes first, so a trailing --map never reads past the arguments.
            if (i + 1 == args.size() || !add_path_map(rules, args[i + 1])) {
                print_error("diff: --map needs OLD=NEW with OLD not empty\n" + std::string(kUsage));
                return 2;
            }
            ++i;
        } else if (arg.rfind("--map=", 0) == 0) {
            if (!add_path_map(rules, std::string_view(arg).substr(6))) {
                print_error("diff: --map needs OLD=NEW with OLD not empty\n" + std::string(kUsage));
                return 2;
            }
        } else if (arg == "--ignore-paths") {
            rules.last_component = true;
        } else if (arg == "-" || arg.empty() || arg[0] != '-') {
            files.push_back(arg);
        } else {
            print_error("diff: unknown option '" + arg + "'\n" + kUsage);
            return 2;
        }
    }
    if (files.size() != 2) {
        print_error("diff: expected two files\n" + std::string(kUsage));
        return 2;
    }
    // Both loads would read the one stream, and the first would use it up.
    if (files[0] == "-" && files[1] == "-") {
        print_error("diff: standard input can be only one of the two files");
        return 2;
    }
    return diff_evidence(files[0], files[1], rules, true);
}

int diff_evidence(const std::string& file_a, const std::string& file_b, const PathRules& rules, bool print) {
    Records a, b;
    if (!load(file_a, rules, a) || !load(file_b, rules, b)) return 2;

    // These views point into the two arenas, which stay unchanged from here on.
    std::vector<std::string_view> ka, kb;
    ka.reserve(a.entries.size());
    kb.reserve(b.entries.size());
    for (size_t i = 0; i < a.entries.size(); ++i) ka.push_back(a.key(i));
    for (size_t i = 0; i < b.entries.size(); ++i) kb.push_back(b.key(i));
    const std::vector<EditRun> runs = align_runs(ka, kb);
    // Only keys are compared, so files differing just in what the rules normalise away count as
    // equal.
    if (std::all_of(runs.begin(), runs.end(), [](const EditRun& r) { return r.kind == Edit::same; })) return 0;

    if (!print) return 1;
    Output out;
    put_line(out, "--- " + file_a);
    put_line(out, "+++ " + file_b);
    size_t removed = 0, inserted = 0;
    print_hunks(out, a, b, runs, removed, inserted);
    put_line(out, std::to_string(removed) + " removed, " + std::to_string(inserted) + " inserted");
    // A failed write turns the answer from 1 into 2, so a cut-off listing is not taken for a
    // complete one.
    if (!flush_output(out)) {
        print_error("diff: cannot write to standard output");
        return 2;
    }
    return 1;
}

}  // namespace ve
