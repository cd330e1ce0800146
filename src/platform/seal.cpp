// What both platforms share: the fixed entropy and the data file's messages around the platform call.

#include "platform/seal.hpp"

namespace qj {

std::expected<std::string, std::string> dpapi_transform(std::string_view bytes, SealDirection direction) {
  return seal_transform(bytes, direction, kSealEntropy);
}

std::expected<std::string, std::string> seal_data(std::string_view bytes) {
  return dpapi_transform(bytes, SealDirection::Seal);
}

std::expected<std::string, std::string> unseal_data(std::string_view bytes) {
  auto r = dpapi_transform(bytes, SealDirection::Unseal);
  if (!r) return std::unexpected(std::string(unseal_failed_message()));
  return r;
}

}  // namespace qj
