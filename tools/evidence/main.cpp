// velmor-evidence: reads, compares, replays and shows evidence files.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"

namespace {

// One text for both uses in main: the answer to a help request and the reminder after a missing or
// unknown command.
const char kUsage[] =
    "usage: velmor-evidence COMMAND ...\n"
    "  decode FILE [--json]                         one decoded line (or JSON object) per record\n"
    "  diff A B [--map OLD=NEW ...] [--ignore-paths]  exit 0 equal, 1 different, 2 bad input\n"
    "  stats FILE                                   counts per event, distinct paths, fonts, texts\n"
    "  replay FILE --out DIR [--runtime PATH]       the recorded calls against a real runtime\n"
    "  report A [B] -o REPORT.html                  one self-contained page\n"
    "  probe [DIR]                                  the library's runtime search for an executable in DIR\n"
    "                                               (default: this tool's folder), each candidate and why it failed\n"
    "FILE may be - for standard input.\n";

}  // namespace

// Picks the subcommand by exact match on the first argument and passes its result on as the exit
// status. The only statuses decided here are 0 for help and 2 for a missing or unknown command.
int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is read only when it exists.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        // Help that was asked for is a result; a call without a command is a mistake, so it goes
        // to standard error.
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    // Starts past the command name: "decode a --json" hands over a and --json, a bare "stats" an
    // empty list.
    const ve::Args args(argv + 2, argv + argc);
    if (command == "decode") return ve::run_decode(args);
    if (command == "diff") return ve::run_diff(args);
    if (command == "stats") return ve::run_stats(args);
    if (command == "replay") return ve::run_replay(args);
    if (command == "report") return ve::run_report(args);
    if (command == "probe") return ve::run_probe(args);
    std::fprintf(stderr, "velmor-evidence: unknown command '%s'\n%s", command.c_str(), kUsage);
    return 2;
}
