/*
 * Parses HTTP/1.x request and response heads for a forwarding proxy. It also rewrites a request
 * head for the target, frames message bodies so the proxy knows where each message ends, and
 * handles Basic credentials and short error answers. parse_request_head and parse_response_head
 * share head_end, head_lines, parse_headers and parse_version. Both report NeedMore until the
 * blank line arrives, TooLarge past kMaxHead, and Bad for any shape they refuse. The parsed
 * request drives upstream_request_head and request_body. The parsed response drives response_body,
 * whose BodyFramer is then fed bytes as they arrive and says how many belong to the current
 * message.
 */
#include "http.hpp"

#include "netaddr.hpp"

#include <algorithm>
#include <cctype>

namespace qjd {
namespace {

// ASCII-only case folding, as header names and tokens need.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Compares each comma-separated item, trimmed of spaces and tabs, case-insensitively. "Upgrade,
// Keep-Alive" contains "keep-alive".
bool has_token(std::string_view list, std::string_view token) {
    size_t start = 0;
    while (start <= list.size()) {
        auto c = list.find(',', start);
        auto part = list.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (ieq(part, token)) return true;
        if (c == std::string_view::npos) break;
        start = c + 1;
    }
    return false;
}

bool is_tchar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Finds the end of the head: the first empty line. Bare LF line ends are accepted too.
std::optional<size_t> head_end(std::string_view buf) {
    // Returns the offset just past the blank line. "\r\n\r\n" gives 4 and "a\n\n" gives 3, and
    // mixed "\n\r\n" is accepted.
    for (size_t i = 0; i < buf.size(); ++i) {
        if (buf[i] != '\n') continue;
        if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
        if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    }
    return std::nullopt;
}

std::vector<std::string_view> head_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < head.size()) {
        auto nl = head.find('\n', pos);
        if (nl == std::string_view::npos) nl = head.size();
        auto l = head.substr(pos, nl - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back(l);
        pos = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool parse_headers(const std::vector<std::string_view>& lines,
                   std::vector<std::pair<std::string, std::string>>& out) {
    // Index 0 is the request or status line. An empty line inside the head makes it Bad.
    for (size_t i = 1; i < lines.size(); ++i) {
        auto l = lines[i];
        if (l.empty()) return false;
        if (l.front() == ' ' || l.front() == '\t') return false;  // obsolete folding: refused
        auto colon = l.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        auto name = l.substr(0, colon);
        // A space before the colon is not a token character, so "Host : x" is refused.
        if (!std::all_of(name.begin(), name.end(), is_tchar)) return false;
        auto value = l.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Control characters other than tab are refused in values, so none can reach a head that
        // is forwarded.
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
        out.emplace_back(std::string(name), std::string(value));
    }
    return true;
}

// Accepts exactly "HTTP/1.0" through "HTTP/1.9" and returns the minor digit.
bool parse_version(std::string_view v, int& minor) {
    if (v.size() != 8 || !v.starts_with("HTTP/1.") || v[7] < '0' || v[7] > '9') return false;
    minor = v[7] - '0';
    return true;
}

std::optional<uint64_t> parse_length(std::string_view v) {
    // At most 18 decimal digits keeps the value below 10^18, so it cannot overflow. Signs and
    // blanks are refused.
    if (v.empty() || v.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
    }
    return n;
}

// "host", "host:port", "[v6]", "[v6]:port"
bool split_authority(std::string_view a, std::string& host, uint16_t& port, bool port_required) {
    if (a.empty()) return false;
    std::string_view h, p;
    if (a.front() == '[') {
        auto close = a.find(']');
        if (close == std::string_view::npos) return false;
        h = a.substr(1, close - 1);
        auto rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            p = rest.substr(1);
        }
        auto ip = parse_ip(h);
        if (!ip) return false;
    } else {
        auto colon = a.rfind(':');
        if (colon != std::string_view::npos) {
            h = a.substr(0, colon);
            p = a.substr(colon + 1);
        } else {
            h = a;
        }
        if (h.find(':') != std::string_view::npos) return false;
    }
    if (h.empty() || h.size() > 255) return false;
    for (char c : h)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == ':' || c == '%'))
            return false;
    if (!p.empty()) {
        auto n = parse_port(p);
        if (!n) return false;
        port = *n;
    } else if (port_required) {
        return false;
    }
    host.assign(h);
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return true;
}

}  // namespace

