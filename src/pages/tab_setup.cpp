// "Kurulum": the deployment form of the server's page (type, addresses found on the server, settings,
// authentication, advanced switches) and the start button. Every widget writes straight into the form.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <string>

#include "pages/tabs.hpp"
#include "pages/unicode.hpp"
#include "remote/spec.hpp"
#include "text/ip.hpp"
#include "text/space.hpp"
#include "ui/layout.hpp"
#include "ui/text.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

// Starts a row of a two-column table, writes the label in the first column aligned to the frame
// padding so it lines up with the widget beside it, and leaves the cursor in the second column,
// where the caller's next widget lands. It must be called between a BeginTable that returned true
// and its EndTable.
void grid_label(const char* text) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
  ImGui::TableNextColumn();
}

// The radio buttons write form.kind directly. The scan button is disabled while busy and only
// queues action::IpScan. setup_tab draws the card of found addresses only once view.scan holds a
// result.
void setup_type_section(DeployForm& form, bool busy, Pending& pending) {
  section_heading("Kurulum tipi");
  if (radio_button("IPv6 Proxy", form.kind == AddressKind::Ipv6)) form.kind = AddressKind::Ipv6;
  ImGui::SameLine();
  hint_inline("tek IPv4 üzerinden binlerce farklı IPv6 çıkışlı proxy");
  if (radio_button("IPv4 Proxy", form.kind == AddressKind::Ipv4)) form.kind = AddressKind::Ipv4;
  ImGui::SameLine();
  hint_inline("sunucudaki her IPv4 adresi için bir proxy");
  space(4.0f);
  if (button("Sunucudaki IP'leri bul", !busy)) pending.push_back(action::IpScan{});
  ImGui::SameLine();
  hint_inline("Adresleri sunucudan okuyup alanları doldurmanıza yardım eder (salt okunur).");
}

std::string address_list(const std::vector<ScanAddress>& list, std::size_t limit, bool mark_private) {
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}/{}", list[i].address, list[i].prefix_len);
    if (mark_private && !list[i].is_public) out += " (özel)";
  }
  return out;
}

// The IPv4 list is shown whole (limit SIZE_MAX), and only four IPv6 entries are shown. The early
// return skips EndTable, as ImGui requires when BeginTable fails.
void server_ip_grid(const ScanResult& scan) {
  if (!ImGui::BeginTable("##ip-tablosu", 2, ImGuiTableFlags_SizingStretchProp)) return;
  ImGui::TableSetupColumn("a", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn("b", ImGuiTableColumnFlags_WidthStretch);
  grid_label("IPv4 (ağ kartı)");
  label(scan.ipv4_addresses.empty() ? std::string("yok") : address_list(scan.ipv4_addresses, SIZE_MAX, true));
  grid_label("Dışarıdan görünen IPv4");
  label(scan.connected_ipv4 ? *scan.connected_ipv4 : std::string("—"));
  grid_label("IPv6 (global)");
  if (scan.ipv6_addresses.empty()) label("yok");
  else
    label(address_list(scan.ipv6_addresses, 4, false) + (scan.ipv6_addresses.size() >= 5 ? " …" : ""));
  grid_label("IPv6 internet çıkışı");
  // Without any IPv6 address, reachability is not judged and the row is muted; otherwise
  // ipv6_reachable picks green or red.
  if (scan.ipv6_addresses.empty()) coloured_text("IPv6 adresi yok", kCancelledColour);
  else if (scan.ipv6_reachable) coloured_text("var", kSuccess);
  else coloured_text("yok (ağ geçidi/rota eksik olabilir)", kError);
  ImGui::EndTable();
}

// The IPv6 button needs both the address and the subnet suggestion. Each button's width is handed
// to row.next before the button is drawn. A click also switches form.kind, so the settings card
// shows the fields just filled.
void ip_suggestion_buttons(const ScanResult& scan, DeployForm& form) {
  FlowRow row;
  if (scan.ipv6_suggestion && scan.subnet_suggestion) {
    const std::string text = fmt::format("IPv6 önerisini kullan ({}/{})", *scan.ipv6_suggestion, *scan.subnet_suggestion);
    row.next(button_width(text));
    if (button(text)) {
      form.kind = AddressKind::Ipv6;
      form.prefix = *scan.ipv6_suggestion;
      form.subnet = *scan.subnet_suggestion;
    }
  }
  // An empty ipv4_suggestion means there is no suggestion, and the button is not drawn.
  if (!scan.ipv4_suggestion.empty()) {
    const std::string text = fmt::format("IPv4 önerisini kullan ({})", scan.ipv4_suggestion);
    row.next(button_width(text));
    if (button(text)) {
      form.kind = AddressKind::Ipv4;
      form.ipv4 = scan.ipv4_suggestion;
    }
  }
}

// The preview runs normalize_prefix on every frame, with the current form.subnet. Choosing another
// subnet therefore changes the shown prefix, or the error, at once.
void prefix_field(DeployForm& form) {
  text_field("##prefix", form.prefix, 380.0f, "2001:19f0:ac01:1234 veya sunucudaki tam adres");
  hint("Sunucunuzdaki 2… veya 3… ile başlayan IPv6 adresini yapıştırabilirsiniz. fe80 ile başlayanlar kullanılamaz.");
  // A blank field (after Unicode trimming) shows no preview and no error.
  if (trim_unicode(form.prefix).empty()) return;
  FontScope font(FontFamily::Proportional, 12.5f);
  auto normalised = normalize_prefix(form.prefix, form.subnet);
  if (normalised) coloured_text(fmt::format("Kullanılacak prefix: {}/{}", *normalised, form.subnet), kSuccess);
  else coloured_text(normalised.error(), kError);
}

// The subnet is kept as the number's text: a click stores "48", not "/48", and the button whose
// text equals form.subnet is drawn selected.
void subnet_choices(DeployForm& form) {
  const char* labels[] = {"/64", "/48", "/36", "/32"};
  const char* values[] = {"64", "48", "36", "32"};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) ImGui::SameLine();
    if (radio_button(labels[i], form.subnet == values[i])) form.subnet = values[i];
  }
}

