// The services of one process: applying a configuration (listeners kept, opened and closed), accepting
// and admitting connections, and the once-a-second work of time limits and paused listeners.
#include "server.hpp"

#include "connection.hpp"

#include <ifaddrs.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace qjd {

Server::Server(Loop& l, Logger& lg) : loop(l), log(lg), resolver(l) {}

Server::~Server() { shutdown(); }

void Server::link(Connection* c) {
    c->next = head_;
    if (head_) head_->prev = c;
    head_ = c;
    ++conn_count_;
}

void Server::retire(Connection* c) {
    if (c->prev) c->prev->next = c->next;
    else head_ = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    --conn_count_;
    graveyard_.push_back(c);
}

void Server::after_dispatch() {
    resolver.deliver_ready();
    for (Connection* c : graveyard_) delete c;
    graveyard_.clear();
}

void Server::shutdown() {
    if (relays) relays->stop();  // ends the relayed tunnels, which closes and logs their connections
    for (auto& [k, l] : listeners_) {
        loop.del(l->fd);
        ::close(l->fd);
    }
    listeners_.clear();
    paused_.clear();
    while (head_) head_->close();
    after_dispatch();
    free_pipes.clear();
}

void Server::tick(int64_t now) {
    resolver.tick(now);
    for (Listener* l : paused_) {
        l->paused = false;
        loop.add(l->fd, l, EPOLLIN);
    }
    paused_.clear();
    for (Connection* c = head_; c;) {
        Connection* n = c->next;
        c->on_deadline(now);
        c = n;
    }
    after_dispatch();
    note_pushed_out();
}

