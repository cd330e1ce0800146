/*
 * Holds the users one process checks passwords against. assign first reads the rule sets to decide
 * whether every user must be kept in full or only the named ones. It then streams the users so
 * that full ones go through add_full into one NUL-separated block and the rest become 64-bit
 * digests. sort_full and the sort-and-unique pass make both collections binary-searchable for
 * valid. assign clears both collections first, so each call replaces the previous table.
 */
#include "users.hpp"

#include <algorithm>
#include <set>

namespace qjd {
namespace {

// FNV-1a over the name, a length marker, then the password. Adding 0x100 keeps the marker above
// any single byte: for "ab" it mixes 0x102, a value no character of the text can produce.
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

void UserTable::add_full(std::string_view name, std::string_view pass) {
    // The entry's offset is the block's size before appending. For example, after "al\0pw\0" (6
    // bytes) the next name starts at 6.
    full_.push_back(uint32_t(names_.size()));
    names_.append(name);
    names_.push_back('\0');
    names_.append(pass);
    names_.push_back('\0');
}

void UserTable::sort_full() {
    // The stable sort keeps equal names in insertion order, so the one kept is the last added.
    keep_last_of_each_name(full_, [this](uint32_t at) { return name_at(at); });
    names_.shrink_to_fit();
}

void UserTable::assign(const std::map<std::string, std::string, std::less<>>& all,
                       const std::vector<const RuleSet*>& sets) {
    // Wraps the map as a UserSource that walks it in key order. Its keys are unique, so no name
    // repeats.
    assign(
        [&all](const std::function<void(std::string_view, std::string_view)>& each) {
            for (const auto& [name, pass] : all) each(name, pass);
        },
        sets);
}

void UserTable::assign(const UserSource& all, const std::vector<const RuleSet*>& sets) {
    bool everyone = false;
    std::set<std::string_view> named;
    for (const RuleSet* rs : sets) {
        // A missing or empty rule set counts as letting everyone through. Nothing later can narrow
        // that, so the scan stops.
        if (!rs || rs->rules.empty()) {
            everyone = true;
            break;
        }
        for (const auto& r : rs->rules) {
            // Names are gathered from allow and deny rules alike: any rule that names a user needs
            // that user's password in full.
            if (r->allow && r->users.empty()) everyone = true;
            for (const auto& u : r->users) named.insert(u);
        }
        if (everyone) break;
    }
    std::vector<uint64_t> digests;
    // Clearing first means a second assign replaces the table rather than adding to it.
    names_.clear();
    full_.clear();
    all([&](std::string_view name, std::string_view pass) {
        if (everyone || named.count(name)) add_full(name, pass);
        else digests.push_back(digest(name, pass));
    });
    sort_full();
    std::sort(digests.begin(), digests.end());
    // Sorted and deduplicated so that valid can use binary_search; two users with equal digests
    // leave one entry.
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    digests.shrink_to_fit();
    digests_ = std::move(digests);
}

bool UserTable::valid(std::string_view name, std::string_view pass) const {
    auto it = std::lower_bound(full_.begin(), full_.end(), name,
                               [this](uint32_t at, std::string_view n) { return name_at(at) < n; });
    // A name held in full is decided by its password alone; the digests are not consulted for it.
    if (it != full_.end() && name_at(*it) == name) return pass_at(*it) == pass;
    return !digests_.empty() && std::binary_search(digests_.begin(), digests_.end(), digest(name, pass));
}

}  // namespace qjd
