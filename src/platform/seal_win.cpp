// Sealing on Windows: the data-protection service (DPAPI), bound to the Windows user.

#include "platform/seal.hpp"

#include <windows.h>
#include <dpapi.h>

#include <cstring>

namespace qj {

std::string_view seal_failed_message() { return "Windows veri koruması (DPAPI) başarısız"; }

std::string_view seal_protection_hint() {
  return "Sunucu bilgileri Windows veri koruması (DPAPI) ile şifrelenir; yalnızca bu Windows kullanıcısı açabilir.";
}

std::string_view unseal_failed_message() {
  return "Kayıt dosyası bu Windows kullanıcısıyla açılamıyor (başka bir bilgisayardan/kullanıcıdan kopyalanmış "
         "olabilir).";
}

std::expected<std::string, std::string> seal_transform(std::string_view bytes, SealDirection direction,
                                                       std::string_view entropy) {
  // DATA_BLOB takes a non-const BYTE pointer, so the input view is cast; its length becomes a
  // DWORD.
  DATA_BLOB in{static_cast<DWORD>(bytes.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
  // The entropy must match between sealing and unsealing, or CryptUnprotectData fails.
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB out{0, nullptr};
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail rather than show any prompt.
  BOOL ok = direction == SealDirection::Seal
                ? CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                : CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  // Every failure gives the same fixed message; the system's error code is not passed on.
  if (!ok || out.pbData == nullptr) return std::unexpected(std::string(seal_failed_message()));
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system allocates the output buffer; it is released with LocalFree once copied into result.
  LocalFree(out.pbData);
  return result;
}

}  // namespace qj
