#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace vt {

namespace {
std::atomic<int> g_counter{0};

#if defined(_WIN32)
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
std::wstring quote_arg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') { ++backslashes; continue; }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}
#endif
}  // namespace

void set_env(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_env(const std::string& name) {
#if defined(_WIN32)
    SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
    ::unsetenv(name.c_str());
#endif
}

std::string make_temp_dir(const std::string& tag) {
    fs::path base = fs::temp_directory_path();
#if defined(_WIN32)
    unsigned long pid = GetCurrentProcessId();
#else
    unsigned long pid = (unsigned long)getpid();
#endif
    for (;;) {
        fs::path p = base / ("velmor_" + tag + "_" + std::to_string(pid) + "_" + std::to_string(g_counter++));
        std::error_code ec;
        if (fs::create_directories(p, ec)) return p.string();
    }
}

std::string path_join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

std::string read_file(const std::string& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(fs::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

bool copy_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

bool make_dirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return fs::is_directory(path, ec);
}

bool remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

std::string this_executable() {
#if defined(_WIN32)
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return narrow(std::wstring(buf, n));
#else
    return fs::read_symlink("/proc/self/exe").string();
#endif
}

std::string this_executable_dir() { return fs::path(this_executable()).parent_path().string(); }

std::string fake_runtime(const std::string& variant) {
#if defined(_WIN32)
    const char* suffix = ".dll";
#else
    const char* suffix = ".so";
#endif
    fs::path build = fs::path(this_executable_dir()).parent_path();
    return (build / "fixtures" / ("fake_runtime_" + variant + suffix)).string();
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> CallLog::fresh() {
    std::vector<std::string> all = text_lines(read_file(path));
    std::vector<std::string> out;
    for (size_t i = seen; i < all.size(); ++i) {
        const std::string& line = all[i];
        const std::string call = line.substr(line.find(' ') + 1);
        if (call != "load" && call != "velmor_graphics_runtime_abi_version") out.push_back(line);
    }
    seen = std::max(seen, all.size());
    return out;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env, const std::string& cwd) {
    ProcessResult r;
    std::string dir = make_temp_dir("proc");
    std::string out_path = path_join(dir, "out"), err_path = path_join(dir, "err");
#if defined(_WIN32)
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
        size_t eq = kv.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        vars.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
    for (const auto& c : env) {
        std::wstring n = wide(c.name);
        for (size_t i = 0; i < vars.size();) {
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
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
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
#else
    pid_t pid = fork();
    if (pid == 0) {
        int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        for (const auto& c : env) {
            if (c.value) ::setenv(c.name.c_str(), c.value->c_str(), 1);
            else ::unsetenv(c.name.c_str());
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) r.exit_code = 128 + WTERMSIG(status);
#endif
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    remove_tree(dir);
    return r;
}

StdoutCapture::StdoutCapture() : dir_(make_temp_dir("stdout")) {
    std::fflush(stdout);
    std::string path = path_join(dir_, "out");
#if defined(_WIN32)
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, 0, nullptr);
    saved_ = reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
    file_ = reinterpret_cast<intptr_t>(h);
    SetStdHandle(STD_OUTPUT_HANDLE, h);
#else
    file_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::dup(1);
    ::dup2(static_cast<int>(file_), 1);
#endif
}

StdoutCapture::~StdoutCapture() {
    std::fflush(stdout);
#if defined(_WIN32)
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
    CloseHandle(reinterpret_cast<HANDLE>(file_));
#else
    ::dup2(static_cast<int>(saved_), 1);
    ::close(static_cast<int>(saved_));
    ::close(static_cast<int>(file_));
#endif
    remove_tree(dir_);
}

std::string StdoutCapture::take() {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
#if defined(_WIN32)
    HANDLE h = reinterpret_cast<HANDLE>(file_);
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
#else
    int fd = static_cast<int>(file_);
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    if (::ftruncate(fd, 0) != 0) out += "<truncate failed>";
    ::lseek(fd, 0, SEEK_SET);  // the offset is shared with descriptor 1
#endif
    return out;
}

struct StdoutPipe::State {
    std::string data;
    std::thread reader;
    bool finished = false;
    intptr_t read_end = -1, write_end = -1, saved = -1;
};

StdoutPipe::StdoutPipe() : state_(new State) {
    std::fflush(stdout);
    State& s = *state_;
#if defined(_WIN32)
    HANDLE r, w;
    CreatePipe(&r, &w, nullptr, 1 << 16);
    s.read_end = reinterpret_cast<intptr_t>(r);
    s.write_end = reinterpret_cast<intptr_t>(w);
    s.saved = reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
    SetStdHandle(STD_OUTPUT_HANDLE, w);
    s.reader = std::thread([&s] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(reinterpret_cast<HANDLE>(s.read_end), buf, sizeof buf, &n, nullptr) && n > 0) s.data.append(buf, n);
    });
#else
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    s.read_end = fds[0];
    s.write_end = fds[1];
    s.saved = ::dup(1);
    ::dup2(fds[1], 1);
    s.reader = std::thread([&s] {
        char buf[4096];
        for (ssize_t n; (n = ::read(static_cast<int>(s.read_end), buf, sizeof buf)) != 0;) {
            if (n > 0) s.data.append(buf, static_cast<size_t>(n));
            else if (errno != EINTR) break;
        }
    });
#endif
}

std::string StdoutPipe::finish() {
    State& s = *state_;
    if (!s.finished) {
        s.finished = true;
        std::fflush(stdout);
        // The reader sees the end once no writing end is left.
#if defined(_WIN32)
        SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(s.saved));
        CloseHandle(reinterpret_cast<HANDLE>(s.write_end));
        s.reader.join();
        CloseHandle(reinterpret_cast<HANDLE>(s.read_end));
#else
        ::dup2(static_cast<int>(s.saved), 1);
        ::close(static_cast<int>(s.saved));
        ::close(static_cast<int>(s.write_end));
        s.reader.join();
        ::close(static_cast<int>(s.read_end));
#endif
    }
    return s.data;
}

StdoutPipe::~StdoutPipe() {
    finish();
    delete state_;
}

bool set_read_only(const std::string& path, bool read_only) {
#if defined(_WIN32)
    return SetFileAttributesW(wide(path).c_str(), read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL) != 0;
#else
    return ::chmod(path.c_str(), read_only ? 0444 : 0644) == 0;
#endif
}

bool permissions_are_ignored() {
    std::string dir = make_temp_dir("probe");
    std::string path = path_join(dir, "ro");
    write_file(path, "x");
    set_read_only(path, true);
#if defined(_WIN32)
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    bool opened = h != INVALID_HANDLE_VALUE;
    if (opened) CloseHandle(h);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    bool opened = fd >= 0;
    if (opened) ::close(fd);
#endif
    set_read_only(path, false);
    remove_tree(dir);
    return opened;
}

bool set_read_only_mount(const std::string& dir, bool read_only) {
#if defined(__linux__)
    static bool entered = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!entered) return false;
    static std::string bound;
    if (bound != dir) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        bound = dir;
    }
    unsigned long flags = MS_REMOUNT | MS_BIND | (read_only ? MS_RDONLY : 0);
    return ::mount(nullptr, dir.c_str(), nullptr, flags, nullptr) == 0;
#else
    (void)dir;
    (void)read_only;
    return false;
#endif
}

