// The connection log: one line per finished request in the configured "logformat", appended to the log
// file (opened with O_APPEND so that an outside ": > 3proxy.log" simply starts it again) and written out
// at least once a second. The file never grows much past `Logger::size_limit`: a write that would pass it
// empties the file first (the first line then says so), and the texts that clients choose (request,
// user name) are clipped, so that a flood of bad requests cannot fill the disk. A nearly full file system
// counts the same: the log starts again when a write would leave less than a margin free (or fails with
// ENOSPC/EDQUOT), and writes nothing while even the emptied log would not fit above the margin.
#pragma once

#include "netaddr.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qjd {

struct LogRecord {
    std::string_view service;  // PROXY or SOCKS5
    uint16_t port = 0;         // the service's listening port
    int error = 0;             // 0 = success, see LogError in connection.hpp
    std::string_view user;
    Endpoint client;
    Endpoint remote;
    uint64_t bytes_out = 0;  // to the client
    uint64_t bytes_in = 0;   // from the client
    std::string_view request;
};

inline constexpr uint64_t kDefaultLogLimit = 64ull << 20;
inline constexpr uint64_t kMinLogLimit = 64ull << 10;
// The longest request text (%T, %n) and user name (%U) that go into a line; longer ones end in "...".
inline constexpr size_t kLogRequestMax = 300;
inline constexpr size_t kLogUserMax = 64;

inline constexpr std::string_view kDefaultLogFormat = "L%Y-%m-%d %H:%M:%S.%. %N.%p %E %U %C:%c %R:%r %O %I %T";

std::string format_log_line(std::string_view fmt, const LogRecord& r, time_t now, int millis);

class Logger {
public:
    ~Logger();
    // Opens (or reopens) the destination; empty path = standard output. Returns an error text.
    std::string open(bool on, const std::string& path, std::string format);
    void line(const LogRecord& r);
    // Free-form lines of the daemon itself (start, reload, errors).
    void note(std::string_view text);
    void flush();
    bool pending() const { return !buf_.empty(); }

    // Size cap of the log file in bytes (the --log-limit option).
    static inline uint64_t size_limit = kDefaultLogLimit;

private:
    void start_again(const std::string& why);
    bool write_out();
    int fd_ = -1;
    bool on_ = false;
    bool own_fd_ = false;
    std::string format_;
    std::string buf_;
};

}  // namespace qjd
