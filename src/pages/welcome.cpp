// The welcome page: the central panel while no server is selected, with the three steps of a start and
// the button that adds the first server.

#include <imgui.h>

#include <fmt/format.h>

#include <string>

#include "pages/pages.hpp"
#include "ui/widgets.hpp"

namespace qj {

namespace {

// A group centred in the space left, from its width in the previous frame (ImGui knows a group's width
// only after it is drawn).
template <class Fn>
void centred_group(const char* id, Fn&& draw) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID(id);
  const float width = storage->GetFloat(key, 0.0f);
  const float avail = ImGui::GetContentRegionAvail().x;
  if (width > 0 && width < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
  ImGui::BeginGroup();
  draw();
  ImGui::EndGroup();
  storage->SetFloat(key, ImGui::GetItemRectSize().x);
}

void welcome_heading() {
  bold_text("NERKO Rizur Azedaziz", 26.0f);
  space(4.0f);
  hint("Sunucunuza doğrudan bağlanır, IPv4 / IPv6 proxy kurar ve yönetir.");
  space(20.0f);
}

void onboarding_steps() {
  const char* titles[] = {"1 · Sunucu ekleyin", "2 · Kurulumu yapın", "3 · Proxyleri kullanın"};
  const char* texts[] = {
      "Sol üstteki \"+ Ekle\" ile sunucunuzun IP adresini, SSH portunu ve root şifresini (ya da SSH anahtarını) girin.",
      "Kurulum sekmesinde \"Sunucudaki IP'leri bul\" ile adresleri otomatik doldurun, ayarları seçip kurulumu başlatın.",
      "Proxyler sekmesinden listeyi kopyalayın ya da .txt olarak kaydedin, tek tıkla test edin; Yönetim sekmesinden "
      "değiştirin."};
  if (ImGui::BeginTable("##adimlar", 3, ImGuiTableFlags_SizingStretchSame)) {
    for (int i = 0; i < 3; ++i) {
      ImGui::TableNextColumn();
      card([&] { section(titles[i], texts[i]); });
    }
    ImGui::EndTable();
  }
}

// True when "+ İlk sunucumu ekle" was pressed.
bool onboarding_intro(std::string_view data_folder) {
  const bool add = primary_button("+ İlk sunucumu ekle");
  space(10.0f);
  hint("Desteklenen sistemler: Ubuntu 22.04 / 24.04, Debian 12 / 13 · x86_64 ve ARM64 (root erişimi gerekir; "
       "sunucuya paket kurulmaz)");
  hint(fmt::format("Bilgileriniz bu bilgisayarda şifreli saklanır: {}", data_folder));
  return add;
}

}  // namespace

bool welcome_page(std::string_view data_folder) {
  space(40.0f);
  centred_group("##hosgeldin", [] { welcome_heading(); });
  onboarding_steps();
  space(16.0f);
  bool add = false;
  centred_group("##ilk-sunucu", [&] { add = onboarding_intro(data_folder); });
  return add;
}

}  // namespace qj
