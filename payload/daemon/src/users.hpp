// The users one process checks passwords against. A process that serves a share of the services keeps in
// full only the users that its services' rules name; of every other user it keeps an 8-byte digest of
// name and password, enough to tell "valid user whom no rule here lets through" (denied by the rules)
// from "wrong credentials" (authentication failed), as the full list would.
#pragma once

#include "config.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qjd {

// Sorts the offsets `at` of entries by the name `name_at` reads at each; of a name given more than once
// only the last given stays, as in the configuration.
template <class NameAt>
void keep_last_of_each_name(std::vector<uint32_t>& at, NameAt name_at) {
    std::stable_sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) { return name_at(a) < name_at(b); });
    std::vector<uint32_t> kept;
    kept.reserve(at.size());
    for (size_t i = 0; i < at.size(); ++i)
        if (i + 1 == at.size() || name_at(at[i]) != name_at(at[i + 1])) kept.push_back(at[i]);
    at = std::move(kept);
}

class UserTable {
public:
    // Only what the services with these rule sets can tell apart: every user in full as soon as one set is
    // empty or has an allow rule for any user, otherwise the named ones in full and digests of the others.
    void assign(const std::map<std::string, std::string, std::less<>>& all, const std::vector<const RuleSet*>& sets);
    // The same, with the users read from a source instead of a map (a later name replaces an earlier one).
    void assign(const UserSource& all, const std::vector<const RuleSet*>& sets);

    // Whether name and password are a user's. A user known only by digest passes here, and the rules then
    // deny it: none of them names it, and none allows any user. So a digest that matched by chance can
    // never let anyone through.
    bool valid(std::string_view name, std::string_view pass) const;

    size_t full_count() const { return full_.size(); }
    size_t digest_count() const { return digests_.size(); }

private:
    // The users held in full, as "name\0password\0" one after the other, and where each starts, sorted by
    // name: the thousands of users of a worker's share in one block instead of a tree node and two strings
    // each (names and passwords hold no NUL: the configuration refuses one).
    std::string_view name_at(uint32_t at) const { return names_.data() + at; }
    std::string_view pass_at(uint32_t at) const { return names_.data() + at + name_at(at).size() + 1; }
    void add_full(std::string_view name, std::string_view pass);
    // Sorts the entries by name; of one name written twice the later stays, as in the configuration.
    void sort_full();
    std::string names_;
    std::vector<uint32_t> full_;
    std::vector<uint64_t> digests_;  // sorted
};

}  // namespace qjd
