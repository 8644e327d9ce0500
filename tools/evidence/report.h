// velmor-evidence report, its parts: what the page shows of one input, the
// replay child and its manifest, and the page written as it goes.
#pragma once

#include <cstdint>
#include <ostream>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ve {

// One input. Nothing of it is held per record but, with two inputs, a hash
// of each record's text for the alignment.
struct ReportSide {
    std::string path;
    uint64_t records = 0;
    std::map<std::string, uint64_t, std::less<>> counts;
    std::vector<uint64_t> hashes;
    // The replay: its folder (transcript, error text, frames), why there
    // are no frames, how many frames its manifest names and the last one.
    std::filesystem::path dir;
    std::string note;
    uint64_t frames = 0;
    std::string last_frame;
};

// The page's output: bytes written as they come, through stdio's buffer.
struct PageOut {
    std::ostream* stream = nullptr;
    bool failed = false;
};
void put(PageOut& out, std::string_view bytes);

// The HTML form of a text: markup characters as entities.
std::string html(std::string_view s);
// A text shown as it is: html, line feeds kept, every other control byte
// escaped as decode escapes it (a CR before a line feed dropped: Windows'
// text mode). Streams the file `path` into the page, at most `most` bytes of
// it; false when it is empty or absent.
bool put_shown_file(PageOut& out, const std::filesystem::path& path, uint64_t most, const char* open,
                    const char* close);
std::string shown_text(std::string_view s);

// Runs the replay of side.path into side.dir ("frames" inside it), with a
// time limit (0: none), then reads its manifest: side.note says why there
// are no frames. False when an interrupt stopped it.
bool replay_side(ReportSide& side, const std::optional<std::string>& runtime, unsigned limit_seconds);

// Calls `each` for every frame the side's manifest names (file set, real
// result 1) in order; false, with `why`, when the manifest is missing or
// malformed (then nothing further is called).
bool for_each_frame(const ReportSide& side, const std::function<void(const std::string& name)>& each,
                    std::string& why);
std::filesystem::path frame_path(const ReportSide& side, const std::string& name);

// The page, from the sides read once already (counts, hashes) and their
// replays; the inputs are read again for the rows. False with a message
// when an input no longer reads as it did.
bool write_page(PageOut& out, const std::vector<ReportSide>& sides, std::string& message);

}  // namespace ve
