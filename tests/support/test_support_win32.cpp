// The OS side of the test helpers on Windows.
#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>

namespace vt {

namespace {

// The API runs twice, first without a buffer to learn the length and then to fill it. Passing the
// byte count keeps embedded NULs and adds no terminator; an empty string returns early because the
// API rejects a length of zero.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), s.data(), n, nullptr, nullptr);
    return s;
}

// Quotes one argument so that the usual Windows argv parsing gives it back unchanged. An empty
// argument needs quotes too, or it would vanish from the command line. Backslashes are special
// only in front of a quote, so they are counted and written once the next character is known.
std::wstring quote_arg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') { ++backslashes; continue; }
        // Doubled backslashes read back as themselves and the extra one escapes the quote: one
        // backslash before a quote becomes three.
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

}  // namespace

void set_env(const std::string& name, const std::string& value) {
    // This changes the Win32 environment, which run_process copies for its children; the C
    // runtime's own copy, read by getenv, stays as it was.
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unset_env(const std::string& name) { SetEnvironmentVariableW(wide(name).c_str(), nullptr); }

unsigned long process_id() { return GetCurrentProcessId(); }

std::string shared_library_suffix() { return ".dll"; }

std::string this_executable() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return narrow(std::wstring(buf, n));
}

// Starts the program, waits for it without a limit and returns its exit code and outputs. The
// outputs go to files, not pipes, so the child can write any amount while nobody reads. If the
// process cannot be started, exit_code keeps the value ProcessResult starts with.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env, const std::string& cwd,
                          const std::string& stdin_path) {
    ProcessResult r;
    std::string dir = make_temp_dir("proc");
    std::string out_path = path_join(dir, "out"), err_path = path_join(dir, "err");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(wide(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(wide(err_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    std::wstring cmd = quote_arg(wide(program));
    for (const auto& a : args) cmd += L" " + quote_arg(wide(a));
    // Environment block: the current environment with the changes applied.
    std::vector<std::pair<std::wstring, std::wstring>> vars;
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
        std::wstring kv = p;
        // The search starts at 1 because Windows keeps entries whose names begin with an equals
        // sign: =C:=C:\dir has the name =C: and the value C:\dir.
        size_t eq = kv.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        vars.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
    for (const auto& c : env) {
        std::wstring n = wide(c.name);
        for (size_t i = 0; i < vars.size();) {
            // Variable names ignore case on Windows. An erase moves the next entry to i, so i
            // advances only when nothing was erased.
            if (_wcsicmp(vars[i].first.c_str(), n.c_str()) == 0) vars.erase(vars.begin() + i);
            else ++i;
        }
        if (c.value) vars.emplace_back(n, wide(*c.value));
    }
    std::wstring envblock;
    for (const auto& kv : vars) envblock += kv.first + L"=" + kv.second + L'\0';
    envblock += L'\0';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    HANDLE in = stdin_path.empty() ? INVALID_HANDLE_VALUE
                                   : CreateFileW(wide(stdin_path).c_str(), GENERIC_READ, FILE_SHARE_READ, &sa,
                                                 OPEN_EXISTING, 0, nullptr);
    // STARTF_USESTDHANDLES makes the child take all three handles from si, so this process's own
    // input is passed on when no file was opened.
    si.hStdInput = in != INVALID_HANDLE_VALUE ? in : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring wcwd = wide(cwd);
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, envblock.data(),
                       cwd.empty() ? nullptr : wcwd.c_str(), &si, &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.exit_code = (int)code;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    remove_tree(dir);
    return r;
}

// Swaps the process's standard output handle for a file. Flushing first sends text still buffered
// to the old output.
StdoutCapture::StdoutCapture() : dir_(make_temp_dir("stdout")) {
    std::fflush(stdout);
    std::string path = path_join(dir_, "out");
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, 0, nullptr);
    saved_ = reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
    file_ = reinterpret_cast<intptr_t>(h);
    SetStdHandle(STD_OUTPUT_HANDLE, h);
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
    CloseHandle(reinterpret_cast<HANDLE>(file_));
    remove_tree(dir_);
}

// Returns what was written since the last call. Writers through this handle share its file
// position, so the rewind and truncation let the next output start again at offset zero.
std::string StdoutCapture::take() {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    HANDLE h = reinterpret_cast<HANDLE>(file_);
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    return out;
}

// The reader thread appends to data without a lock, so data may be read only after finish has
// joined it.
struct StdoutPipe::State {
    std::string data;
    std::thread reader;
    bool finished = false;
    HANDLE read_end = nullptr, write_end = nullptr, saved = nullptr;
};

StdoutPipe::StdoutPipe() : state_(new State) {
    std::fflush(stdout);
    State& s = *state_;
    CreatePipe(&s.read_end, &s.write_end, nullptr, 1 << 16);
    s.saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, s.write_end);
    // Without a reader, a writer would block once the pipe's buffer is full. The thread refers to
    // the heap-allocated State, which outlives it because the destructor calls finish before the
    // delete.
    s.reader = std::thread([&s] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(s.read_end, buf, sizeof buf, &n, nullptr) && n > 0) s.data.append(buf, n);
    });
}

