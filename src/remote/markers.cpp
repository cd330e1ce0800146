#include "remote/markers.hpp"

#include "remote/server_shell.hpp"
#include "text/number.hpp"
#include "text/space.hpp"

namespace qj {
namespace {

// The value after the "QJ_..." prefix of a line that begins with it at column 0.
std::optional<std::string_view> after_prefix(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

uint64_t count_nonblank_lines(std::string_view text) {
  uint64_t n = 0;
  for_each_line(text, [&](std::string_view line) {
    if (!trim_unicode(line).empty()) ++n;
  });
  return n;
}

// First white-space-separated word of an already trimmed text.
std::string_view first_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    if (trim_unicode(rest).size() != rest.size()) break;  // a white-space character starts here
    ++i;
  }
  return text.substr(0, i);
}

}  // namespace

std::optional<std::string> marker_value(std::string_view text, std::string_view marker) {
  std::optional<std::string> found;
  std::string prefix = std::string(marker) + ":";
  for_each_line(text, [&](std::string_view line) {
    if (found) return;
    std::string_view t = trim_unicode(line);
    if (t.starts_with(prefix)) found = std::string(trim_unicode(t.substr(prefix.size())));
  });
  return found;
}

std::optional<InstallStatus> parse_status(std::string_view text) {
  if (text.find("QJ_STATUS_DONE") == std::string_view::npos) return std::nullopt;
  InstallStatus st;
  for_each_line(text, [&](std::string_view line) {
    if (auto rest = after_prefix(line, "QJ_INST:")) {
      auto parts = split_all(*rest, ':');
      if (parts.size() < 3) return;
      const bool ipv4 = parts[0].ends_with("-ipv4");
      for (const Installation& seen : st.installations) {
        if (seen.ipv4 == ipv4) return;  // a second set of the same kind does not exist
      }
      Installation inst;
      inst.dir = std::string(parts[0]);
      inst.running = parts[1] == "1";
      inst.count = parse_unsigned(trim_unicode(parts[2])).value_or(0);
      inst.ipv4 = ipv4;
      st.installations.push_back(std::move(inst));
    } else if (line == "QJ_HIDDEN") {
      st.hidden = true;
    } else if (auto rest = after_prefix(line, "QJ_META:")) {
      std::size_t colon = rest->find(':');
      if (colon == std::string_view::npos) return;
      std::string_view dir = rest->substr(0, colon);
      std::string_view pair = rest->substr(colon + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return;
      for (Installation& inst : st.installations) {
        if (inst.dir == dir) {
          inst.meta.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
          break;
        }
      }
    }
  });
  if (auto rot = marker_value(text, "QJ_ROT")) {
    auto v = parse_unsigned(*rot);
    if (v && *v <= UINT32_MAX) st.rotation = static_cast<uint32_t>(*v);
  }
  if (auto up = marker_value(text, "QJ_UP")) st.uptime = parse_unsigned(*up).value_or(0);
  st.load = marker_value(text, "QJ_LOAD").value_or("");
  st.mem = marker_value(text, "QJ_MEM").value_or("");
  return st;
}

const std::string_view hidden_installations_note =
    "Bu hesap kurulum klasörlerini göremiyor; kurulumları görmek için root ile bağlanın.";

std::optional<ProxyListBlock> parse_proxy_list(std::string_view text) {
  constexpr std::string_view kStart = "QJ_PX_START:";
  std::size_t start = text.find(kStart);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view after = text.substr(start + kStart.size());
  std::size_t nl = after.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view header = trim_unicode(after.substr(0, nl));
  std::string_view body = after.substr(nl + 1);
  std::size_t end = body.find("QJ_PX_END");
  if (end == std::string_view::npos) return std::nullopt;

  ProxyListBlock block;
  block.text = std::string(trim_unicode(body.substr(0, end)));
  std::string_view count_text = header;
  if (std::size_t colon = header.rfind(':'); colon != std::string_view::npos) {
    block.path = std::string(header.substr(0, colon));
    count_text = trim_unicode(header.substr(colon + 1));
  }
  auto n = parse_unsigned(count_text);
  block.count = n && *n != 0 ? *n : count_nonblank_lines(block.text);
  return block;
}

std::optional<uint64_t> parse_proxy_count(std::string_view text) {
  constexpr std::string_view kProxy = "Proxy:";
  std::optional<uint64_t> result;
  for_each_line(text, [&](std::string_view line) {
    if (line.find("Durum:") == std::string_view::npos) return;
    std::size_t at = line.find(kProxy);
    if (at == std::string_view::npos) return;
    std::string_view rest = line.substr(at + kProxy.size());
    rest = rest.substr(0, rest.find(kProxy));
    if (auto n = parse_unsigned(first_word(trim_unicode(rest)))) result = n;
  });
  return result;
}

std::string meta_value(const Installation& inst, std::string_view key) {
  for (const auto& [k, v] : inst.meta) {
    if (k == key) return v;
  }
  return {};
}

namespace {
const std::string* first_meta(const Installation& inst, std::string_view key) {
  for (const auto& [k, v] : inst.meta) {
    if (k == key) return &v;
  }
  return nullptr;
}
}  // namespace

bool meta_log_on(const Installation& inst) {
  const std::string* v = first_meta(inst, "LOG");
  return v && *v == "on";
}

bool meta_is_socks(const Installation& inst) {
  const std::string* v = first_meta(inst, "PTYPE");
  return v && *v == "socks";
}

std::string auth_label_from_meta(const Installation& inst) {
  const std::string* v = first_meta(inst, "AUTH");
  if (!v) return "—";
  if (*v == "proxy1") return "Rastgele kullanıcı/şifre";
  if (*v == "proxy2") return "Tek kullanıcı/şifre";
  if (*v == "proxy3") return "Şifresiz";
  if (*v == "proxy4") return "IP beyaz listesi";
  return "—";
}

std::vector<std::string> lib_miss_names(std::string_view text) {
  std::vector<std::string> names;
  for_each_line(text, [&](std::string_view line) {
    if (auto rest = after_prefix(line, "QJ_LIB_MISS:")) names.emplace_back(trim_unicode(*rest));
  });
  return names;
}

std::optional<std::string> strip_lib_miss_prefix(std::string_view line) {
  if (auto rest = after_prefix(line, "QJ_LIB_MISS:")) return std::string(*rest);
  return std::nullopt;
}

std::string_view install_dir(AddressKind kind) {
  return kind == AddressKind::Ipv4 ? "/root/3proxy-ipv4" : "/root/3proxy";
}

const std::string_view status_script = server_shell::status;

std::string log_state_command(AddressKind kind) { return shell_command(server_shell::log_state, {install_dir(kind)}); }

std::string list_command(AddressKind kind) { return shell_command(server_shell::list, {install_dir(kind)}); }

std::string list_after_action_command(AddressKind kind) {
  return shell_command(server_shell::list_after_action, {install_dir(kind)});
}

}  // namespace qj
