// velmor-evidence: decoding a file of every event against reading its lines
// and discarding them, and the peak heap of a diff of two 1-million-record
// files that differ in 10 places, or everywhere.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "decoded.h"
#include "diff.h"
#include "evidence_reader.h"
#include "heap_count.h"
#include "ratios.h"

namespace {

constexpr int kDecodeRecords = 200000;
constexpr int kDiffRecords = 1000000;
// The first field of a record, with its tab; the event name follows directly.
const std::string kTag = "velmor.asset_extern.v1\t";

std::string temp_file(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

// Record i: every event in turn, with texts and paths that vary.
std::string record(int i) {
    const std::string n = std::to_string(i);
    const std::string path = vd::render_hex("/home/user/checkout/assets/sprite_" + n + ".png");
    // The nine events take turns, so a file holds them in nearly equal shares. Record 5 is a
    // measure_text whose text is the hex form of "Score: 5".
    switch (i % 9) {
        case 0: return kTag + "load_sprite\t" + path + "\t16\t8\t101\n";
        case 1: return kTag + "dump_bmp\t" + path + "\t11\n";
        case 2: return kTag + "dump_png\t" + path + "\t12\n";
        case 3: return kTag + "poll_reload\t101\t1\n";
        case 4: return kTag + "load_font\t" + path + "\t18\t202\n";
        case 5: return kTag + "measure_text\t202\t" + vd::render_hex("Score: " + n) + "\t1100349440\n";
        case 6: return kTag + "cache_text\t202\t" + vd::render_hex("Lives " + n) + "\t303\n";
        case 7: return kTag + "measure_text_cached\t303\t1110573056\n";
        default: return kTag + "measure_text_cached_height\t303\t1094975488\n";
    }
}

// Writes n records once per process; changed: record numbers rendered
// differently (a changed width) in the second file of the diff.
std::string write_records(const char* name, int n, int changed_every) {
    const std::string path = temp_file(name);
    // "wb" replaces a file left by an earlier process and keeps "\n" as one byte on Windows, so
    // file sizes match the bytes built here.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string block;
    for (int i = 0; i < n; ++i) {
        // Changes fall in the middle of each stretch: 100000 over 1,000,000 records changes 50000,
        // 150000 and so on to 950000, ten in all. With 1 the remainder and the half are both 0, so
        // all records change. The test for 0 comes first because it also guards the modulo.
        if (changed_every > 0 && i % changed_every == changed_every / 2) {
            block += kTag + "load_sprite\t" + vd::render_hex("changed_" + std::to_string(i)) + "\t1\t1\t101\n";
        } else {
            block += record(i);
        }
        // Records are gathered into blocks of a little over 1 MiB, which keeps the number of
        // writes low and the memory bounded.
        if (block.size() > (1 << 20)) {
            std::fwrite(block.data(), 1, block.size(), f);
            block.clear();
        }
    }
    // Writes the remainder, which the loop leaves behind when the last block stays under the
    // threshold.
    std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
    return path;
}

// The static writes the file on the first call and hands out the same path afterwards. The
// benchmarks call it ahead of their timed loops, so writing is not measured.
const std::string& decode_file() {
    static const std::string path = write_records("velmor_evidence_bench_decode.tsv", kDecodeRecords, 0);
    return path;
}

// Decode as the tool does it, into its output block; a full block is
// dropped instead of written.
void BM_EvidenceDecode(benchmark::State& state) {
    const std::string& path = decode_file();
    std::string message;
    constexpr size_t kBlock = 1 << 16;
    std::vector<char> block(kBlock);
    for (auto _ : state) {
        ve::EvidenceReader r;
        ve::open_evidence(path, r, message);
        vd::ParsedRecord rec;
        size_t bytes = 0, used = 0;
        while (ve::next_record(r, rec, message) == ve::ReadStatus::record) {
            // The extra byte is for the newline. Room is checked before the write because
            // write_record_text is given no block size. With 65,500 bytes used and 100 needed, the
            // 65,536-byte block counts as full: bytes grows by 65,500 and writing restarts at 0.
            const size_t most = ve::record_text_most(rec) + 1;
            if (used + most > kBlock) {
                bytes += used;
                used = 0;
            }
            // The returned pointer is the end of the text; the newline goes there, and the new
            // fill level is measured from it.
            char* end = ve::write_record_text(block.data() + used, r.line, rec);
            *end++ = '\n';
            used = static_cast<size_t>(end - block.data());
        }
        // Adds the last, partly filled block.
        bytes += used;
        benchmark::DoNotOptimize(block.data());
        ve::close_evidence(r);
        benchmark::DoNotOptimize(bytes);
    }
    // Counted in records, as in the parse and read-lines benchmarks over the same file, so their
    // costs per item can be divided directly.
    state.SetItemsProcessed(state.iterations() * kDecodeRecords);
}

// Context: reading and parsing alone.
void BM_EvidenceParse(benchmark::State& state) {
    const std::string& path = decode_file();
    std::string message;
    for (auto _ : state) {
        ve::EvidenceReader r;
        ve::open_evidence(path, r, message);
        vd::ParsedRecord rec;
        // The field count gives the parsed values a use, so the work cannot be dropped as dead
        // code.
        size_t fields = 0;
        while (ve::next_record(r, rec, message) == ve::ReadStatus::record) fields += rec.values.size();
        ve::close_evidence(r);
        benchmark::DoNotOptimize(fields);
    }
    state.SetItemsProcessed(state.iterations() * kDecodeRecords);
}

void BM_EvidenceReadLines(benchmark::State& state) {
    const std::string& path = decode_file();
    // Longer than any line of the decode file, so one fgets call reads one whole line and lines
    // equals the record count.
    char buf[4096];
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        size_t lines = 0;
        while (std::fgets(buf, sizeof buf, f) != nullptr) ++lines;
        std::fclose(f);
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations() * kDecodeRecords);
}

// Both diffs use this file as their first side, so it is written once.
const std::string& diff_a() {
    static const std::string a = write_records("velmor_evidence_bench_a.tsv", kDiffRecords, 0);
    return a;
}

// Runs one diff and reports its time and its peak heap above the level at the start. The caller
// must have written both files already.
void diff_1m(benchmark::State& state, const std::string& a, const std::string& b) {
    const double file_bytes = static_cast<double>(std::filesystem::file_size(a) + std::filesystem::file_size(b));
    long long peak = 0;
    double seconds = 0;
    for (auto _ : state) {
        const long long base = vb::g_heap_live.load();
        // The peak is a running maximum, so it is lowered to the live level first; otherwise a
        // higher peak from earlier work would be reported as the diff's.
        vb::g_heap_peak.store(base);
        const auto start = std::chrono::steady_clock::now();
        // The two files differ by construction, so a result other than 1 marks the run as failed,
        // which also makes the executable exit with 1.
        if (ve::diff_evidence(a, b, ve::PathRules{}, false) != 1) state.SkipWithError("the files compared equal");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = vb::g_heap_peak.load() - base;
    }
    state.counters["seconds"] = seconds;
    // Both files' records count as items, 2,000,000 per diff.
    state.SetItemsProcessed(state.iterations() * 2 * kDiffRecords);
    state.counters["peak_heap_bytes_per_record"] = static_cast<double>(peak) / (2.0 * kDiffRecords);
    state.counters["peak_heap_per_file_byte"] = static_cast<double>(peak) / file_bytes;
}

void BM_EvidenceDiff1M(benchmark::State& state) {
    // The static is set up before diff_1m starts its clock. An interval of 100,000 gives the ten
    // changed records.
    static const std::string b = write_records("velmor_evidence_bench_b.tsv", kDiffRecords, kDiffRecords / 10);
    diff_1m(state, diff_a(), b);
}

// The worst case: no record in common, past the alignment's distance bound.
void BM_EvidenceDiff1MDisjoint(benchmark::State& state) {
    // An interval of 1 replaces each record with a "changed_" one that the first file does not
    // contain.
    static const std::string b = write_records("velmor_evidence_bench_disjoint.tsv", kDiffRecords, 1);
    diff_1m(state, diff_a(), b);
}

}  // namespace

BENCHMARK(BM_EvidenceDecode);
BENCHMARK(BM_EvidenceParse);
BENCHMARK(BM_EvidenceReadLines);
// The fixed iteration count becomes part of the run name, "/iterations:1", which the limits below
// have to spell out.
BENCHMARK(BM_EvidenceDiff1M)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvidenceDiff1MDisjoint)->Iterations(1)->Unit(benchmark::kMillisecond);

VB_RATIO("BM_EvidenceDecode", "BM_EvidenceReadLines", 3.0);
VB_RATIO("BM_EvidenceParse", "BM_EvidenceReadLines");
// Peak heap within 4x the two files' bytes; the worst case within 10 s.
VB_LIMIT("BM_EvidenceDiff1M/iterations:1:peak_heap_per_file_byte", 4.0);
VB_LIMIT("BM_EvidenceDiff1MDisjoint/iterations:1:peak_heap_per_file_byte", 4.0);
// Judges the "seconds" counter set in diff_1m, not the benchmark library's own time, so the value
// is in seconds whatever display unit is chosen.
VB_LIMIT("BM_EvidenceDiff1MDisjoint/iterations:1:seconds", 10.0);
