#pragma once
// A name lookup that a time limit can abandon. getaddrinfo cannot be interrupted, and asio's resolver
// reports a cancel only once getaddrinfo has returned, so one resolver that never answers would hold a
// connection past its limit, and asio's one lookup thread per io_context would queue every other name
// behind it. Each lookup here runs on a short-lived thread of its own; the caller waits for its answer or
// for its own cancellation (the `||` of a deadline), whichever comes first, and an answer that comes too
// late is thrown away with the shared state.

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qj::platform {

// Every address of `host` for `port`, as getaddrinfo gives them (no filtering by the address families
// configured here). Await it on a strand or on an io_context run by one thread: the
// answer is announced on the awaiting coroutine's executor. A thread that cannot be started fails the
// lookup like any other lookup error.
asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, asio::error_code>> lookup(std::string host,
                                                                                              uint16_t port);

}  // namespace qj::platform