// One line for the idle connections closed to make room since the last, the largest holders first.
void Server::note_pushed_out() {
    if (pushed_.empty()) return;
    std::vector<std::pair<uint32_t, IpAddr>> by;
    uint64_t total = 0;
    for (auto& [ip, n] : pushed_) {
        by.emplace_back(n, ip);
        total += n;
    }
    pushed_.clear();
    std::sort(by.begin(), by.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string text = "closed idle connections to make room for other addresses: ";
    for (size_t i = 0; i < by.size() && i < 4; ++i)
        text += (i ? ", " : "") + format_ip(by[i].second) + (by[i].second.v6 ? "/64" : "") + " (" +
                std::to_string(by[i].first) + ")";
    if (by.size() > 4) text += " and " + std::to_string(by.size() - 4) + " more sources";
    text += ", " + std::to_string(total) + " in all";
    log.note(text);
}

namespace {

struct LocalAddrs {
    std::unordered_set<std::string> known;
    std::unordered_map<std::string, bool> tested;
    LocalAddrs() {
        ifaddrs* ifs = nullptr;
        if (getifaddrs(&ifs) != 0) return;
        for (auto* i = ifs; i; i = i->ifa_next) {
            if (!i->ifa_addr) continue;
            if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
            known.insert(format_ip(from_sockaddr(i->ifa_addr).ip));
        }
        freeifaddrs(ifs);
    }
    // Addresses that are not on an interface may still be bindable (a local route over a prefix).
    bool is_local(const IpAddr& ip) {
        // Linux answers for the whole of 127.0.0.0/8 on the loopback device.
        if (!ip.v6 && ip.b[0] == 127) return true;
        auto text = format_ip(ip);
        if (known.count(text)) return true;
        if (auto it = tested.find(text); it != tested.end()) return it->second;
        int fd = socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = false;
        if (fd >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_storage ss;
            socklen_t len = to_sockaddr(Endpoint{ip, 0}, ss);
            ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
            ::close(fd);
        }
        tested[text] = ok;
        return ok;
    }
};

std::string at_line(const Config& cfg, int line, const std::string& msg) {
    return format_config_error(cfg.file, ConfigError{line, msg});
}

int open_listener(const Endpoint& e, std::string& err) {
    int fd = socket(e.ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (e.ip.v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(e, ss);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 1024) != 0) {
        err = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string Server::apply(const Config& cfg, const std::function<bool(const Service&)>& mine) {
    LocalAddrs local;
    std::vector<const Service*> chosen;
    for (const auto& svc : cfg.services) {
        if (!mine(svc)) continue;
        for (const auto& ex : {svc.exit4, svc.exit6})
            if (ex && !local.is_local(*ex))
                return at_line(cfg, svc.line, "exit address " + format_ip(*ex) + " is not an address of this host");
        chosen.push_back(&svc);
    }
    // Open what is new first, so that a failure leaves the running set untouched.
    std::unordered_map<ListenKey, int, ListenKeyHash> opened;
    for (const Service* svc : chosen) {
        ListenKey k{svc->listen.ip, svc->listen.port};
        if (listeners_.count(k)) continue;
        std::string err;
        int fd = open_listener(svc->listen, err);
        if (fd < 0) {
            for (auto& [kk, f] : opened) ::close(f);
            return at_line(cfg, svc->line, "cannot listen on " + format_endpoint(svc->listen) + ": " + err);
        }
        opened.emplace(k, fd);
    }
    // Kept listeners take their new service where they stand and new ones join them; then those that no
    // service names any more close. Nothing can fail from here on, and no second table of every listener
    // exists while the old and the new services stand side by side.
    ++applied_;
    for (const Service* svc : chosen) {
        auto runtime = std::make_shared<ServiceRuntime>();
        runtime->cfg = *svc;
        auto [it, added] = listeners_.try_emplace(ListenKey{svc->listen.ip, svc->listen.port});
        if (added) {
            auto l = std::make_unique<Listener>();
            l->server = this;
            l->fd = opened.at(it->first);
            loop.add(l->fd, l.get(), EPOLLIN);
            it->second = std::move(l);
        }
        it->second->service = std::move(runtime);
        it->second->applied = applied_;
    }
    std::erase_if(listeners_, [this](const auto& kv) {
        Listener* l = kv.second.get();
        if (l->applied == applied_) return false;
        loop.del(l->fd);
        ::close(l->fd);
        std::erase(paused_, l);
        return true;
    });
    std::vector<const RuleSet*> sets;
    for (const Service* svc : chosen) sets.push_back(svc->rules.get());
    if (cfg.user_source) users.assign(cfg.user_source, sets);
    else users.assign(cfg.users, sets);
    timeouts = cfg.timeouts;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        limits.set_file_limit(rl.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(rl.rlim_cur));
    if (relay_threads && !relays)
        relays = std::make_unique<RelayPool>(loop, relay_threads, [](const RelayResult& r) { relay_ended(r); });
    if (relays) relays->set_idle(timeouts.idle);
    resolver.configure(cfg.nservers, cfg.nscache, cfg.timeouts.dns);
    return {};
}

std::shared_ptr<const RuleSet> Server::running_rules(const Endpoint& e) const {
    auto it = listeners_.find(ListenKey{e.ip, e.port});
    return it == listeners_.end() ? nullptr : it->second->service->cfg.rules;
}

void Listener::on_event(uint32_t) { server->accept_from(this); }

void Server::accept_from(Listener* l) {
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        int fd = accept4(l->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop taking connections on this service for a moment instead of
                // spinning on a listener that stays readable.
                loop.del(l->fd);
                l->paused = true;
                paused_.push_back(l);
            }
            return;
        }
        Endpoint peer = from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        if (!l->use) l->use = std::make_shared<PortUse>();
        if (!admit(*l, peer.ip)) {
            ::close(fd);
            continue;
        }
        auto* c = new Connection(*this, l->service);
        c->port_use = l->use;
        limits.enter(c->admission, peer.ip, *c->port_use);
        link(c);
        c->start(fd, peer);
        if (!c->closed) c->update_events();
    }
}

// Asks the limits, closing the connections that must make room (for the port's unfinished or all of its
// connections, then for the process's, at most one each).
bool Server::admit(Listener& l, const IpAddr& source) {
    int64_t now = now_ms();
    for (int round = 0; round < 5; ++round) {
        auto d = limits.admit(source, listeners_.size(), *l.use, l.service->cfg.maxconn, now);
        if (d.verdict == ConnLimits::Verdict::Admit) return true;
        if (d.verdict == ConnLimits::Verdict::Refuse) return false;
        static_cast<Connection*>(d.victim->owner)->displace();
    }
    return false;
}

}  // namespace qjd