RequestParse parse_request_head(std::string_view buf) {
    RequestParse r;
    // Empty lines before a request are tolerated (RFC 9112 2.2).
    size_t skip = 0;
    while (skip < buf.size() && (buf[skip] == '\r' || buf[skip] == '\n')) ++skip;
    auto end = head_end(buf.substr(skip));
    if (!end) {
        // Without a complete head, a buffer already past kMaxHead is TooLarge, so a head cannot
        // grow without bound.
        r.status = buf.size() > kMaxHead ? ParseStatus::TooLarge : ParseStatus::NeedMore;
        return r;
    }
    size_t head_size = skip + *end;
    if (head_size > kMaxHead) {
        r.status = ParseStatus::TooLarge;
        return r;
    }
    r.head_size = head_size;
    // From here every early return is Bad, with head_size already set.
    r.status = ParseStatus::Bad;
    auto lines = head_lines(buf.substr(skip, head_size - skip));
    if (lines.empty()) return r;
    auto rl = lines[0];
    auto sp1 = rl.find(' ');
    // The target lies between the first and last space. A target with a space inside, as in "GET
    // /a b HTTP/1.1", keeps a space and is refused below.
    auto sp2 = rl.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2) return r;
    auto method = rl.substr(0, sp1);
    auto target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_tchar)) return r;
    if (target.empty() || target.find(' ') != std::string_view::npos) return r;
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return r;
    auto& q = r.req;
    if (!parse_version(rl.substr(sp2 + 1), q.minor)) return r;
    q.method.assign(method);
    if (!parse_headers(lines, q.headers)) return r;
    if (method == "CONNECT") {
        q.connect = true;
        // CONNECT needs an explicit port, so "host:443" is accepted and "host" is not.
        if (!split_authority(target, q.host, q.port, true)) return r;
    } else {
        constexpr std::string_view scheme = "http://";
        if (target.size() < scheme.size() || !ieq(target.substr(0, scheme.size()), scheme)) return r;
        auto rest = target.substr(scheme.size());
        auto slash = rest.find_first_of("/?#");
        auto authority = rest.substr(0, slash);
        // Userinfo before '@' is dropped and never forwarded.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        q.port = 80;
        if (!split_authority(authority, q.host, q.port, false)) return r;
        q.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
        if (auto h = q.path.find('#'); h != std::string::npos) q.path.resize(h);
        if (q.path.empty() || q.path.front() != '/') q.path.insert(q.path.begin(), '/');
    }
    // HTTP/1.1 defaults to keep-alive. Because "keep-alive" is tested after "close", a header
    // carrying both keeps the connection.
    q.keep_alive = q.minor >= 1;
    bool have_te = false;
    for (auto& [name, value] : q.headers) {
        if (ieq(name, "Proxy-Connection") || ieq(name, "Connection")) {
            if (has_token(value, "close")) q.keep_alive = false;
            if (has_token(value, "keep-alive")) q.keep_alive = true;
        } else if (ieq(name, "Transfer-Encoding")) {
            have_te = true;
            q.chunked = has_token(value, "chunked");
            // A later Transfer-Encoding header overwrites `chunked`, so any such header without
            // "chunked" refuses the request.
            if (!q.chunked) return r;  // no other coding can be framed
        } else if (ieq(name, "Content-Length")) {
            auto n = parse_length(value);
            // Repeated Content-Length headers must agree; identical repeats are accepted.
            if (!n || (q.content_length && *q.content_length != *n)) return r;
            q.content_length = n;
        } else if (ieq(name, "Proxy-Authorization")) {
            q.proxy_authorization = value;
        }
    }
    // Both framings at once is the classic request-smuggling shape: refuse it.
    if (have_te && q.content_length) return r;
    r.status = ParseStatus::Ok;
    return r;
}

// The request line uses origin-form and the client's minor version. Proxy-Authorization,
// Proxy-Connection, Proxy-Authenticate and Connection are dropped, and a Host header is added if
// missing. One Connection header taken from keep_alive closes the head.
std::string upstream_request_head(const HttpRequest& r) {
    std::string out;
    out.reserve(256);
    out += r.method;
    out += ' ';
    out += r.path;
    out += " HTTP/1.";
    out += char('0' + r.minor);
    out += "\r\n";
    bool have_host = false;
    for (auto& [name, value] : r.headers) {
        if (ieq(name, "Proxy-Authorization") || ieq(name, "Proxy-Connection") || ieq(name, "Proxy-Authenticate"))
            continue;
        if (ieq(name, "Connection")) continue;
        if (ieq(name, "Host")) have_host = true;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!have_host) {
        out += "Host: ";
        // Only an IPv6 literal can hold ':' here, because split_authority refuses colons in names,
        // so it gets brackets back.
        if (r.host.find(':') != std::string::npos) out += "[" + r.host + "]";
        else out += r.host;
        if (r.port != 80) out += ":" + std::to_string(r.port);
        out += "\r\n";
    }
    out += r.keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    return out;
}

