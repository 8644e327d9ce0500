#include "evidence_reader.h"

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ve {

namespace {

constexpr size_t kBlock = 1 << 16;

std::string where(const EvidenceReader& r) { return r.name + ":" + std::to_string(r.line) + ": "; }

// Reads more bytes into the buffer, dropping what was consumed. False at the
// end of the file or on a read error (then message is set).
bool refill(EvidenceReader& r, std::string& message) {
    if (r.end) return false;
    const size_t had = r.size - r.at;
    if (had + kBlock > r.capacity) {
        // Doubling, but not past what the longest line allowed needs.
        const size_t capacity =
            std::max(std::min(r.capacity * 2, kMaxLineBytes + 2 * kBlock), had + kBlock);
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (had != 0) std::memcpy(bigger.get(), r.buffer.get() + r.at, had);
        r.buffer = std::move(bigger);
        r.capacity = capacity;
    } else if (had != 0) {
        std::memmove(r.buffer.get(), r.buffer.get() + r.at, had);
    }
    r.at = 0;
    r.size = had;
    const size_t n = std::fread(r.buffer.get() + had, 1, kBlock, r.file);
    r.size = had + n;
    if (n == 0) {
        if (std::ferror(r.file)) message = where(r) + "read error: " + std::strerror(errno);
        r.end = true;
        return false;
    }
    return true;
}

}  // namespace

bool open_evidence(const std::string& path, EvidenceReader& r, std::string& message) {
    r = EvidenceReader{};
    r.name = path == "-" ? "<stdin>" : path;
    if (path == "-") {
        vd::platform::set_stdin_binary();
        r.file = stdin;
        return true;
    }
    r.file = std::fopen(path.c_str(), "rb");
    if (r.file == nullptr) {
        message = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    r.owns_file = true;
    return true;
}

void close_evidence(EvidenceReader& r) {
    if (r.owns_file && r.file != nullptr) std::fclose(r.file);
    r.file = nullptr;
}

ReadStatus next_record(EvidenceReader& r, vd::ParsedRecord& out, std::string& message) {
    message.clear();
    r.text = {};
    // Well-formed records whose lines are all in the buffer are read in one
    // pass; anything else (a line across a refill, a refusal) the long way.
    const char* const first = r.buffer.get() + r.at;
    const char* const last = r.buffer.get() + r.size;
    if (const char* lf = vd::scan_evidence_record(first, last, out); lf != nullptr) {
        const auto length = static_cast<size_t>(lf - first);
        if (length <= kMaxLineBytes) {
            ++r.line;
            r.text = std::string_view(first, length);
            r.at += length + 1;
            return ReadStatus::record;
        }
    }
    // The line stays inside the buffer: a refill keeps the unfinished line
    // and reads after it, and only the new bytes are searched.
    size_t searched = r.at;
    const char* lf = nullptr;
    for (;;) {
        if (r.size > searched) lf = static_cast<const char*>(std::memchr(r.buffer.get() + searched, '\n', r.size - searched));
        if (lf != nullptr || r.size - r.at > kMaxLineBytes) break;
        const bool any = r.size > r.at;
        searched = r.size - r.at;
        if (!refill(r, message)) {
            if (!message.empty()) return ReadStatus::error;
            if (!any && r.line > 0) return ReadStatus::end;
            if (!any) {
                // The recorder never leaves a file without a record: it
                // creates the file with the first one.
                r.line = 1;
                message = where(r) + "empty file: no records";
                return ReadStatus::error;
            }
            ++r.line;
            message = where(r) + "no line feed at the end of the file";
            return ReadStatus::error;
        }
    }
    const char* begin = r.buffer.get() + r.at;
    const size_t length = lf != nullptr ? static_cast<size_t>(lf - begin) : r.size - r.at;
    ++r.line;
    if (length > kMaxLineBytes) {
        message = where(r) + "line longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB";
        return ReadStatus::error;
    }
    r.text = std::string_view(begin, length);
    r.at += length + 1;
    std::string reason;
    if (!vd::scan_evidence_line(r.text, out) && !vd::parse_evidence_line(r.text, out, reason)) {
        message = where(r) + reason;
        return ReadStatus::error;
    }
    return ReadStatus::record;
}

}  // namespace ve
