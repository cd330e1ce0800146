#pragma once
// The JSON form of the stored records: a compact writer and two typed readers (the whole Store, and one
// DeployForm given on the command line). The readers accept the object and the array form of a record and
// refuse a text with exactly one message that ends with " at line {} column {}". The reader underneath, with
// its messages, is store/json_reader.hpp.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace qj {

// The whole Store as one compact JSON text (no white space outside strings, every field in order).
std::string write_store_json(const Store& store);
// One DeployForm, in the same compact form (it appears inside a Server's last_form).
std::string write_deploy_form_json(const DeployForm& form);

// The Store from the JSON bytes of the data file. next_id is left as read (0 when absent).
std::expected<Store, std::string> read_store_json(std::string_view bytes);
// A DeployForm from text; all 16 fields are required.
std::expected<DeployForm, std::string> read_deploy_form_json(std::string_view text);

}  // namespace qj
