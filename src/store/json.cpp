/*
 * Turns a Store to compact JSON text and back. Writing appends straight into one string, with
 * fixed key order and every field always written; absent optionals become null. Reading is driven
 * by one static FieldDesc table per record type: each entry pairs a key with a flag and a lambda
 * that fills the member from the shared Reader, and read_record walks the object against that
 * table. Nested records recurse through the read_* functions. Any ReadError thrown at any depth is
 * caught only at the two public entry points and returned as its message text.
 */
#include "store/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "store/json_reader.hpp"
#include "store/names.hpp"

namespace qj {

// ===================================================================================================
// Writing
// ===================================================================================================

namespace {

void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Converting to unsigned char keeps bytes above 0x7F from comparing as negative against 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void put_uint(std::string& out, uint64_t v) {
  // 24 bytes is enough: the largest uint64_t has 20 digits, so to_chars cannot run out of room
  // here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

template <class E>
void put_enum(std::string& out, E v) {
  put_string(out, variant_name(v));
}

// Every key except the first in an object is preceded by a comma; callers pass first=true only for
// the opening key.
void put_key(std::string& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  put_string(out, key);
  out.push_back(':');
}

void put_deploy_form(std::string& out, const DeployForm& f) {
  out.push_back('{');
  // The comma operator keeps each key and its value on one line; the key must be written before
  // its value.
  put_key(out, "kind", true), put_enum(out, f.kind);
  put_key(out, "prefix", false), put_string(out, f.prefix);
  put_key(out, "subnet", false), put_string(out, f.subnet);
  put_key(out, "count", false), put_string(out, f.count);
  put_key(out, "protocol", false), put_enum(out, f.protocol);
  put_key(out, "auth", false), put_enum(out, f.auth);
  put_key(out, "auth_user", false), put_string(out, f.auth_user);
  put_key(out, "auth_pass", false), put_string(out, f.auth_pass);
  put_key(out, "auth_ips", false), put_string(out, f.auth_ips);
  put_key(out, "log", false), put_bool(out, f.log);
  put_key(out, "rotation", false), put_bool(out, f.rotation);
  put_key(out, "rotation_min", false), put_string(out, f.rotation_min);
  put_key(out, "ipv4", false), put_string(out, f.ipv4);
  put_key(out, "port", false), put_string(out, f.port);
  put_key(out, "disable_firewall", false), put_bool(out, f.disable_firewall);
  put_key(out, "selftest", false), put_bool(out, f.selftest);
  out.push_back('}');
}

void put_saved_list(std::string& out, const SavedList& l) {
  out.push_back('{');
  put_key(out, "kind", true), put_enum(out, l.kind);
  put_key(out, "text", false), put_string(out, l.text);
  put_key(out, "count", false), put_uint(out, l.count);
  put_key(out, "updated", false), put_uint(out, l.updated);
  out.push_back('}');
}

void put_server(std::string& out, const Server& s) {
  out.push_back('{');
  put_key(out, "id", true), put_uint(out, s.id);
  put_key(out, "name", false), put_string(out, s.name);
  put_key(out, "host", false), put_string(out, s.host);
  put_key(out, "port", false), put_uint(out, s.port);
  put_key(out, "user", false), put_string(out, s.user);
  put_key(out, "method", false), put_enum(out, s.method);
  put_key(out, "password", false), put_string(out, s.password);
  put_key(out, "key", false), put_string(out, s.key);
  put_key(out, "passphrase", false), put_string(out, s.passphrase);
  put_key(out, "host_key", false), put_string(out, s.host_key);
  put_key(out, "note", false), put_string(out, s.note);
  // An absent kind is written as JSON null rather than leaving the key out, so every Server object
  // has the same keys.
  put_key(out, "kind", false);
  if (s.kind)
    put_enum(out, *s.kind);
  else
    out += "null";
  put_key(out, "lists", false);
  out.push_back('[');
  for (std::size_t i = 0; i < s.lists.size(); ++i) {
    if (i) out.push_back(',');
    put_saved_list(out, s.lists[i]);
  }
  out.push_back(']');
  put_key(out, "last_form", false);
  if (s.last_form)
    put_deploy_form(out, *s.last_form);
  else
    out += "null";
  put_key(out, "last_result", false), put_string(out, s.last_result);
  out.push_back('}');
}

}  // namespace

// Produces a single object with servers, settings and next_id in that order; the result is what
// save_store seals and writes.
std::string write_store_json(const Store& store) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  put_key(out, "servers", true);
  out.push_back('[');
  for (std::size_t i = 0; i < store.servers.size(); ++i) {
    if (i) out.push_back(',');
    put_server(out, store.servers[i]);
  }
  out.push_back(']');
  put_key(out, "settings", false);
  out.push_back('{');
  put_key(out, "check_concurrency", true), put_uint(out, store.settings.check_concurrency);
  put_key(out, "check_timeout", false), put_uint(out, store.settings.check_timeout);
  put_key(out, "dark", false), put_bool(out, store.settings.dark);
  out.push_back('}');
  put_key(out, "next_id", false), put_uint(out, store.next_id);
  out.push_back('}');
  return out;
}

// Writes a lone DeployForm in the same format used inside a Server's last_form;
// read_deploy_form_json reads it back.
std::string write_deploy_form_json(const DeployForm& form) {
  std::string out;
  put_deploy_form(out, form);
  return out;
}

// ===================================================================================================
// Reading: the record tables over the generic reader (store/json_reader.hpp)
// ===================================================================================================

namespace {

using json::FieldDesc;
using json::kU16;
using json::kU64;
using json::kUsize;
using json::message_of;
using json::read_enum_as;
using json::read_record;
using json::ReadError;
using json::Reader;

void read_deploy_form(Reader& r, DeployForm& f);
void read_saved_list(Reader& r, SavedList& l);
void read_server(Reader& r, Server& s);
void read_settings(Reader& r, Settings& s);

// The key is the member name turned into a string, so the JSON key and the C++ field name must
// stay identical for these entries.
#define QJ_STR(T, field) FieldDesc<T>{#field, true, [](Reader& r, T& v) { v.field = r.read_string(); }}
#define QJ_BOOL(T, field) FieldDesc<T>{#field, true, [](Reader& r, T& v) { v.field = r.read_bool(); }}

void read_deploy_form(Reader& r, DeployForm& f) {
  using T = DeployForm;
  static const std::array<FieldDesc<T>, 16> fields = {{
      {"kind", true, [](Reader& r, T& v) { v.kind = read_enum_as<AddressKind>(r, kAddressKindNames); }},
      QJ_STR(T, prefix),
      QJ_STR(T, subnet),
      QJ_STR(T, count),
      {"protocol", true, [](Reader& r, T& v) { v.protocol = read_enum_as<ProxyProtocol>(r, kProxyProtocolNames); }},
      {"auth", true, [](Reader& r, T& v) { v.auth = read_enum_as<ProxyAuth>(r, kProxyAuthNames); }},
      QJ_STR(T, auth_user),
      QJ_STR(T, auth_pass),
      QJ_STR(T, auth_ips),
      QJ_BOOL(T, log),
      QJ_BOOL(T, rotation),
      QJ_STR(T, rotation_min),
      QJ_STR(T, ipv4),
      QJ_STR(T, port),
      QJ_BOOL(T, disable_firewall),
      QJ_BOOL(T, selftest),
  }};
  read_record(r, f, "DeployForm", fields);
}

void read_saved_list(Reader& r, SavedList& l) {
  using T = SavedList;
  static const std::array<FieldDesc<T>, 4> fields = {{
      {"kind", true, [](Reader& r, T& v) { v.kind = read_enum_as<AddressKind>(r, kAddressKindNames); }},
      QJ_STR(T, text),
      {"count", true, [](Reader& r, T& v) { v.count = r.read_uint(kUsize); }},
      {"updated", true, [](Reader& r, T& v) { v.updated = r.read_uint(kU64); }},
  }};
  read_record(r, l, "SavedList", fields);
}

void read_server(Reader& r, Server& s) {
  using T = Server;
  static const std::array<FieldDesc<T>, 15> fields = {{
      {"id", true, [](Reader& r, T& v) { v.id = r.read_uint(kU64); }},
      QJ_STR(T, name),
      QJ_STR(T, host),
      {"port", true, [](Reader& r, T& v) { v.port = static_cast<uint16_t>(r.read_uint(kU16)); }},
      QJ_STR(T, user),
      {"method", true, [](Reader& r, T& v) { v.method = read_enum_as<AuthMethod>(r, kAuthMethodNames); }},
      {"password", false, [](Reader& r, T& v) { v.password = r.read_string(); }},
      {"key", false, [](Reader& r, T& v) { v.key = r.read_string(); }},
      {"passphrase", false, [](Reader& r, T& v) { v.passphrase = r.read_string(); }},
      {"host_key", false, [](Reader& r, T& v) { v.host_key = r.read_string(); }},
      {"note", false, [](Reader& r, T& v) { v.note = r.read_string(); }},
      {"kind", false,
       [](Reader& r, T& v) {
         // Reset first, so when option_present reports no value the kind stays empty instead of
         // keeping what the Server held before.
         v.kind.reset();
         if (r.option_present()) v.kind = read_enum_as<AddressKind>(r, kAddressKindNames);
       }},
      {"lists", false,
       [](Reader& r, T& v) {
         // Cleared before reading so the list holds exactly the entries in the file and never
         // defaults or earlier contents.
         v.lists.clear();
         r.read_seq([&] {
           SavedList l;
           read_saved_list(r, l);
           v.lists.push_back(std::move(l));
         });
       }},
      {"last_form", false,
       [](Reader& r, T& v) {
         // Same pattern as kind: reset, then fill only when a value is present.
         v.last_form.reset();
         if (r.option_present()) {
           DeployForm f;
           read_deploy_form(r, f);
           v.last_form = std::move(f);
         }
       }},
      {"last_result", false, [](Reader& r, T& v) { v.last_result = r.read_string(); }},
  }};
  read_record(r, s, "Server", fields);
}

void read_settings(Reader& r, Settings& s) {
  using T = Settings;
  static const std::array<FieldDesc<T>, 3> fields = {{
      {"check_concurrency", false, [](Reader& r, T& v) { v.check_concurrency = r.read_uint(kUsize); }},
      {"check_timeout", false, [](Reader& r, T& v) { v.check_timeout = r.read_uint(kU64); }},
      {"dark", false, [](Reader& r, T& v) { v.dark = r.read_bool(); }},
  }};
  read_record(r, s, "Settings", fields);
}

// The top-level record: only servers is marked true in the table; settings and next_id are marked
// false.
void read_store(Reader& r, Store& s) {
  using T = Store;
  static const std::array<FieldDesc<T>, 3> fields = {{
      {"servers", true,
       [](Reader& r, T& v) {
         v.servers.clear();
         r.read_seq([&] {
           Server srv;  // required fields are always read; the others keep these defaults when absent
           read_server(r, srv);
           v.servers.push_back(std::move(srv));
         });
       }},
      {"settings", false,
       [](Reader& r, T& v) {
         // Settings is reset to its defaults before its fields are read, so a settings object that
         // leaves some keys out keeps the defaults for those keys.
         v.settings = Settings{};
         read_settings(r, v.settings);
       }},
      {"next_id", false, [](Reader& r, T& v) { v.next_id = r.read_uint(kU64); }},
  }};
  read_record(r, s, "Store", fields);
}

#undef QJ_STR
#undef QJ_BOOL

}  // namespace

// Parses one whole Store from bytes that are already unsealed; store_from_file_bytes calls this
// and then repair_next_id on the result.
std::expected<Store, std::string> read_store_json(std::string_view bytes) {
  Reader r(bytes);
  try {
    Store s;
    // Overrides the Store default so a file without next_id reads as 0; on the load path
    // repair_next_id runs on the Store afterwards.
    s.next_id = 0;  // absent next_id reads as 0
    read_store(r, s);
    // After the top-level object the Reader is told to finish; anything it throws there is caught
    // and reported like any other read error.
    r.end();
    return s;
  } catch (const ReadError& e) {
    // Errors from any nesting depth reach this one catch; load_store's path adds "Kayıt dosyası
    // bozuk:" in front of this message.
    return std::unexpected(message_of(e));
  }
}

// Reads a standalone DeployForm text such as write_deploy_form_json produces, with the same table
// as the nested last_form.
std::expected<DeployForm, std::string> read_deploy_form_json(std::string_view text) {
  Reader r(text);
  try {
    DeployForm f;
    read_deploy_form(r, f);
    r.end();
    return f;
  } catch (const ReadError& e) {
    return std::unexpected(message_of(e));
  }
}

}  // namespace qj
