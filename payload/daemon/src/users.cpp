#include "users.hpp"

#include <algorithm>
#include <set>

namespace qjd {
namespace {

uint64_t digest(std::string_view name, std::string_view pass) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
    };
    mix(name);
    // the name's length between the two, so that "ab" + "c" and "a" + "bc" differ
    h ^= name.size() + 0x100;
    h *= 1099511628211ull;
    mix(pass);
    return h;
}

}  // namespace

void UserTable::assign(const std::map<std::string, std::string, std::less<>>& all) {
    full_ = all;
    digests_.clear();
    digests_.shrink_to_fit();
}

void UserTable::assign(const std::map<std::string, std::string, std::less<>>& all,
                       const std::vector<const RuleSet*>& sets) {
    std::set<std::string_view> named;
    for (const RuleSet* rs : sets) {
        if (!rs || rs->rules.empty()) return assign(all);
        for (const auto& r : rs->rules) {
            if (r.allow && r.users.empty()) return assign(all);
            for (const auto& u : r.users) named.insert(u);
        }
    }
    std::map<std::string, std::string, std::less<>> full;
    std::vector<uint64_t> digests;
    for (const auto& [name, pass] : all) {
        if (named.count(name)) full.emplace(name, pass);
        else digests.push_back(digest(name, pass));
    }
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    digests.shrink_to_fit();
    full_ = std::move(full);
    digests_ = std::move(digests);
}

void UserTable::assign(const UserSource& all, const std::vector<const RuleSet*>& sets) {
    bool everyone = false;
    std::set<std::string_view> named;
    for (const RuleSet* rs : sets) {
        if (!rs || rs->rules.empty()) {
            everyone = true;
            break;
        }
        for (const auto& r : rs->rules) {
            if (r.allow && r.users.empty()) everyone = true;
            for (const auto& u : r.users) named.insert(u);
        }
        if (everyone) break;
    }
    std::map<std::string, std::string, std::less<>> full;
    std::vector<uint64_t> digests;
    all([&](std::string_view name, std::string_view pass) {
        if (everyone || named.count(name)) full.insert_or_assign(std::string(name), std::string(pass));
        else digests.push_back(digest(name, pass));
    });
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    digests.shrink_to_fit();
    full_ = std::move(full);
    digests_ = std::move(digests);
}

bool UserTable::valid(std::string_view name, std::string_view pass) const {
    if (auto it = full_.find(name); it != full_.end()) return it->second == pass;
    return !digests_.empty() && std::binary_search(digests_.begin(), digests_.end(), digest(name, pass));
}

}  // namespace qjd
