#include "os/tool_os.h"

#include <windows.h>

#include <string_view>

namespace ve::os {

namespace {

volatile LONG g_event_seen = 0;
HANDLE g_interrupt = nullptr;  // set by the control handler
HANDLE g_cleaned = nullptr;    // set once the tool has cleaned up

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// One argument as CommandLineToArgvW and the C runtime split it again.
std::wstring quote_argument(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

BOOL WINAPI on_control(DWORD type) {
    InterlockedExchange(&g_event_seen, 1);
    SetEvent(g_interrupt);
    // Windows ends the process when this returns from a close, logoff or
    // shutdown event: give the tool its moment to clean up first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(g_cleaned, 4000);
    return TRUE;
}

}  // namespace

ChildRun run_child(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
                   const std::string& err_path, unsigned limit_seconds) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(to_wide(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return {};
    HANDLE err = CreateFileW(to_wide(err_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (err == INVALID_HANDLE_VALUE) {
        CloseHandle(out);
        return {};
    }
    const std::wstring wprogram = to_wide(program);
    std::wstring command = quote_argument(wprogram);
    for (const std::string& a : args) command += L" " + quote_argument(to_wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // A job holds the child and whatever it starts, so one call ends them all.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    // The program is named on its own too: nothing is looked up on the path.
    // Suspended until it is in the job.
    const BOOL started = CreateProcessW(wprogram.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                        nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        if (job != nullptr) CloseHandle(job);
        return {};
    }
    if (job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    HANDLE waits[2] = {pi.hProcess, g_interrupt};
    const DWORD count = g_interrupt != nullptr ? 2 : 1;
    const DWORD ms = limit_seconds == 0 ? INFINITE : (limit_seconds > 4000000u ? 4000000000u : limit_seconds * 1000u);
    const DWORD w = WaitForMultipleObjects(count, waits, FALSE, ms);
    ChildRun run;
    if (w == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        run = {ChildRun::exited, static_cast<int>(code)};
    } else {
        run.kind = w == WAIT_OBJECT_0 + 1 ? ChildRun::interrupted : ChildRun::timed_out;
        if (job != nullptr) TerminateJobObject(job, 1);
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    CloseHandle(pi.hProcess);
    if (job != nullptr) CloseHandle(job);
    return run;
}

void catch_interrupts() {
    if (g_interrupt == nullptr) g_interrupt = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_cleaned == nullptr) g_cleaned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_control, TRUE);
}

bool interrupted() { return InterlockedCompareExchange(&g_event_seen, 0, 0) != 0; }

void exit_interrupted() {
    if (g_cleaned != nullptr) SetEvent(g_cleaned);
    // The status a process ended by Ctrl-C has.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace ve::os