std::string StdoutPipe::finish() {
    State& s = *state_;
    if (!s.finished) {
        s.finished = true;
        std::fflush(stdout);
        // The reader sees the end once no writing end is left.
        SetStdHandle(STD_OUTPUT_HANDLE, s.saved);
        CloseHandle(s.write_end);
        s.reader.join();
        CloseHandle(s.read_end);
    }
    return s.data;
}

StdoutPipe::~StdoutPipe() {
    finish();
    delete state_;
}

bool set_read_only(const std::string& path, bool read_only) {
    return SetFileAttributesW(wide(path).c_str(), read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL) != 0;
}

bool permissions_are_ignored() {
    std::string dir = make_temp_dir("probe");
    std::string path = path_join(dir, "ro");
    write_file(path, "x");
    set_read_only(path, true);
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    bool opened = h != INVALID_HANDLE_VALUE;
    if (opened) CloseHandle(h);
    // Windows refuses to delete a read-only file, so the attribute goes first.
    set_read_only(path, false);
    remove_tree(dir);
    return opened;
}

bool set_read_only_mount(const std::string&, bool) { return false; }

bool break_stdout(const std::string& how) {
    std::fflush(stdout);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (how == "closed") {
        CloseHandle(out);
        return SetStdHandle(STD_OUTPUT_HANDLE, nullptr) != 0;
    }
    if (how == "broken_pipe" || how == "broken_pipe_ignored") {
        HANDLE r, w;
        if (!CreatePipe(&r, &w, nullptr, 0)) return false;
        CloseHandle(r);
        CloseHandle(out);
        return SetStdHandle(STD_OUTPUT_HANDLE, w) != 0;
    }
    if (how == "flush_fails") {
        // The C runtime's descriptor 1 becomes a read-only file; the
        // process's standard handle keeps the real output.
        HANDLE keep;
        // _dup2 below closes whatever descriptor 1 had open, which can be this very handle; the
        // duplicate survives that.
        if (!DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &keep, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return false;
        std::string ro = path_join(make_temp_dir("ro"), "ro");
        write_file(ro, "");
        int fd = _wopen(wide(ro).c_str(), _O_RDONLY | _O_BINARY);
        if (fd < 0 || _dup2(fd, 1) != 0) return false;
        _close(fd);
        SetStdHandle(STD_OUTPUT_HANDLE, keep);
        static char buf[256];
        // With full buffering the text waits until fflush, whose write to the read-only descriptor
        // fails; that failure is the success reported here. The buffer is static because stdout
        // goes on using it after the return.
        setvbuf(stdout, buf, _IOFBF, sizeof buf);
        std::fputs("pending", stdout);
        return std::fflush(stdout) != 0;
    }
    return false;
}

void* guarded_alloc(size_t bytes) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize;
    // With 4096-byte pages, 5000 bytes give (5000 + 4095) / 4096 = 2 pages, a span of 8192. The
    // returned pointer is then base + 3192, so the first byte past the block is the first of the
    // guard.
    const size_t span = (bytes + page - 1) / page * page;
    // Reserved but not committed: the guard faults on any access.
    auto* base = static_cast<char*>(VirtualAlloc(nullptr, span + kGuardBytes, MEM_RESERVE, PAGE_NOACCESS));
    if (base == nullptr || VirtualAlloc(base, span, MEM_COMMIT, PAGE_READWRITE) == nullptr) std::abort();
    return base + span - bytes;
}

bool run_on_thread(size_t stack_bytes, void (*fn)(void*), void* arg) {
    struct Call {
        void (*fn)(void*);
        void* arg;
    } call{fn, arg};
    // The call object lives in this stack frame, which the wait below keeps alive. The flag makes
    // stack_bytes the reserved size; otherwise it would be the amount committed at the start.
    HANDLE thread = CreateThread(
        nullptr, stack_bytes,
        [](void* c) -> DWORD {
            static_cast<Call*>(c)->fn(static_cast<Call*>(c)->arg);
            return 0;
        },
        &call, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    bool ok = WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ok;
}

bool limit_address_space_growth(size_t) { return false; }
void lift_address_space_limit() {}

size_t peak_resident_bytes() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    return K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc) ? pmc.PeakWorkingSetSize : 0;
}

}  // namespace vt