bool break_stdout(const std::string& how) {
    std::fflush(stdout);
#if defined(_WIN32)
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
        if (!DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &keep, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return false;
        std::string ro = path_join(make_temp_dir("ro"), "ro");
        write_file(ro, "");
        int fd = _wopen(wide(ro).c_str(), _O_RDONLY | _O_BINARY);
        if (fd < 0 || _dup2(fd, 1) != 0) return false;
        _close(fd);
        SetStdHandle(STD_OUTPUT_HANDLE, keep);
        static char buf[256];
        setvbuf(stdout, buf, _IOFBF, sizeof buf);
        std::fputs("pending", stdout);
        return std::fflush(stdout) != 0;
    }
#else
    if (how == "closed") return ::close(1) == 0;
    if (how == "broken_pipe" || how == "broken_pipe_ignored") {
        // Set either way: an ignored signal is inherited from the parent.
        ::signal(SIGPIPE, how == "broken_pipe_ignored" ? SIG_IGN : SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0) return false;
        ::close(fds[0]);
        bool ok = ::dup2(fds[1], 1) == 1;
        ::close(fds[1]);
        return ok;
    }
    if (how == "flush_fails") {
        // stdout becomes a stream on a device that refuses every write;
        // descriptor 1 is untouched.
        FILE* full = std::fopen("/dev/full", "w");
        if (full == nullptr) return false;
        static char buf[256];
        setvbuf(full, buf, _IOFBF, sizeof buf);
        std::fputs("pending", full);
        stdout = full;
        return std::fflush(stdout) != 0;
    }
#endif
    return false;
}

}  // namespace vt
