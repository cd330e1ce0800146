// The SOCKS5 stage: the greeting with the offered methods, user name and password when they are asked
// for, and the request; CONNECT goes on to the target, the other commands are refused.
#include "connection.hpp"

#include "addrpolicy.hpp"

namespace qjd {

namespace {

// The method the service takes from those the client offers.
uint8_t choose_method(const socks::Greeting& g, AuthMode auth) {
    // Under Strong only user/password will do; otherwise no authentication is preferred, and
    // user/password is still accepted when it is the only offer.
    if (auth == AuthMode::Strong) return g.offers_userpass ? socks::kMethodUserPass : socks::kNoAcceptable;
    if (g.offers_none) return socks::kMethodNone;
    if (g.offers_userpass) return socks::kMethodUserPass;
    return socks::kNoAcceptable;
}

}  // namespace

// Runs each stage for as long as a complete message is buffered, so a greeting and request that
// arrive together are handled in one call. A partial message breaks out to the flush at the end.
void Connection::socks_handshake() {
    while (!closed) {
        if (stage == Stage::SocksGreeting) {
            auto g = socks::parse_greeting(from_client);
            if (g.status == ParseStatus::NeedMore) break;
            if (g.status != ParseStatus::Ok) {
                log_error = kBadRequest;
                close();
                return;
            }
            // The greeting is removed before the next stage parses, so the following message
            // starts at offset zero.
            from_client.erase(0, g.size);
            uint8_t method = choose_method(g, service->cfg.auth);
            to_client += char(5);
            to_client += char(method);
            // The 05 FF answer is already queued when the connection starts to close.
            if (method == socks::kNoAcceptable) {
                request_line = "-";
                log_error = kAuthFailed;
                linger_and_close(5000);
                return;
            }
            stage = method == socks::kMethodUserPass ? Stage::SocksAuth : Stage::SocksRequest;
        } else if (stage == Stage::SocksAuth) {
            auto u = socks::parse_userpass(from_client);
            if (u.status == ParseStatus::NeedMore) break;
            if (u.status != ParseStatus::Ok) {
                log_error = kBadRequest;
                close();
                return;
            }
            from_client.erase(0, u.size);
            bool ok = true;
            // Only Strong checks the credentials and records the user. Under other modes any name
            // and password are answered with success, and user is left as it was.
            if (service->cfg.auth == AuthMode::Strong) {
                ok = server.users.valid(u.user, u.pass);
                user = u.user;
            }
            // The RFC 1929 reply: version 1, then status 0 for success or 1 for failure.
            to_client += char(1);
            to_client += char(ok ? 0 : 1);
            if (!ok) {
                request_line = "-";
                log_error = kAuthFailed;
                linger_and_close(5000);
                return;
            }
            stage = Stage::SocksRequest;
        } else if (stage == Stage::SocksRequest) {
            auto r = socks::parse_request(from_client);
            if (r.status == ParseStatus::NeedMore) break;
            if (r.status != ParseStatus::Ok) {
                request_line = "-";
                // An address type other than 1, 3 or 4 gets AddressTypeNotSupported once four
                // bytes are buffered; any other rejection gets GeneralFailure.
                bool bad_type = from_client.size() >= 4 && r.atyp != 1 && r.atyp != 3 && r.atyp != 4;
                fail(kBadRequest, 400, "Bad Request",
                     bad_type ? socks::AddressTypeNotSupported : socks::GeneralFailure);
                return;
            }
            from_client.erase(0, r.size);
            std::string target_text = r.atyp == 3 ? r.host : format_ip(r.ip);
            bool v6 = r.atyp == 4;
            // An IPv6 target is bracketed for the log line, as in "[::1]:443".
            std::string hostport = (v6 ? "[" + target_text + "]" : target_text) + ":" + std::to_string(r.port);
            static constexpr const char* names[] = {"?", "CONNECT", "BIND", "UDPASSOC"};
            // The table is indexed by command number; anything above 3 shows as "?".
            request_line = std::string(r.command <= 3 ? names[r.command] : "?") + " " + hostport;
            if (r.command != 1) {
                fail(kUnsupported, 400, "Bad Request", socks::CommandNotSupported);
                return;
            }
            // This is a first check on user, client and port alone; each resolved address is
            // checked again in on_resolved.
            if (!access_possible(service->cfg.rules.get(), user, client_addr.ip, r.port)) {
                fail(kDenied, 403, "Forbidden", socks::NotAllowed);
                return;
            }
            // The queued method and auth replies go out before connecting; target_connected later
            // prepends any part still unsent to the success reply.
            if (!flush_to_client()) {
                close();
                return;
            }
            connect_to(target_text, r.port);
            return;
        } else {
            return;
        }
    }
    // Reached after a NeedMore break, to send what the completed stages queued.
    if (!closed && !flush_to_client()) close();
}

}  // namespace qjd
