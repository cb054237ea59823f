#include "fftw_wisdom.h"

#include <fcntl.h>
#include <fftw3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace hx::fftw_wisdom {
namespace {

// A wisdom file larger than this is not ours.
constexpr off_t kMaxBytes = off_t(16) << 20;

struct FreeStr {
    void operator()(char* p) const { std::free(p); }
};
using CStr = std::unique_ptr<char, FreeStr>;

struct Precision {
    std::string imported_dir;  // directory whose file was read ("" = none yet)
    bool imported = false;
    std::string last;              // wisdom as last read or written
    std::set<std::string> planned;  // problems (with their flags) planned since
};
Precision g_prec[2];  // [0] double, [1] single

bool ieq(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return *a == *b;
}

// The wisdom directory, or "" when wisdom is not kept.
std::string wisdom_dir()
{
    if (const char* d = std::getenv("HALVEX_FFTW_WISDOM")) return d;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/halvex";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/halvex";
    return {};
}

std::string file_of(const std::string& dir, bool single)
{
    return dir + (single ? "/fftw3f.wisdom" : "/fftw3.wisdom");
}

CStr export_string(bool single)
{
    return CStr(single ? fftwf_export_wisdom_to_string() : fftw_export_wisdom_to_string());
}

// Reads a regular file of at most kMaxBytes; false when it cannot.
bool read_file(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxBytes;
    if (ok) {
        out.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            ssize_t r = ::read(fd, out.data() + got, out.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
        }
        ok = got == out.size();
    }
    ::close(fd);
    return ok;
}

// mkdir -p with mode 0700 for the parts that do not exist.
bool make_dirs(const std::string& dir)
{
    if (dir.empty()) return false;
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces `path` by `text` through a complete temporary file in the same
// directory and an atomic rename. Leaves an existing file that is not
// writable (or not a regular file) alone.
bool store(const std::string& dir, const std::string& path, const char* text)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) return false;
    } else if (errno != ENOENT || !make_dirs(dir)) {
        return false;
    }
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    size_t len = std::strlen(text), put = 0;
    while (put < len) {
        ssize_t w = ::write(fd, text + put, len - put);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        put += size_t(w);
    }
    bool ok = put == len && ::fchmod(fd, 0644) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace

unsigned planner_flags(bool single, unsigned long elements)
{
    const char* v = std::getenv("HALVEX_FFTW_PLANNER");
    if (v && ieq(v, "estimate")) return FFTW_ESTIMATE;
    if (v && ieq(v, "patient")) return FFTW_PATIENT;
    if (v && ieq(v, "measure")) return FFTW_MEASURE;
    return single && elements >= kPatientMin && elements <= kPatientMax ? FFTW_PATIENT : FFTW_MEASURE;
}

void before_plan(bool single, unsigned flags)
{
    if (flags == FFTW_ESTIMATE) return;
    Precision& p = g_prec[single];
    std::string dir = wisdom_dir();
    if (p.imported && p.imported_dir == dir) return;
    p.imported = true;
    p.imported_dir = dir;
    p.planned.clear();
    std::string text;
    if (!dir.empty() && read_file(file_of(dir, single), text)) {
        // FFTW takes all of a wisdom text or none of it.
        if (single) fftwf_import_wisdom_from_string(text.c_str());
        else fftw_import_wisdom_from_string(text.c_str());
    }
    CStr now = export_string(single);
    p.last = now ? now.get() : "";
}

void after_plan(bool single, unsigned flags, const std::string& key)
{
    if (flags == FFTW_ESTIMATE) return;
    Precision& p = g_prec[single];
    if (p.imported_dir.empty() || !p.planned.insert(key + '/' + std::to_string(flags)).second) return;
    CStr now = export_string(single);
    if (!now || p.last == now.get()) return;
    p.last = now.get();
    store(p.imported_dir, file_of(p.imported_dir, single), now.get());
}

}  // namespace hx::fftw_wisdom
