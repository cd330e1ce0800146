// Bodies of the two modal windows: the server dialog (add or edit) and the confirmation window. The frame
// opens them and carries out what the user chose.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>
#include <string>

#include "pages/pages.hpp"
#include "platform/files.hpp"
#include "platform/gui/dialogs.hpp"
#include "remote/markers.hpp"
#include "store/records.hpp"
#include "text/number.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

void row_label(const char* label) {
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  ImGui::TableNextColumn();
}

bool form_field(const char* label, const char* id, std::string& value, float width, const char* hint_text = nullptr,
                ImGuiInputTextFlags flags = 0) {
  row_label(label);
  ImGui::SetNextItemWidth(width);
  const bool changed =
      hint_text ? ImGui::InputTextWithHint(id, hint_text, &value, flags) : ImGui::InputText(id, &value, flags);
  observe_item(id);
  return changed;
}

void port_field(ServerForm& form) {
  row_label("SSH portu");
  // The field shows the stored port until the user edits it, then the text as typed; every text that
  // reads as a port is taken at once.
  std::string text = form.port_text ? *form.port_text : std::to_string(form.server.port);
  ImGui::SetNextItemWidth(90.0f);
  if (ImGui::InputText("##port", &text)) {
    if (auto port = parse_port_field(text)) form.server.port = *port;
    form.port_text = text;
  }
  observe_item("##port");
}

void auth_method_radios(Server& s) {
  row_label("Giriş yöntemi");
  if (radio_button("Şifre", s.method == AuthMethod::Password)) s.method = AuthMethod::Password;
  ImGui::SameLine();
  if (radio_button("SSH anahtarı", s.method == AuthMethod::Key)) s.method = AuthMethod::Key;
}

void private_key_editor(ServerForm& form, const OpenDialog& open_dialog) {
  row_label("Özel anahtar");
  Server& s = form.server;
  ImGui::InputTextMultiline("##anahtar", &s.key, ImVec2(340.0f, ImGui::GetTextLineHeight() * 4 + 8.0f));
  observe_item("##anahtar");
  if (s.key.empty()) {
    // ImGui's multi-line field has no hint text of its own: draw it over the empty field.
    const ImVec2 at(ImGui::GetItemRectMin().x + ImGui::GetStyle().FramePadding.x,
                    ImGui::GetItemRectMin().y + ImGui::GetStyle().FramePadding.y);
    ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_TextDisabled),
                                        "-----BEGIN OPENSSH PRIVATE KEY----- … (veya PuTTY .ppk)");
  }
  if (button("Dosyadan seç…")) {
    const std::optional<std::string> path = open_dialog ? open_dialog() : platform::open_file_dialog();
    if (path) {
      auto text = read_key_file(*path);
      if (text) s.key = std::move(*text);
      else form.error = text.error();
    }
  }
}

void password_field(ServerForm& form) {
  row_label("Şifre");
  ImGui::SetNextItemWidth(260.0f);
  ImGui::InputText("##sifre", &form.server.password, form.show_password ? 0 : ImGuiInputTextFlags_Password);
  observe_item("##sifre");
  ImGui::SameLine();
  checkbox("Göster", &form.show_password);
}

void server_form_grid(ServerForm& form, const OpenDialog& open_dialog) {
  Server& s = form.server;
  if (!ImGui::BeginTable("##sunucu-formu", 2, ImGuiTableFlags_SizingFixedFit)) return;
  form_field("Ad (isteğe bağlı)", "##ad", s.name, 340.0f, "ör. Almanya-1");
  form_field("Sunucu adresi", "##adres", s.host, 340.0f, "IP adresi veya alan adı");
  port_field(form);
  form_field("Kullanıcı", "##kullanici", s.user, 200.0f);
  auth_method_radios(s);
  if (s.method == AuthMethod::Key) {
    private_key_editor(form, open_dialog);
    form_field("Anahtar parolası", "##parola", s.passphrase, 260.0f, "yoksa boş bırakın", ImGuiInputTextFlags_Password);
  } else {
    password_field(form);
  }
  form_field("Not", "##not", s.note, 340.0f);
  ImGui::EndTable();
}

void host_key_row(Server& s) {
  space(4.0f);
  {
    FontScope font(FontFamily::Proportional, 12.5f);
    ImGui::AlignTextToFramePadding();
    coloured_text("Sunucu anahtarı: " + s.host_key, kHintColour, false);
  }
  ImGui::SameLine();
  if (button("Sıfırla")) s.host_key.clear();
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("Sunucuyu yeniden kurduysanız kayıtlı anahtarı silin; ilk bağlantıda yeniden öğrenilir.");
}

}  // namespace

DialogRequests server_dialog_body(ServerForm& form, const OpenDialog& open_dialog) {
  DialogRequests req;
  ImGui::Dummy(ImVec2(520.0f, 0.0f));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520.0f);
  bold_text(form.is_new ? "Sunucu ekle" : "Sunucuyu düzenle", 18.0f);
  space(8.0f);
  server_form_grid(form, open_dialog);
  if (!form.server.host_key.empty()) host_key_row(form.server);
  if (!form.error.empty()) coloured_text(form.error, kError);
  space(10.0f);
  if (primary_button("Kaydet ve bağlantıyı test et")) req.save = req.save_and_test = true;
  ImGui::SameLine();
  if (button("Kaydet")) req.save = true;
  ImGui::SameLine();
  if (button("Vazgeç")) req.close = true;
  ImGui::PopTextWrapPos();
  return req;
}

ConfirmOutcome confirm_dialog_body(const ConfirmTexts& texts) {
  ConfirmOutcome out;
  ImGui::Dummy(ImVec2(460.0f, 0.0f));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460.0f);
  bold_text(texts.title, 18.0f);
  space(6.0f);
  label(texts.text);
  space(12.0f);
  const bool yes = texts.dangerous ? danger_button(texts.button) : primary_button(texts.button);
  if (yes) out.confirmed = true;
  ImGui::SameLine();
  if (button("Vazgeç")) out.cancelled = true;
  ImGui::PopTextWrapPos();
  return out;
}

// ---- rules (read by the tests without a window) ----

std::optional<uint16_t> parse_port_field(std::string_view text) {
  auto n = parse_unsigned(trim_unicode(text));
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

std::expected<std::string, std::string> read_key_file(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("Anahtar dosyası okunamadı: {}", bytes.error().text));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(std::string("Anahtar dosyası okunamadı: stream did not contain valid UTF-8"));
  drop_utf8_bom(*bytes);
  return std::move(*bytes);
}

}  // namespace qj
