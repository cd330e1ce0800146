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

IpAddr ConnLimits::key(const IpAddr& source) {
    IpAddr k = unmap(source);
    if (k.v6) std::fill(k.b.begin() + 8, k.b.end(), uint8_t(0));
    return k;
}

size_t ConnLimits::KeyHash::operator()(const IpAddr& a) const noexcept {
    size_t h = a.v6 ? 0x9e3779b97f4a7c15ull : 0;
    for (size_t i = 0; i < (a.v6 ? 8u : 4u); ++i) h = (h ^ a.b[i]) * 1099511628211ull;
    return h;
}

bool ConnLimits::admit(const IpAddr& source, size_t connections, size_t listeners, uint32_t maxconn) {
    auto f = admission_figures(file_limit_, listeners);
    f.source_handshakes = std::min<size_t>(f.source_handshakes, std::max<uint32_t>(1, maxconn / 2));
    if (connections >= f.connections || handshakes_ >= f.handshakes) return false;
    auto [it, fresh] = sources_.try_emplace(key(source));
    Use& u = it->second;
    if (u.total >= f.per_source || u.handshaking >= f.source_handshakes) {
        if (fresh) sources_.erase(it);
        return false;
    }
    ++u.total;
    ++u.handshaking;
    ++handshakes_;
    return true;
}

void ConnLimits::handshake_done(const IpAddr& source) {
    auto it = sources_.find(key(source));
    if (it == sources_.end() || it->second.handshaking == 0) return;
    --it->second.handshaking;
    --handshakes_;
}

void ConnLimits::release(const IpAddr& source, bool handshaking) {
    auto it = sources_.find(key(source));
    if (it == sources_.end()) return;
    if (handshaking && it->second.handshaking > 0) {
        --it->second.handshaking;
        --handshakes_;
    }
    if (it->second.total > 0) --it->second.total;
    if (it->second.total == 0) sources_.erase(it);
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
