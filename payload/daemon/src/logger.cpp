#include "logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qjd {

namespace {
void two(std::string& out, int v) {
    out += char('0' + (v / 10) % 10);
    out += char('0' + v % 10);
}
// Request texts come from clients: keep the log one line per request and free of control bytes.
void clean(std::string& out, std::string_view s, size_t max) {
    bool clipped = s.size() > max;
    if (clipped) s = s.substr(0, max);
    for (char c : s) {
        auto uc = static_cast<unsigned char>(c);
        out += (uc < 0x20 || uc == 0x7f) ? '?' : c;
    }
    if (clipped) out += "...";
}
}  // namespace

std::string format_log_line(std::string_view fmt, const LogRecord& r, time_t now, int millis) {
    // 3proxy's form: an optional "-xyz" prefix (characters it substitutes; we accept and ignore them),
    // then L (local time) or G (UTC), then the template.
    bool utc = false;
    if (!fmt.empty() && fmt.front() == '-') {
        auto lg = fmt.find_first_of("LG");
        fmt = lg == std::string_view::npos ? std::string_view{} : fmt.substr(lg);
    }
    if (!fmt.empty() && (fmt.front() == 'L' || fmt.front() == 'G')) {
        utc = fmt.front() == 'G';
        fmt.remove_prefix(1);
    }
    tm t{};
    if (utc) gmtime_r(&now, &t);
    else localtime_r(&now, &t);
    std::string out;
    out.reserve(160);
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%' || i + 1 == fmt.size()) {
            out += c;
            continue;
        }
        char k = fmt[++i];
        switch (k) {
        case 'Y': out += std::to_string(t.tm_year + 1900); break;
        case 'y': two(out, t.tm_year % 100); break;
        case 'm': two(out, t.tm_mon + 1); break;
        case 'd': two(out, t.tm_mday); break;
        case 'H': two(out, t.tm_hour); break;
        case 'M': two(out, t.tm_min); break;
        case 'S': two(out, t.tm_sec); break;
        case 't': out += std::to_string(static_cast<long long>(now)); break;
        case '.': out += char('0' + millis / 100); two(out, millis % 100); break;
        case 'N': out += r.service; break;
        case 'p': out += std::to_string(r.port); break;
        case 'E': {
            auto e = std::to_string(r.error);
            out += std::string(e.size() < 5 ? 5 - e.size() : 0, '0') + e;
            break;
        }
        case 'U': r.user.empty() ? void(out += '-') : clean(out, r.user, kLogUserMax); break;
        case 'C': out += format_ip(r.client.ip); break;
        case 'c': out += std::to_string(r.client.port); break;
        case 'R': out += format_ip(r.remote.ip); break;
        case 'r': out += std::to_string(r.remote.port); break;
        case 'O': out += std::to_string(r.bytes_out); break;
        case 'I': out += std::to_string(r.bytes_in); break;
        case 'h': out += '1'; break;
        case 'T': clean(out, r.request, kLogRequestMax); break;
        case 'n': {
            // host name of the request: the word after the method
            auto sp = r.request.find(' ');
            clean(out, sp == std::string_view::npos ? r.request : r.request.substr(sp + 1), kLogRequestMax);
            break;
        }
        case '%': out += '%'; break;
        default: out += '%'; out += k; break;
        }
    }
    out += '\n';
    return out;
}

Logger::~Logger() {
    flush();
    if (own_fd_ && fd_ >= 0) ::close(fd_);
}

std::string Logger::open(bool on, const std::string& path, std::string format) {
    int fd = -1;
    bool own = false;
    if (on) {
        if (path.empty()) {
            fd = 1;
        } else {
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
            if (fd < 0) return std::string("cannot open log file ") + path + ": " + std::strerror(errno);
            own = true;
        }
    }
    flush();
    if (own_fd_ && fd_ >= 0) ::close(fd_);
    fd_ = fd;
    own_fd_ = own;
    on_ = on;
    format_ = format.empty() ? std::string(kDefaultLogFormat) : std::move(format);
    return {};
}

void Logger::line(const LogRecord& r) {
    if (!on_) return;
    timeval tv;
    gettimeofday(&tv, nullptr);
    buf_ += format_log_line(format_, r, tv.tv_sec, int(tv.tv_usec / 1000));
    if (buf_.size() > 64 * 1024) flush();
}

void Logger::note(std::string_view text) {
    if (!on_) return;
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &t);
    buf_ += stamp;
    buf_ += text;
    buf_ += '\n';
    flush();
}

namespace {

std::string stamp_now() {
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &t);
    return stamp;
}

// Bytes the log may still take on its file system: what is free to ordinary users less a margin left
// for the server's other writers (1/32 of the file system, at least 256 KiB, at most 16 MiB). Unknown
// (not a file system that says) counts as plenty.
uint64_t room_left(int fd, uint64_t& margin) {
    struct statvfs vs;
    margin = 0;
    if (fstatvfs(fd, &vs) != 0 || vs.f_blocks == 0) return UINT64_MAX;
    uint64_t frsize = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
    margin = std::clamp<uint64_t>(uint64_t(vs.f_blocks) * frsize / 32, 256 * 1024, 16ull << 20);
    uint64_t avail = uint64_t(vs.f_bavail) * frsize;
    return avail > margin ? avail - margin : 0;
}

bool disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace

// Empties the log file; the lines waiting go in after a first line that says why.
void Logger::start_again(const std::string& why) {
    (void)::ftruncate(fd_, 0);
    buf_.insert(0, stamp_now() + why + "\n");
    if (buf_.size() > size_limit) buf_.resize(size_t(size_limit));
}

bool Logger::write_out() {
    size_t off = 0;
    while (off < buf_.size()) {
        ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

void Logger::flush() {
    if (buf_.empty()) return;
    if (fd_ < 0) {
        buf_.clear();
        return;
    }
    if (own_fd_) {
        // Several worker processes may share the file; each of them checks before it writes. A full
        // file system counts like the size cap: the log starts again rather than keep the disk full, and
        // nothing is written while too little is free even then.
        struct stat st;
        uint64_t margin = 0;
        if (fstat(fd_, &st) == 0 && uint64_t(st.st_size) + buf_.size() > size_limit) {
            start_again("log reached " + std::to_string(size_limit) + " bytes and was started again");
        } else if (room_left(fd_, margin) < buf_.size()) {
            if (fstat(fd_, &st) == 0 && st.st_size > 0)
                start_again("log was started again: less than " + std::to_string(margin + buf_.size()) +
                            " bytes were free on its file system");
            if (room_left(fd_, margin) < buf_.size()) buf_.clear();
        }
    }
    if (!write_out() && own_fd_ && disk_full(errno)) {
        int err = errno;
        uint64_t margin = 0;
        start_again(std::string("log was started again: its file system is full (") + std::strerror(err) + ")");
        if (room_left(fd_, margin) >= buf_.size()) write_out();  // a full disk must not stop the proxy
    }
    buf_.clear();
    if (buf_.capacity() > 256 * 1024) buf_.shrink_to_fit();
}

}  // namespace qjd