// The range is only a hint. Whatever is typed goes into form.count as text, and nothing here
// checks it.
void count_field(DeployForm& form) {
  text_field("##adet", form.count, 100.0f);
  ImGui::SameLine();
  hint_inline("1 – 100.000");
}

void ipv4_list_field(DeployForm& form) {
  text_field("##ipv4", form.ipv4, 380.0f, "1.2.3.4, 1.2.3.5");
  hint("Virgülle ayırın. Boş bırakırsanız sunucunun ana IP adresi kullanılır.");
}

void start_port_field(DeployForm& form) {
  text_field("##port", form.port, 100.0f);
  ImGui::SameLine();
  hint_inline("1025 – 65000");
}

void protocol_radios(ProxyProtocol& protocol) {
  if (radio_button("HTTP", protocol == ProxyProtocol::Http)) protocol = ProxyProtocol::Http;
  ImGui::SameLine();
  if (radio_button("SOCKS5", protocol == ProxyProtocol::Socks5)) protocol = ProxyProtocol::Socks5;
}

// The minutes field is drawn only while rotation is on. Turning it off leaves rotation_min in the
// form unchanged.
void rotation_field(DeployForm& form) {
  checkbox("Otomatik değiştir", &form.rotation);
  if (!form.rotation) return;
  ImGui::SameLine();
  text_field("##rotasyon", form.rotation_min, 50.0f);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("dakikada bir (1-60)");
}

// v6 is read once, so the whole grid follows one kind within a frame. The fields of the kind not
// shown keep their values in the form. Rotation is offered only for IPv6.
void deploy_settings_section(DeployForm& form) {
  section_heading("Ayarlar");
  if (!ImGui::BeginTable("##kurulum-ayarlari", 2, ImGuiTableFlags_SizingStretchProp)) return;
  ImGui::TableSetupColumn("a", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn("b", ImGuiTableColumnFlags_WidthStretch);
  const bool v6 = form.kind == AddressKind::Ipv6;
  if (v6) {
    grid_label("IPv6 prefix");
    prefix_field(form);
    grid_label("Subnet");
    subnet_choices(form);
    grid_label("Proxy adedi");
    count_field(form);
  } else {
    grid_label("IPv4 adresleri");
    ipv4_list_field(form);
    grid_label("Başlangıç portu");
    start_port_field(form);
  }
  grid_label("Protokol");
  protocol_radios(form.protocol);
  grid_label("Kimlik doğrulama");
  // Passing &form.auth_ips turns on the whitelist option. "kurulum" keeps this editor's widget ids
  // apart from other editors'.
  auth_editor(form.auth, form.auth_user, form.auth_pass, &form.auth_ips, "kurulum");
  grid_label("Log kaydı");
  checkbox("Bağlantıları kaydet (Loglar sekmesinden görüntülenir)", &form.log);
  if (v6) {
    grid_label("IP rotasyonu");
    rotation_field(form);
  }
  ImGui::EndTable();
}

void advanced_section(DeployForm& form) {
  section_heading("Gelişmiş");
  checkbox("Kurulumdan önce sunucunun güvenlik duvarını kapat (önerilir; proxy portlarını engelleyebilir)",
           &form.disable_firewall);
  hint("Sunucuya paket kurulmaz, internetten bir şey indirilmez: 3proxy programın içinden SSH ile yüklenir.");
  checkbox("Kurulumdan sonra proxy çıkış testi yap", &form.selftest);
}

struct AuthOption {
  ProxyAuth value;
  const char* label;
  const char* description;
};

// The order here is the order the radio buttons are drawn in.
constexpr AuthOption kAuthOptions[] = {
    {ProxyAuth::Random, "Rastgele kullanıcı/şifre", "Her proxy için farklı kullanıcı adı ve şifre üretilir"},
    {ProxyAuth::Manual, "Tek kullanıcı/şifre", "Tüm proxyler için belirlediğiniz kullanıcı adı ve şifre"},
    {ProxyAuth::None, "Şifresiz", "Açık erişim — önerilmez"},
    {ProxyAuth::Whitelist, "IP beyaz listesi", "Yalnızca izin verdiğiniz IP adresleri bağlanabilir"},
};

void auth_option_row(const AuthOption& option, ProxyAuth& value) {
  if (radio_button(option.label, value == option.value)) value = option.value;
  ImGui::SameLine();
  hint_inline(option.description);
}

// The button overwrites the password every time, but fills the user name only when it is empty
// (see generate_credentials).
void password_generator_row(std::string& user, std::string& pass) {
  text_field("##sifre", pass, 200.0f, "3-48 karakter");
  ImGui::SameLine();
  if (button("Rastgele üret")) {
    generate_credentials(user, pass);
  }
}

// The table id carries `salt`, so two credential grids on one screen do not share table state. The
// early return skips EndTable when BeginTable fails.
void credentials_grid(std::string& user, std::string& pass, const char* salt) {
  const std::string id = fmt::format("##kimlik-{}", salt);
  if (!ImGui::BeginTable(id.c_str(), 2, ImGuiTableFlags_SizingFixedFit)) return;
  grid_label("Kullanıcı adı");
  text_field("##kullanici", user, 200.0f, "2-32 karakter");
  grid_label("Şifre");
  password_generator_row(user, pass);
  ImGui::EndTable();
}

}  // namespace

