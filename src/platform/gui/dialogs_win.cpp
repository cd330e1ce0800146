/*
 * Shows the Windows save and open dialogs and an error message box, converting between the
 * program's UTF-8 strings and the wide API. Both file dialogs use a zeroed 32768-character buffer
 * that the dialog writes the chosen path into, and chosen converts the text up to its first null
 * back to UTF-8. The active window owns the dialogs. OFN_NOCHANGEDIR keeps them from changing the
 * process's working directory.
 */
#include <windows.h>
#include <commdlg.h>

#include <vector>

#include "platform/files.hpp"
#include "platform/gui/dialogs.hpp"

namespace qj::platform {

namespace {

// Long enough for any path Windows accepts through the wide calls.
constexpr DWORD kPathChars = 32768;

// The program's own window, so that the dialog is modal to it.
HWND owner_window() { return GetActiveWindow(); }

std::optional<std::string> chosen(const std::vector<wchar_t>& buffer) {
  return from_wide(std::wstring_view(buffer.data()));
}

}  // namespace

std::optional<std::string> save_file_dialog(const std::string& suggested, bool text_filter) {
  std::vector<wchar_t> buffer(kPathChars, L'\0');
  const std::wstring name = to_wide(suggested);
  // A suggested name too long for the buffer is dropped and the dialog opens with an empty name;
  // the size check also keeps a terminating null in the buffer.
  if (name.size() < kPathChars) std::copy(name.begin(), name.end(), buffer.begin());
  // Each filter is a display name followed by its pattern, each ending in a null; the literal's
  // own null adds the second null that ends the list.
  static const wchar_t kFilter[] = L"Metin dosyası\0*.txt\0";
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner_window();
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = kPathChars;
  if (text_filter) {
    ofn.lpstrFilter = kFilter;
    ofn.nFilterIndex = 1;
    // lpstrDefExt adds .txt when the typed name has no extension.
    ofn.lpstrDefExt = L"txt";
  }
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
  // A cancelled dialog and a failed one both give none.
  if (!GetSaveFileNameW(&ofn)) return std::nullopt;
  return chosen(buffer);
}

std::optional<std::string> open_file_dialog() {
  std::vector<wchar_t> buffer(kPathChars, L'\0');
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner_window();
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = kPathChars;
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
  if (!GetOpenFileNameW(&ofn)) return std::nullopt;
  return chosen(buffer);
}

bool show_error_box(const std::string& title, const std::string& text) {
  // MessageBoxW returns 0 only when the box could not be shown.
  return MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(),
                     MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL) != 0;
}

bool failures_need_error_box() { return true; }

}  // namespace qj::platform
