#include "limits.hpp"

#include <algorithm>

namespace qjd {

AdmissionFigures admission_figures(size_t file_limit, size_t listeners) {
    size_t reserve = std::min<size_t>(256, file_limit / 4);
    size_t files = file_limit > listeners + reserve ? file_limit - listeners - reserve : 0;
    AdmissionFigures f;
    f.connections = std::max<size_t>(1, files / 2);
    f.handshakes = std::max<size_t>(1, f.connections / 2);
    f.per_source = std::max<size_t>(1, f.connections / 2);
    f.source_handshakes = std::clamp<size_t>(f.handshakes / 2, 1, kMaxSourceHandshakes);
    return f;
}

uint32_t port_unfinished_cap(uint32_t maxconn) { return std::max<uint32_t>(1, maxconn / 2); }

IpAddr source_key(const IpAddr& source) {
    IpAddr k = unmap(source);
    if (k.v6) std::fill(k.b.begin() + 8, k.b.end(), uint8_t(0));
    return k;
}

size_t SourceKeyHash::operator()(const IpAddr& a) const noexcept {
    size_t h = a.v6 ? 0x9e3779b97f4a7c15ull : 0;
    for (size_t i = 0; i < (a.v6 ? 8u : 4u); ++i) h = (h ^ a.b[i]) * 1099511628211ull;
    return h;
}

void Holders::add(const IpAddr& key) {
    uint32_t& n = count_[key];
    if (n > 0 && --hist_[n] == 0) hist_.erase(n);
    ++hist_[++n];
}

void Holders::remove(const IpAddr& key) {
    auto it = count_.find(key);
    if (it == count_.end()) return;
    uint32_t& n = it->second;
    if (--hist_[n] == 0) hist_.erase(n);
    if (--n == 0) count_.erase(it);
    else ++hist_[n];
}

uint32_t Holders::of(const IpAddr& key) const {
    auto it = count_.find(key);
    return it == count_.end() ? 0 : it->second;
}

SourceUse& Sources::add(const IpAddr& key) {
    auto [it, added] = use_.try_emplace(key);
    SourceUse& u = it->second;
    if (added) u.key = key;
    else ranked_.erase({u.count, &u});
    ranked_.insert({++u.count, &u});
    return u;
}

void Sources::remove(const IpAddr& key) {
    auto it = use_.find(key);
    if (it == use_.end()) return;
    SourceUse& u = it->second;
    ranked_.erase({u.count, &u});
    if (--u.count == 0) use_.erase(it);
    else ranked_.insert({u.count, &u});
}

SourceUse* Sources::find(const IpAddr& key) {
    auto it = use_.find(key);
    return it == use_.end() ? nullptr : &it->second;
}

uint32_t Sources::of(const IpAddr& key) const {
    auto it = use_.find(key);
    return it == use_.end() ? 0 : it->second.count;
}

SourceUse* PortUse::find(const IpAddr& key) {
    for (auto& u : sources)
        if (u.key == key) return &u;
    return nullptr;
}

uint32_t PortUse::of(const IpAddr& key) const {
    for (auto& u : sources)
        if (u.key == key) return u.count;
    return 0;
}

void PortUse::add(const IpAddr& key) {
    if (SourceUse* u = find(key)) {
        ++u->count;
        return;
    }
    sources.push_back(SourceUse{key, 1});
}

void PortUse::remove(const IpAddr& key) {
    SourceUse* u = find(key);
    if (!u || --u->count > 0) return;
    // nothing points at the entry itself: the last one may take its place
    *u = sources.back();
    sources.pop_back();
    if (sources.empty()) std::vector<SourceUse>().swap(sources);
}

namespace {

// Links of a connection in one of the lists that it can be in: for the process or for its port.
struct Links {
    Admitted* Admitted::*prev;
    Admitted* Admitted::*next;
};
constexpr Links kProcessLinks{&Admitted::prev, &Admitted::next};
constexpr Links kPortLinks{&Admitted::port_prev, &Admitted::port_next};

void append(Admitted*& first, Admitted*& last, Admitted& p, Links l) {
    p.*l.prev = last;
    p.*l.next = nullptr;
    (last ? last->*l.next : first) = &p;
    last = &p;
}

void unlink(Admitted*& first, Admitted*& last, Admitted& p, Links l) {
    (p.*l.prev ? p.*l.prev->*l.next : first) = p.*l.next;
    (p.*l.next ? p.*l.next->*l.prev : last) = p.*l.prev;
    p.*l.prev = p.*l.next = nullptr;
}

// Established connections looked at for an idle one, per source and admission: a source whose
// connections all move data costs no more than this.
constexpr int kIdleSearch = 128;
// Largest holders (of the same count) looked at for a connection to close.
constexpr size_t kSourceSearch = 8;
// Unfinished connections looked at for one of a given source.
constexpr int kUnfinishedSearch = 1024;

// A source may push out another's connection when it holds fewer than that one even after its new
// connection came in (a source with none always may), so that two busy sources with about the same
// share do not keep closing each other's connections.
bool may_displace(uint32_t mine, uint32_t top) { return mine == 0 ? top > 0 : mine + 1 < top; }

// Room for a source that holds `mine` unfinished connections among `holders`: the oldest connection of
// the largest holder, found along the list that `next` links from `oldest`, or a refusal.
ConnLimits::Decision displace_unfinished(uint32_t mine, const Holders& holders, Admitted* oldest,
                                         Admitted* Admitted::*next) {
    uint32_t top = holders.top();
    if (!may_displace(mine, top)) return {};
    for (Admitted* p = oldest; p; p = p->*next)
        if (holders.of(p->key) == top) return {ConnLimits::Verdict::Evict, p};
    return {};
}

}  // namespace

// The least recently active established connection of `use` (at a port or at the process) when it
// has been idle long enough. A tunnel on a relay thread only writes its time: one found to have moved
// data since it was placed goes to the end of the lists, where it belongs, and the search goes on. A
// connection in its place that is not idle means that none is.
Admitted* ConnLimits::idlest(SourceUse& use, int64_t now) {
    for (int i = 0; use.idlest && i < kIdleSearch; ++i) {
        Admitted* p = use.idlest;
        int64_t t = p->active_ms.load(std::memory_order_relaxed);
        if (now - t >= kIdleMs) return p;
        if (t <= p->listed_ms || p == use.latest) return nullptr;
        p->listed_ms = t;
        to_end(*p);
    }
    return nullptr;
}

// Room in a place that is full, given its largest holders (when the newcomer holds fewer): the
// longest-idle established connection of one of them, else its oldest unfinished one, along the list of
// unfinished connections from `oldest`.
ConnLimits::Decision ConnLimits::make_room(const std::vector<SourceUse*>& largest, Admitted* oldest, bool at_port,
                                           int64_t now) {
    Admitted* Admitted::*next = at_port ? &Admitted::port_next : &Admitted::next;
    for (SourceUse* use : largest) {
        if (Admitted* p = idlest(*use, now)) return {Verdict::Evict, p};
        if (use->count == use->established) continue;
        int looked = 0;
        for (Admitted* p = oldest; p && looked < kUnfinishedSearch; p = p->*next, ++looked)
            if (p->key == use->key) return {Verdict::Evict, p};
    }
    return {};
}

ConnLimits::Decision ConnLimits::admit(const IpAddr& source, size_t listeners, PortUse& port, uint32_t maxconn,
                                       int64_t now) {
    auto f = admission_figures(file_limit_, listeners);
    IpAddr k = source_key(source);
    if (sources_.of(k) >= f.per_source || pending_.of(k) >= f.source_handshakes) return {};
    if (port.unfinished >= port_unfinished_cap(maxconn)) {
        if (!port.holders) return {};
        return displace_unfinished(port.holders->of(k), *port.holders, port.oldest, &Admitted::port_next);
    }
    std::vector<SourceUse*> largest;
    if (port.active >= maxconn) {
        uint32_t top = 0;
        for (const auto& u : port.sources) top = std::max(top, u.count);
        if (!may_displace(port.of(k), top)) return {};
        for (auto& u : port.sources)
            if (u.count == top && largest.size() < kSourceSearch) largest.push_back(&u);
        return make_room(largest, port.oldest, true, now);
    }
    if (handshakes_ >= f.handshakes) return displace_unfinished(pending_.of(k), pending_, oldest_, &Admitted::next);
    if (connections_ >= f.connections) {
        const auto& ranked = sources_.ranked();
        if (ranked.empty() || !may_displace(sources_.of(k), ranked.begin()->first)) return {};
        for (auto [count, use] : ranked) {
            if (count < ranked.begin()->first || largest.size() >= kSourceSearch) break;
            largest.push_back(use);
        }
        return make_room(largest, oldest_, false, now);
    }
    return {Verdict::Admit, nullptr};
}

void ConnLimits::enter(Admitted& p, const IpAddr& source, PortUse& port) {
    p.key = source_key(source);
    p.port = &port;
    p.state = Admitted::State::Out;
    ++connections_;
    sources_.add(p.key);
    ++port.active;
    port.add(p.key);
    reenter(p);
}

void ConnLimits::reenter(Admitted& p) {
    if (p.unfinished() || !p.port) return;
    if (p.established()) leave_established(p);
    PortUse& port = *p.port;
    p.state = Admitted::State::Unfinished;
    pending_.add(p.key);
    ++handshakes_;
    append(oldest_, newest_, p, kProcessLinks);
    append(port.oldest, port.newest, p, kPortLinks);
    ++port.unfinished;
    if (!port.holders) port.holders = std::make_unique<Holders>();
    port.holders->add(p.key);
}

void ConnLimits::leave_unfinished(Admitted& p) {
    PortUse& port = *p.port;
    unlink(oldest_, newest_, p, kProcessLinks);
    unlink(port.oldest, port.newest, p, kPortLinks);
    pending_.remove(p.key);
    --handshakes_;
    --port.unfinished;
    port.holders->remove(p.key);
    if (port.holders->empty()) port.holders.reset();
    p.state = Admitted::State::Out;
}

void ConnLimits::leave_established(Admitted& p) {
    for (auto [use, l] : {std::pair{sources_.find(p.key), kProcessLinks}, {p.port->find(p.key), kPortLinks}}) {
        unlink(use->idlest, use->latest, p, l);
        --use->established;
    }
    p.state = Admitted::State::Out;
}

void ConnLimits::finish(Admitted& p, int64_t now) {
    if (!p.unfinished()) return;
    leave_unfinished(p);
    p.state = Admitted::State::Established;
    p.active_ms.store(now, std::memory_order_relaxed);
    p.listed_ms = now;
    for (auto [use, l] : {std::pair{sources_.find(p.key), kProcessLinks}, {p.port->find(p.key), kPortLinks}}) {
        append(use->idlest, use->latest, p, l);
        ++use->established;
    }
}

void ConnLimits::touch(Admitted& p, int64_t now) {
    if (!p.established()) return;
    p.active_ms.store(now, std::memory_order_relaxed);
    p.listed_ms = now;
    to_end(p);
}

void ConnLimits::to_end(Admitted& p) {
    for (auto [use, l] : {std::pair{sources_.find(p.key), kProcessLinks}, {p.port->find(p.key), kPortLinks}}) {
        if (use->latest == &p) continue;
        unlink(use->idlest, use->latest, p, l);
        append(use->idlest, use->latest, p, l);
    }
}

void ConnLimits::release(Admitted& p) {
    if (!p.port) return;
    if (p.unfinished()) leave_unfinished(p);
    if (p.established()) leave_established(p);
    PortUse& port = *p.port;
    p.port = nullptr;
    --connections_;
    sources_.remove(p.key);
    --port.active;
    port.remove(p.key);
}

bool ConnLimits::charge_head(size_t& charged, size_t size) {
    size_t want = size > kFreeHeadBytes ? size - kFreeHeadBytes : 0;
    if (want <= charged) return true;
    if (head_pool_ + (want - charged) > kHeadPoolBytes) return false;
    head_pool_ += want - charged;
    charged = want;
    return true;
}

void ConnLimits::release_head(size_t& charged) {
    head_pool_ -= std::min(head_pool_, charged);
    charged = 0;
}

}  // namespace qjd
