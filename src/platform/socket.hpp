#pragma once
// The little of sockets that differs between the platforms, for the SSH session: a second handle of a
// connection (libssh closes the one it is given, asio closes its own), the flag of a receive that must
// not wait, and the null device that libssh's known-hosts files point at.

#include <cstdint>
#include <expected>
#include <string>

namespace qj::platform {

// A socket handle as asio and libssh hold it.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// A second handle of the same connection; the error is the system's message.
std::expected<NativeSocket, std::string> duplicate_socket(NativeSocket socket);

// MSG_DONTWAIT; 0 on Windows, where the overlapped peek waits for data whatever the socket's mode and
// never blocks a thread.
int peek_no_wait_flag();

// "/dev/null"; "NUL" on Windows.
const char* null_device();

}  // namespace qj::platform
