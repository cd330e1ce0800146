// The HTTP stage: a request head (with the proxy's authentication and the rules), then either a CONNECT
// tunnel or a request forwarded to the target with its body, and the response back with its body. A
// kept-alive client sends its next request on the same connection; the target connection stays open for
// it when the next request goes to the same host and port.
#include "connection.hpp"

#include "addrpolicy.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace qjd {

namespace {
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

std::string host_port(const std::string& host, uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
}  // namespace

void Connection::read_request_head() {
    auto refuse = [this](int status, std::string_view reason) {
        request_line = "-";
        fail(kBadRequest, status, reason, socks::GeneralFailure);
    };
    // Before authentication, a head beyond its free share takes from the pool that all of them share.
    if (handshaking && !server.limits.charge_head(head_pool_charge, from_client.size())) {
        refuse(431, "Request Header Fields Too Large");
        return;
    }
    auto r = parse_request_head(from_client);
    if (r.status == ParseStatus::NeedMore) return;
    if (r.status == ParseStatus::TooLarge) {
        refuse(431, "Request Header Fields Too Large");
        return;
    }
    if (r.status == ParseStatus::Bad) {
        refuse(400, "Bad Request");
        return;
    }
    from_client.erase(0, r.head_size);
    http.request = std::move(r.req);
    const HttpRequest& req = http.request;
    logged = false;
    log_error = kOk;
    bytes_from_client = from_client.size();  // count this request's bytes from here on
    bytes_to_client = 0;
    std::string hostport = host_port(req.host, req.port);
    request_line = req.method + " " + (req.connect ? hostport : "http://" + hostport + req.path);
    user.clear();
    if (service->cfg.auth == AuthMode::Strong) {
        auto cred = decode_basic(req.proxy_authorization);
        if (!cred || !server.users.valid(cred->first, cred->second)) {
            if (cred) user = cred->first;
            log_error = kAuthFailed;
            to_client += simple_response(407, "Proxy Authentication Required", true,
                                         "Proxy-Authenticate: Basic realm=\"proxy\"\r\n");
            linger_and_close(5000);
            return;
        }
        user = cred->first;
    }
    if (!access_possible(service->cfg.rules.get(), user, client_addr.ip, req.port)) {
        fail(kDenied, 403, "Forbidden", socks::NotAllowed);
        return;
    }
    if (!req.connect && target.fd >= 0 && http.kept_target == hostport) {
        forward_request();
        return;
    }
    close_target();
    connect_to(req.host, req.port);
}

// The target is connected (newly, or kept from the previous request): the request head goes out,
// followed by the body bytes that have come.
void Connection::forward_request() {
    stage = Stage::HttpForward;
    int64_t now = now_ms();
    server.limits.finish(admission, now);
    moved_now(now, server.timeouts.idle);
    if (http.kept_target.empty()) http.kept_target = host_port(http.request.host, http.request.port);
    http.to_target = upstream_request_head(http.request);
    http.to_target_sent = 0;
    http.request_body = request_body(http.request);
    http.response_head_done = false;
    http.response_keep_alive = false;
    http.response_head.clear();
    if (!from_client.empty()) {
        auto n = http.request_body.feed(from_client);
        if (!n) {
            fail(kBadRequest, 400, "Bad Request", socks::GeneralFailure);
            return;
        }
        http.to_target.append(from_client, 0, *n);
        from_client.erase(0, *n);
    }
    if (!flush_to_target()) {
        // A kept connection that the server closed meanwhile: one more try on a fresh one.
        close_target();
        connect_to(http.request.host, http.request.port);
    }
}

bool Connection::flush_to_target() {
    auto& out = http.to_target;
    while (http.to_target_sent < out.size()) {
        ssize_t n = send(target.fd, out.data() + http.to_target_sent, out.size() - http.to_target_sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (would_block()) return true;
            return false;
        }
        http.to_target_sent += size_t(n);
    }
    out.clear();
    http.to_target_sent = 0;
    return true;
}

// More of the request body from the client, while the response may already be coming.
void Connection::forward_request_body() {
    if (!read_client()) {
        // A client that stops sending after its request still gets the answer.
        if (!http.request_body.done()) {
            log_error = kClientGone;
            close();
            return;
        }
    }
    if (!http.request_body.done() && !from_client.empty()) {
        auto n = http.request_body.feed(from_client);
        if (!n) {
            log_error = kBadRequest;
            close();
            return;
        }
        http.to_target.append(from_client, 0, *n);
        from_client.erase(0, *n);
        server.limits.touch(admission, now_ms());  // an upload in progress is not idle
        if (!flush_to_target()) {
            log_error = kUpstreamBroken;
            close();
            return;
        }
    }
    finish_exchange_when_done();
}

bool Connection::feed_response(std::string_view data) {
    while (!data.empty()) {
        if (!http.response_head_done) {
            http.response_head.append(data);
            data = {};
            auto r = parse_response_head(http.response_head);
            if (r.status == ParseStatus::NeedMore) return true;
            if (r.status != ParseStatus::Ok) return false;
            to_client.append(http.response_head, 0, r.head_size);
            std::string rest = http.response_head.substr(r.head_size);
            http.response_head.clear();
            if (r.resp.status >= 100 && r.resp.status < 200 && r.resp.status != 101) {
                if (!rest.empty() && !feed_response(rest)) return false;
                return true;
            }
            if (r.resp.status == 101) {
                // Protocol switch (WebSocket over a plain proxy request): both sides become a tunnel.
                http.switching_protocols = true;
                to_client += rest;
                return true;
            }
            http.response_head_done = true;
            http.response_keep_alive = r.resp.keep_alive;
            http.response_body = response_body(r.resp, http.request.method == "HEAD");
            if (!rest.empty()) {
                auto n = http.response_body.feed(rest);
                if (!n) return false;
                to_client.append(rest, 0, *n);
                if (*n < rest.size()) http.response_keep_alive = false;  // bytes beyond the response: do not reuse
            }
            return true;
        }
        auto n = http.response_body.feed(data);
        if (!n) return false;
        to_client.append(data.substr(0, *n));
        if (*n < data.size()) http.response_keep_alive = false;
        data = {};
    }
    return true;
}

void Connection::read_response() {
    char buf[16384];
    ssize_t n = recv(target.fd, buf, sizeof buf, 0);
    if (n < 0 && would_block()) return;
    if (n <= 0) {
        // The server closed: fine when its body runs to the close, otherwise the response is cut.
        if (http.response_head_done && http.response_body.mode() == BodyFramer::Mode::UntilClose) {
            close_target();
            http.response_keep_alive = false;
            if (!flush_to_client()) {
                close();
                return;
            }
            write_log();
            linger_and_close(30000);
            return;
        }
        if (!http.response_head_done && to_client.empty() && http.response_head.empty()) {
            fail(kUpstreamBroken, 502, "Bad Gateway", socks::GeneralFailure);
            return;
        }
        log_error = kUpstreamBroken;
        flush_to_client();
        close();
        return;
    }
    moved_now(now_ms(), server.timeouts.idle);
    if (!feed_response(std::string_view(buf, size_t(n)))) {
        fail(kUpstreamBroken, 502, "Bad Gateway", socks::GeneralFailure);
        return;
    }
    if (http.switching_protocols) {
        write_log();
        start_tunnel(to_client.substr(to_client_sent), std::move(from_client));
        return;
    }
    if (!flush_to_client()) {
        log_error = kClientGone;
        close();
        return;
    }
    finish_exchange_when_done();
}

// Both bodies are complete: the log line, then the next request on this connection or the close.
void Connection::finish_exchange_when_done() {
    if (closed || !http.response_head_done || !http.response_body.done() || !http.request_body.done()) return;
    write_log();
    if (!(http.request.keep_alive && http.response_keep_alive) || client_eof) {
        close_target();
        linger_and_close(30000);
        return;
    }
    if (!http.response_keep_alive) close_target();
    // Waiting for the next request is unfinished again: a kept-alive connection must not hold a place
    // that a full port could otherwise give to another address.
    server.limits.reenter(admission);
    stage = Stage::HttpHead;
    request_line.clear();
    deadline = now_ms() + int64_t(server.timeouts.handshake) * 1000;
    if (!from_client.empty()) read_request_head();
}

}  // namespace qjd
