#include "limits.hpp"

#include <algorithm>

namespace qjd {

AdmissionFigures admission_figures(size_t file_limit, size_t listeners) {
    size_t reserve = std::min<size_t>(256, file_limit / 4);
    size_t files = file_limit > listeners + reserve ? file_limit - listeners - reserve : 0;
    AdmissionFigures f;
    f.connections = std::max<size_t>(1, files / 2);
    f.handshakes = std::max<size_t>(1, f.connections / 2);
    f.per_source = std::max<size_t>(1, f.connections * 3 / 4);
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

namespace {

// A source may push out another's unfinished connection when it holds fewer than that one even after
// its new connection came in (a source with none always may), so that two busy sources with about the
// same share do not keep closing each other's connections.
bool may_displace(uint32_t mine, uint32_t top) { return mine == 0 ? top > 0 : mine + 1 < top; }

// Room for a source that holds `mine` unfinished connections among `holders`: the oldest connection of
// the largest holder, found along the list that `next` links from `oldest`, or a refusal.
ConnLimits::Decision displace_for(uint32_t mine, const Holders& holders, Pending* oldest, Pending* Pending::*next) {
    uint32_t top = holders.top();
    if (!may_displace(mine, top)) return {};
    for (Pending* p = oldest; p; p = p->*next)
        if (holders.of(p->key) == top) return {ConnLimits::Verdict::Evict, p};
    return {};
}

}  // namespace

ConnLimits::Decision ConnLimits::admit(const IpAddr& source, size_t connections, size_t listeners, const PortUse& port,
                                       uint32_t maxconn, uint32_t port_active) const {
    auto f = admission_figures(file_limit_, listeners);
    IpAddr k = source_key(source);
    auto t = totals_.find(k);
    uint32_t mine = pending_.of(k);
    if ((t != totals_.end() && t->second >= f.per_source) || mine >= f.source_handshakes) return {};
    if (port.unfinished >= port_unfinished_cap(maxconn) || port_active >= maxconn) {
        if (!port.holders) return {};
        return displace_for(port.holders->of(k), *port.holders, port.oldest, &Pending::port_next);
    }
    if (connections >= f.connections || handshakes_ >= f.handshakes)
        return displace_for(mine, pending_, oldest_, &Pending::next);
    return {Verdict::Admit, nullptr};
}

void ConnLimits::enter(Pending& p, const IpAddr& source, PortUse& port) {
    p.key = source_key(source);
    p.port = &port;
    ++totals_[p.key];
    reenter(p);
}

void ConnLimits::reenter(Pending& p) {
    if (p.counted || !p.port) return;
    PortUse& port = *p.port;
    p.counted = true;
    pending_.add(p.key);
    ++handshakes_;
    p.prev = newest_;
    p.next = nullptr;
    (newest_ ? newest_->next : oldest_) = &p;
    newest_ = &p;
    p.port_prev = port.newest;
    p.port_next = nullptr;
    (port.newest ? port.newest->port_next : port.oldest) = &p;
    port.newest = &p;
    ++port.unfinished;
    if (!port.holders) port.holders = std::make_unique<Holders>();
    port.holders->add(p.key);
}

void ConnLimits::finish(Pending& p) {
    if (!p.counted) return;
    p.counted = false;
    (p.prev ? p.prev->next : oldest_) = p.next;
    (p.next ? p.next->prev : newest_) = p.prev;
    p.prev = p.next = nullptr;
    pending_.remove(p.key);
    --handshakes_;
    PortUse& port = *p.port;
    (p.port_prev ? p.port_prev->port_next : port.oldest) = p.port_next;
    (p.port_next ? p.port_next->port_prev : port.newest) = p.port_prev;
    p.port_prev = p.port_next = nullptr;
    --port.unfinished;
    port.holders->remove(p.key);
    if (port.holders->empty()) port.holders.reset();
}

void ConnLimits::release(Pending& p) {
    if (!p.port) return;
    finish(p);
    p.port = nullptr;
    auto t = totals_.find(p.key);
    if (t != totals_.end() && --t->second == 0) totals_.erase(t);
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