// PushID(salt) and PopID bracket every widget of the editor, so identical labels in two editors
// stay distinct. Without `whitelist`, the whitelist radio is skipped. If `value` is already
// Whitelist, no option shows as selected and no field is drawn.
void auth_editor(ProxyAuth& value, std::string& user, std::string& pass, std::string* whitelist, const char* salt) {
  ImGui::PushID(salt);
  for (const AuthOption& option : kAuthOptions) {
    if (option.value == ProxyAuth::Whitelist && !whitelist) continue;
    auth_option_row(option, value);
  }
  if (value == ProxyAuth::Manual) credentials_grid(user, pass, salt);
  if (value == ProxyAuth::Whitelist && whitelist) {
    label("İzin verilen IP adresleri (virgülle ayırın, en fazla 50)");
    text_field("##beyaz-liste", *whitelist, 420.0f, "ör. 78.180.1.2, 88.1.2.3");
  }
  ImGui::PopID();
}

// Without a form, the card is read-only: the addresses and the NAT warning are shown, with no
// suggestion buttons.
void server_ips_section(const ScanResult& scan, DeployForm* form) {
  section_heading("Sunucudaki IP adresleri");
  server_ip_grid(scan);
  if (scan.behind_nat)
    coloured_text("Uyarı: Sunucu NAT arkasında görünüyor (dış IP ağ kartında yok). Proxyler dışarıdan erişilemeyebilir.",
                  kCancelledColour);
  if (!form) return;
  space(6.0f);
  ip_suggestion_buttons(scan, *form);
}

// validate_form runs only on a click. A failure stores its message in form_error. Success clears
// the message and queues action::Deploy, which carries nothing from the validated spec.
void deploy_button(bool busy, const DeployForm& form, std::string& form_error, Pending& pending) {
  if (primary_button("Kurulumu başlat", !busy)) {
    auto spec = validate_form(form);
    if (!spec) {
      form_error = spec.error();
    } else {
      form_error.clear();
      pending.push_back(action::Deploy{});
    }
  }
  ImGui::SameLine();
  // A wrap position of 0 wraps the hint at the window's right edge, so the long text does not run
  // past the card.
  ImGui::PushTextWrapPos(0.0f);
  hint_inline(busy ? "Bu sunucuda bir iş sürüyor…"
                   : "Kurulum genellikle 1 dakikadan kısa sürer (çok sayıda IPv6 proxy biraz daha uzun); ilerlemeyi "
                     "alttaki kayıt penceresinden izleyebilirsiniz.");
  ImGui::PopTextWrapPos();
}

void setup_tab(ServerView& view, bool busy, Pending& pending) {
  space(6.0f);
  card([&] { setup_type_section(view.form, busy, pending); });
  if (view.scan) {
    space(8.0f);
    card([&] { server_ips_section(*view.scan, &view.form); });
  }
  space(8.0f);
  card([&] { deploy_settings_section(view.form); });
  space(8.0f);
  card([&] { advanced_section(view.form); });
  space(10.0f);
  // The error is drawn above the button, so a message set by a click in deploy_button shows from
  // the next frame on.
  if (!view.form_error.empty()) coloured_text(view.form_error, kError);
  deploy_button(busy, view.form, view.form_error, pending);
}

// ---- rules (read by the tests without a window) ----

bool parses_as_ip(std::string_view text) { return is_ip_text(text); }

// The user name gets "nerko" plus a lower-cased random part only when it is empty, so a typed name
// survives. The password is always replaced.
void generate_credentials(std::string& user, std::string& pass) {
  if (user.empty()) user = "nerko" + lower_unicode(random_string(5));
  pass = random_string(12);
}

}  // namespace qj
