#include "bridge/evidence.h"

#include <cstring>
#include <mutex>

#include "core/lazy.h"
#include "platform/platform.h"
#include "strings/utf8.h"

namespace vd {

namespace {

// Serialises this process's records so that concurrent appends never tear
// a line (not every file system makes concurrent appends whole). Guards
// nothing else and is never held with another lock of the library.
struct RecorderLock {
    std::mutex mutex;
};

}  // namespace

bool evidence_mode_on() { return platform::read_env(kEvidenceVariable).has_value(); }

RecordOutcome append_evidence_record(std::string_view event, std::initializer_list<std::string_view> fields) {
    std::optional<std::string> path = platform::read_env(kEvidenceVariable);
    if (!path) return RecordOutcome::not_enabled;

    // The whole record, line feed included, goes out in one write.
    std::string line(kEvidenceTag);
    line.push_back('\t');
    line.append(event);
    for (std::string_view f : fields) {
        line.push_back('\t');
        line.append(f);
    }
    line.push_back('\n');

    bool opened, ok = false;
    uint32_t open_error = 0;
    {
        std::lock_guard<std::mutex> hold(process_wide<RecorderLock>().mutex);
        platform::AppendOpen file = platform::open_for_append(*path);
        opened = file.ok;
        open_error = file.error;
        if (opened) {
            ok = platform::append_bytes(file.file, line.data(), line.size());
            platform::close_file(file.file);
        }
    }
    if (!opened) {
        std::string msg = "asset extern seam recorder failed to open " + utf8_replace_invalid(*path) + ": " +
                          platform::describe_os_error(open_error) + "\n";
        platform::write_stderr(msg.data(), msg.size());
    }
    return ok ? RecordOutcome::written : RecordOutcome::failed;
}

}  // namespace vd
