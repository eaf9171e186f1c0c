#pragma once

// A connection's socket, as the receiver's stages share it.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>

namespace logcollector::intake {

// Bound to the event loop itself: smaller than a socket that can take any
// executor, which every idle connection would pay for.
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

inline std::intptr_t NativeHandle(Socket& socket) {
  return static_cast<std::intptr_t>(socket.native_handle());
}

}  // namespace logcollector::intake
