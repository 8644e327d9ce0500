#include "evidence_reader.h"

#include "platform/platform.h"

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
    r.buffer.erase(0, r.at);
    r.at = 0;
    const size_t had = r.buffer.size();
    r.buffer.resize(had + kBlock);
    const size_t n = std::fread(r.buffer.data() + had, 1, kBlock, r.file);
    r.buffer.resize(had + n);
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
    r.text.clear();
    bool any = false;
    for (;;) {
        if (r.at == r.buffer.size() && !refill(r, message)) {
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
        any = true;
        const char* begin = r.buffer.data() + r.at;
        const size_t avail = r.buffer.size() - r.at;
        const void* lf = std::memchr(begin, '\n', avail);
        const size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - begin) : avail;
        if (r.text.size() + take > kMaxLineBytes) {
            ++r.line;
            message = where(r) + "line longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB";
            return ReadStatus::error;
        }
        r.text.append(begin, take);
        r.at += take;
        if (lf != nullptr) {
            ++r.at;
            break;
        }
    }
    ++r.line;
    std::string reason;
    if (!vd::parse_evidence_line(r.text, out, reason)) {
        message = where(r) + reason;
        return ReadStatus::error;
    }
    return ReadStatus::record;
}

}  // namespace ve