ResponseParse parse_response_head(std::string_view buf) {
    ResponseParse r;
    auto end = head_end(buf);
    if (!end) {
        r.status = buf.size() > kMaxHead ? ParseStatus::TooLarge : ParseStatus::NeedMore;
        return r;
    }
    if (*end > kMaxHead) {
        r.status = ParseStatus::TooLarge;
        return r;
    }
    r.head_size = *end;
    r.status = ParseStatus::Bad;
    auto lines = head_lines(buf.substr(0, *end));
    if (lines.empty()) return r;
    auto sl = lines[0];
    // "HTTP/1.1 200" is the shortest valid line. The reason phrase is optional, but when present
    // it must follow a space.
    if (sl.size() < 12 || !parse_version(sl.substr(0, 8), r.resp.minor) || sl[8] != ' ') return r;
    int code = 0;
    for (int i = 9; i < 12; ++i) {
        if (sl[i] < '0' || sl[i] > '9') return r;
        code = code * 10 + (sl[i] - '0');
    }
    if (code < 100 || (sl.size() > 12 && sl[12] != ' ')) return r;
    r.resp.status = code;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!parse_headers(lines, headers)) return r;
    r.resp.keep_alive = r.resp.minor >= 1;
    bool have_te = false;
    for (auto& [name, value] : headers) {
        if (ieq(name, "Connection")) {
            if (has_token(value, "close")) r.resp.keep_alive = false;
            if (has_token(value, "keep-alive")) r.resp.keep_alive = true;
        } else if (ieq(name, "Transfer-Encoding")) {
            have_te = true;
            r.resp.chunked = has_token(value, "chunked");
        } else if (ieq(name, "Content-Length")) {
            auto n = parse_length(value);
            if (!n || (r.resp.content_length && *r.resp.content_length != *n)) return r;
            r.resp.content_length = n;
        }
    }
    // With Transfer-Encoding present, Content-Length is ignored. A non-chunked coding ends only
    // when the server closes, so the connection cannot be kept.
    if (have_te) {
        r.resp.content_length.reset();
        if (!r.resp.chunked) r.resp.keep_alive = false;  // body runs until the server closes
    }
    r.status = ParseStatus::Ok;
    return r;
}

// With no body, or a zero length, the framer starts out done.
BodyFramer::BodyFramer(Mode m, uint64_t length) : mode_(m), left_(length), done_(false) {
    if (m == Mode::None || (m == Mode::Length && length == 0)) done_ = true;
}

