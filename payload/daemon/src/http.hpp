// HTTP/1.x proxy requests and responses: head parsing, message framing and Basic credentials. Pure text
// work, so the parsers can be tested and fuzzed without a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qjd {

// Heads larger than this are refused; no client of a forward proxy needs more.
inline constexpr size_t kMaxHead = 32 * 1024;

enum class ParseStatus { NeedMore, Ok, Bad, TooLarge };

struct HttpRequest {
    std::string method;
    bool connect = false;
    std::string host;  // without brackets for IPv6 literals
    uint16_t port = 80;
    std::string path;  // origin form for the upstream request ("/" at least); empty for CONNECT
    int minor = 1;     // HTTP/1.<minor>
    std::vector<std::pair<std::string, std::string>> headers;
    bool keep_alive = true;
    bool chunked = false;
    std::optional<uint64_t> content_length;
    std::string proxy_authorization;
};

struct RequestParse {
    ParseStatus status = ParseStatus::NeedMore;
    size_t head_size = 0;  // bytes of the head including the blank line
    HttpRequest req;
};
RequestParse parse_request_head(std::string_view buf);

// The head sent to the origin server: origin-form request line, hop-by-hop proxy headers removed.
std::string upstream_request_head(const HttpRequest& r);

struct HttpResponse {
    int status = 0;
    int minor = 1;
    bool keep_alive = true;
    bool chunked = false;
    std::optional<uint64_t> content_length;
};
struct ResponseParse {
    ParseStatus status = ParseStatus::NeedMore;
    size_t head_size = 0;
    HttpResponse resp;
};
ResponseParse parse_response_head(std::string_view buf);

// Follows the body of one message through the bytes as they pass, so that a kept-alive connection knows
// where the next message starts.
class BodyFramer {
public:
    enum class Mode { None, Length, Chunked, UntilClose };
    BodyFramer() = default;
    BodyFramer(Mode m, uint64_t length = 0);
    // How many of these bytes belong to the body; sets done() when the body ends within them.
    // Returns nullopt on malformed chunked framing.
    std::optional<size_t> feed(std::string_view data);
    bool done() const { return done_; }
    Mode mode() const { return mode_; }

private:
    enum class St { Size, SizeExt, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine, TrailerLf, FinalLf };
    Mode mode_ = Mode::None;
    uint64_t left_ = 0;
    bool done_ = true;
    St st_ = St::Size;
    int size_digits_ = 0;
};

BodyFramer request_body(const HttpRequest& r);
BodyFramer response_body(const HttpResponse& r, bool head_request);

std::optional<std::pair<std::string, std::string>> decode_basic(std::string_view header_value);
std::string base64_encode(std::string_view in);

std::string simple_response(int status, std::string_view reason, bool close, std::string_view extra_headers = {});

}  // namespace qjd
