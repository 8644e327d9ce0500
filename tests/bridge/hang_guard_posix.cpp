#include <unistd.h>

namespace vt {

void end_process_now(int code) { ::_exit(code); }

}  // namespace vt
