// A parsed configuration handed to the worker processes as one flat buffer: the process that parsed the
// file writes every worker's services and rules (and every user once) into a memory region that all of
// them map, and each worker reads its own part from there. So the file is read and parsed once, and a
// worker builds its share from a few compact records instead of copying and parsing the whole text.
#pragma once

#include "config.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qjd {

class ShareWriter {
public:
    explicit ShareWriter(size_t workers);
    // A service kept by worker `worker`; services that follow each other with the same rules share them.
    void add(size_t worker, const Service& s);
    // A user; of one name given twice the later stays, as in the configuration. The users are kept as
    // they will be written, a few bytes over their text each, not as a tree of strings.
    void add_user(std::string_view name, std::string_view pass);
    void add_users(const std::map<std::string, std::string, std::less<>>& users);
    // Everything but the services (which go through add) and the users (add_user).
    void set_globals(const Config& cfg);
    // The whole buffer: the globals, every user once, then each worker's records. write_to lets go of the
    // users and of each worker's records as soon as they are in place, so that they and the buffer are
    // never both whole, and calls `released` each time (the caller may give the pages back); the writer
    // holds no users or services afterwards.
    size_t size();
    void write_to(char* out, const std::function<void()>& released = {});

private:
    void settle_users();
    // The bytes of the users' section: their count, then every user once.
    size_t users_section();
    std::string globals_;
    std::string users_;              // each as the buffer holds it: length and name, length and password
    std::vector<uint32_t> user_at_;  // where each starts in users_; sorted by name once settled
    bool users_settled_ = false;
    std::vector<std::string> parts_;
    std::vector<uint32_t> counts_;  // services per part
    std::vector<std::shared_ptr<const RuleSet>> last_rules_;
};

// The rules of the service that runs now on a listen address, or none.
using RunningRules = std::function<std::shared_ptr<const RuleSet>(const Endpoint&)>;

// Worker `worker`'s configuration from a buffer that ShareWriter wrote. Its user source reads the users
// from `data`, which must stay mapped until the configuration has been applied. With `running`, a service
// whose rules are written exactly as those of the service running on its address keeps that very set:
// a reload that leaves the rules alone (an address rotation) then holds no second copy of them while the
// old and the new services stand side by side. False on a buffer that does not hold such a share.
bool read_share(std::string_view data, size_t worker, Config& out, const RunningRules& running = {});

}  // namespace qjd
