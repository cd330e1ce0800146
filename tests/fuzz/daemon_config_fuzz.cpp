// Fuzz harness: the configuration parser and the access rules it builds.
#include "config.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cfg = qjd::parse_config(text, "f.cfg");
    if (!cfg) {
        // every error names a line of the input
        size_t lines = 1;
        for (char c : text) lines += c == '\n';
        if (cfg.error().line < 1 || size_t(cfg.error().line) > lines) std::abort();
        return 0;
    }
    if (cfg->services.empty()) std::abort();
    for (const auto& s : cfg->services) {
        if (s.listen.port == 0 || !s.rules) std::abort();
        if (s.exit4 && s.exit4->v6) std::abort();
        if (s.exit6 && !s.exit6->v6) std::abort();
        qjd::AccessQuery q{"u", s.listen.ip, "name.example", s.listen.ip, s.listen.port};
        (void)qjd::access_allowed(s.rules.get(), q);
        // a rule set that allows a request must also have said it was possible
        if (qjd::access_allowed(s.rules.get(), q) &&
            !qjd::access_possible(s.rules.get(), q.user, q.source, q.port))
            std::abort();
    }
    return 0;
}