// Returns how many leading bytes of `data` belong to this body, or nullopt for a framing error.
// Once done it returns 0, so the rest belongs to the next message. For example, with 10 bytes left
// and 25 fed, it returns 10 and is done.
std::optional<size_t> BodyFramer::feed(std::string_view data) {
    if (done_) return 0;
    switch (mode_) {
    case Mode::None: return 0;
    case Mode::UntilClose: return data.size();
    case Mode::Length: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
        left_ -= n;
        if (left_ == 0) done_ = true;
        return n;
    }
    case Mode::Chunked: break;
    }
    size_t i = 0;
    while (i < data.size() && !done_) {
        char c = data[i];
        switch (st_) {
        case St::Size: {
            int v = -1;
            if (c >= '0' && c <= '9') v = c - '0';
            else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            if (v >= 0) {
                // At most 15 hex digits keeps the chunk size below 2^60, so it cannot overflow.
                if (++size_digits_ > 15) return std::nullopt;
                left_ = left_ * 16 + uint64_t(v);
                ++i;
            } else if (size_digits_ == 0) {
                return std::nullopt;
            } else if (c == ';' || c == ' ' || c == '\t') {
                st_ = St::SizeExt;
                ++i;
            } else if (c == '\r') {
                st_ = St::SizeLf;
                ++i;
            } else if (c == '\n') {
                // A bare LF also ends the size line, and a size of 0 moves on to the trailers.
                st_ = left_ == 0 ? St::TrailerStart : St::Data;
                ++i;
            } else {
                return std::nullopt;
            }
            break;
        }
        case St::SizeExt:
            if (c == '\r') st_ = St::SizeLf;
            else if (c == '\n') st_ = left_ == 0 ? St::TrailerStart : St::Data;
            ++i;
            break;
        case St::SizeLf:
            if (c != '\n') return std::nullopt;
            st_ = left_ == 0 ? St::TrailerStart : St::Data;
            ++i;
            break;
        case St::Data: {
            // Chunk data is taken in bulk, as much as is both available and owed.
            size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size() - i));
            left_ -= n;
            i += n;
            if (left_ == 0) st_ = St::DataCr;
            break;
        }
        case St::DataCr:
            if (c == '\r') st_ = St::DataLf;
            else if (c == '\n') { st_ = St::Size; size_digits_ = 0; }
            else return std::nullopt;
            ++i;
            break;
        case St::DataLf:
            if (c != '\n') return std::nullopt;
            st_ = St::Size;
            size_digits_ = 0;
            ++i;
            break;
        // An empty line ends the message; any other line is a trailer skipped up to its LF.
        // "5\r\nhello\r\n0\r\n\r\n" consumes all 15 bytes and is done.
        case St::TrailerStart:
            if (c == '\r') st_ = St::FinalLf;
            else if (c == '\n') done_ = true;
            else st_ = St::TrailerLine;
            ++i;
            break;
        case St::TrailerLine:
            if (c == '\n') st_ = St::TrailerStart;
            ++i;
            break;
        case St::TrailerLf:
        case St::FinalLf:
            if (c != '\n') return std::nullopt;
            done_ = true;
            ++i;
            break;
        }
    }
    // Bytes after the end of the message stay unconsumed for the caller.
    return i;
}

BodyFramer request_body(const HttpRequest& r) {
    // The request parser refuses a request with both framings, so the order here never chooses
    // between them.
    if (r.chunked) return BodyFramer(BodyFramer::Mode::Chunked);
    if (r.content_length) return BodyFramer(BodyFramer::Mode::Length, *r.content_length);
    return BodyFramer(BodyFramer::Mode::None);
}

BodyFramer response_body(const HttpResponse& r, bool head_request) {
    // Responses to HEAD, 1xx, 204 and 304 have no body whatever their headers say. Without chunked
    // coding or a length, the body runs until the target closes.
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) return BodyFramer(BodyFramer::Mode::None);
    if (r.chunked) return BodyFramer(BodyFramer::Mode::Chunked);
    if (r.content_length) return BodyFramer(BodyFramer::Mode::Length, *r.content_length);
    return BodyFramer(BodyFramer::Mode::UntilClose);
}

namespace {
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::optional<std::pair<std::string, std::string>> decode_basic(std::string_view v) {
    // The scheme name is case-insensitive. Extra spaces are skipped, and more than 1024 encoded
    // characters are refused.
    if (v.size() < 6 || !ieq(v.substr(0, 6), "Basic ")) return std::nullopt;
    v.remove_prefix(6);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (v.size() > 1024) return std::nullopt;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : v) {
        if (c == '=') {
            ++pad;
            continue;
        }
        // '=' may appear only at the end, and at most twice. Leftover bits short of a byte are
        // dropped.
        if (pad) return std::nullopt;
        int x = b64_value(c);
        if (x < 0) return std::nullopt;
        acc = (acc << 6) | uint32_t(x);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    if (pad > 2) return std::nullopt;
    // The split is at the first colon, so a password may hold colons and a user name may not.
    // "dTpw" decodes to "u:p".
    auto colon = out.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::make_pair(out.substr(0, colon), out.substr(colon + 1));
}

std::string base64_encode(std::string_view in) {
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each 3 input bytes become 4 characters. One leftover byte gives 2 characters and "==", two
    // give 3 and "=", so "u:p" encodes to "dTpw".
    while (i + 2 < in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
        i += 3;
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The body repeats the status line, and Content-Length is computed from it: 403 "Forbidden" gives
// "403 Forbidden\r\n", length 15. extra_headers is inserted as is, so each of its lines must end
// in CRLF.
std::string simple_response(int status, std::string_view reason, bool close, std::string_view extra_headers) {
    std::string body = std::to_string(status) + " " + std::string(reason) + "\r\n";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += extra_headers;
    out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace qjd
