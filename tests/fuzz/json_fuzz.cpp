// Fuzz harness for the two JSON readers: any bytes must give a record or one message, never a crash, and
// whatever the Store reader accepts must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = qj::read_store_json(text);
  if (store) {
    auto again = qj::read_store_json(qj::write_store_json(*store));
    if (!again || !(*again == *store)) std::abort();
  } else if (store.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  auto form = qj::read_deploy_form_json(text);
  if (form) {
    auto again = qj::read_deploy_form_json(qj::write_deploy_form_json(*form));
    if (!again || !(*again == *form)) std::abort();
  }
  return 0;
}
