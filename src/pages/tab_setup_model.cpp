/*
 * Setup-page rules needing no window: checking typed address text, and filling generated
 * credentials into the form's fields.
 */
#include "pages/tab_setup_model.hpp"

#include "text/ip.hpp"
#include "pages/unicode.hpp"
#include "ui/text.hpp"

namespace qj {

bool parses_as_ip(std::string_view text) { return is_ip_text(text); }

void generate_credentials(std::string& user, std::string& pass) {
  if (user.empty()) user = "nerko" + lower_unicode(random_string(5));
  pass = random_string(12);
}

}  // namespace qj
