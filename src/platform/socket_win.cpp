#include "platform/socket.hpp"

#include <winsock2.h>

#include <system_error>

namespace qj::platform {

// Windows has no dup(): the second handle of the connection comes from the first one's protocol info.
std::expected<NativeSocket, std::string> duplicate_socket(NativeSocket socket) {
  WSAPROTOCOL_INFOW info{};
  SOCKET s = INVALID_SOCKET;
  if (WSADuplicateSocketW(static_cast<SOCKET>(socket), GetCurrentProcessId(), &info) == 0)
    s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return std::unexpected(std::error_code(WSAGetLastError(), std::system_category()).message());
  return static_cast<NativeSocket>(s);
}

int peek_no_wait_flag() { return 0; }

const char* null_device() { return "NUL"; }

}  // namespace qj::platform
