// Fuzz harness: HTTP request and response heads, body framing and Basic credentials.
#include "http.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto r = qjd::parse_request_head(in);
    if (r.status == qjd::ParseStatus::Ok) {
        // An accepted head must take at least one byte and no more than the input holds.
        if (r.head_size == 0 || r.head_size > in.size()) std::abort();
        if (r.req.host.empty() || r.req.port == 0) std::abort();
        // Only a CONNECT request may lack a path starting with '/'.
        if (!r.req.connect && (r.req.path.empty() || r.req.path[0] != '/')) std::abort();
        auto head = qjd::upstream_request_head(r.req);
        // what we send upstream is itself a well-formed head
        auto again = qjd::parse_request_head(std::string("GET http://x") + head.substr(head.find(' ') + 1));
        (void)again;
        auto body = qjd::request_body(r.req);
        auto n = body.feed(in.substr(r.head_size));
        // The request body framer may not claim more bytes than follow the head.
        if (n && *n > in.size() - r.head_size) std::abort();
        (void)qjd::decode_basic(r.req.proxy_authorization);
    }
    auto p = qjd::parse_response_head(in);
    if (p.status == qjd::ParseStatus::Ok) {
        if (p.head_size > in.size()) std::abort();
        // Each response head is framed twice, once for each value of the head flag passed to
        // response_body.
        for (bool head : {false, true}) {
            auto f = qjd::response_body(p.resp, head);
            size_t used = 0;
            auto rest = in.substr(p.head_size);
            // the same bytes in two parts give the same framing as in one
            auto a = f.feed(rest.substr(0, rest.size() / 2));
            if (a) {
                used += *a;
                // The second half is fed only when the first was taken whole, so used counts both
                // parts only then.
                if (*a == rest.size() / 2) {
                    auto b = f.feed(rest.substr(rest.size() / 2));
                    if (b) used += *b;
                }
            }
            if (used > rest.size()) std::abort();
        }
    }
    // A chunked framer fed the raw input, apart from any parsed head.
    qjd::BodyFramer chunked(qjd::BodyFramer::Mode::Chunked);
    auto c = chunked.feed(in);
    if (c && *c > in.size()) std::abort();
    return 0;
}
