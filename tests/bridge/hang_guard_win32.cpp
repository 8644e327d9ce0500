#include <windows.h>

namespace vt {

// Not ExitProcess: it takes the loader lock first.
void end_process_now(int code) { TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code)); }

}  // namespace vt
