// A parsed configuration handed to the worker processes as one flat buffer: the process that parsed the
// file writes every worker's services and rules (and every user once) into a memory region that all of
// them map, and each worker reads its own part from there. So the file is read and parsed once, and a
// worker builds its share from a few compact records instead of copying and parsing the whole text.
#pragma once

#include "config.hpp"

#include <cstddef>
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
    // Everything but the services (which go through add) and the users (given to write_to).
    void set_globals(const Config& cfg);
    // The whole buffer: the globals, every user once, then each worker's records.
    size_t size(const std::map<std::string, std::string, std::less<>>& users) const;
    void write_to(char* out, const std::map<std::string, std::string, std::less<>>& users) const;

private:
    std::string globals_;
    std::vector<std::string> parts_;
    std::vector<std::shared_ptr<const RuleSet>> last_rules_;
};

// Worker `worker`'s configuration from a buffer that ShareWriter wrote. Its user source reads the users
// from `data`, which must stay mapped until the configuration has been applied. False on a buffer that
// does not hold such a share.
bool read_share(std::string_view data, size_t worker, Config& out);

}  // namespace qjd
