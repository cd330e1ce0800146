#pragma once
// The rules of "Kurulum" that are the page's own (the deployment form's checks are the installer's, in
// remote/spec.hpp): addresses typed by hand and generated credentials.

#include <string>
#include <string_view>

namespace qj {

// True when the whole text is an IPv4 or IPv6 address in standard textual form.
bool parses_as_ip(std::string_view text);
// "Rastgele üret": a new 12-symbol password, and "nerko" with five lower-case symbols as the user name
// when none is typed yet.
void generate_credentials(std::string& user, std::string& pass);

}  // namespace qj
