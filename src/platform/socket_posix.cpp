/*
 * POSIX socket helpers: dup() gives a second descriptor of the same connection, and a failure is
 * reported as errno's system message.
 */
#include "platform/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qj::platform {

std::expected<NativeSocket, std::string> duplicate_socket(NativeSocket socket) {
  int fd = ::dup(socket);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  return fd;
}

int peek_no_wait_flag() { return MSG_DONTWAIT; }

const char* null_device() { return "/dev/null"; }

}  // namespace qj::platform
