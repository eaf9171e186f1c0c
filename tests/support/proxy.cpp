/*
 * Relays TCP connections on loopback to a target port, holding back client messages that contain
 * chosen command names, and records how long each relayed client stayed connected. One thread
 * accepts; each relayed connection then gets two more, one per direction, and only the
 * client-to-server side parses messages and delays them. The threads share the stop flag, and the
 * mutex guards the lists of threads, sockets and connection records. Descriptors stay open until
 * the destructor has joined the threads.
 */
#include "proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Waits for the descriptor to be readable; false when the stop flag is set.
bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
  // Polling in 50 ms slices lets an idle thread notice the stop flag. A hangup also makes poll
  // return above 0, so the caller's next read reports the end.
  while (!stopping) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 50) > 0) return true;
  }
  return false;
}

bool ReadExactly(int fd, char* out, std::size_t size, const std::atomic<bool>& stopping) {
  while (size > 0) {
    if (!WaitReadable(fd, stopping)) return false;
    ssize_t got = ::read(fd, out, size);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and by default end the
    // whole test process.
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DelayingProxy::DelayingProxy(int target, std::map<std::string, std::chrono::milliseconds> delays)
    : target_(target), delays_(std::move(delays)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  // No port was set before bind, so the kernel picked a free one, which has to be read back.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  std::lock_guard lock(mutex_);
  threads_.emplace_back(&DelayingProxy::AcceptLoop, this);
}

DelayingProxy::~DelayingProxy() {
  stopping_ = true;
  std::vector<std::thread> threads;
  {
    // The list is swapped out so that joining happens without the mutex, which the accept loop and
    // ClientGone need in order to finish.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // The accept loop may add a connection's threads until it has ended.
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    std::lock_guard lock(mutex_);
    for (auto& thread : threads_) threads.push_back(std::move(thread));
    threads_.clear();
  }
  // Closing only after the joins keeps a descriptor number from being reused while a relay thread
  // still works with it.
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

std::optional<std::chrono::steady_clock::duration> DelayingProxy::ClientLifetime(
    std::size_t connection) {
  std::lock_guard lock(mutex_);
  // An empty result means either an unknown index or a client whose end has not been recorded.
  if (connection >= relayed_.size()) return std::nullopt;
  return relayed_[connection].lifetime;
}

std::size_t DelayingProxy::Connections() {
  std::lock_guard lock(mutex_);
  return relayed_.size();
}

bool DelayingProxy::Hold(std::chrono::milliseconds delay, int client) const {
  const auto end = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return false;
    // Only the client's end of the connection wakes the wait, not more of
    // its messages.
    pollfd watched{client, POLLRDHUP, 0};
    if (::poll(&watched, 1, 10) > 0) return false;
  }
  return true;
}

void DelayingProxy::ClientGone(std::size_t index) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  relayed_[index].lifetime = now - relayed_[index].opened;
}

void DelayingProxy::AcceptLoop() {
  while (WaitReadable(listener_, stopping_)) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const auto opened = std::chrono::steady_clock::now();
    int server = ConnectLoopback(target_);
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    // A connection that cannot reach the target gets no record, so it takes no index and
    // Connections() doesn't count it.
    if (server < 0) continue;
    sockets_.push_back(server);
    relayed_.push_back({opened, std::nullopt});
    threads_.emplace_back(&DelayingProxy::ClientToServer, this, client, server,
                          relayed_.size() - 1);
    threads_.emplace_back(&DelayingProxy::ServerToClient, this, server, client);
  }
}

void DelayingProxy::ClientToServer(int client, int server, std::size_t index) {
  // Whole wire messages: a 32-bit little-endian length that counts itself.
  // True when the relay ended with the client's side (or the proxy's stop).
  const auto relay = [&] {
    for (;;) {
      char header[4];
      if (!ReadExactly(client, header, sizeof header, stopping_)) return true;
      std::uint32_t length = 0;
      std::memcpy(&length, header, sizeof length);
      // The lower bound keeps length - 4 from wrapping around; a length of exactly 4 is a message
      // with no body.
      if (length < sizeof header || length > (48u << 20)) return false;
      std::string message(header, sizeof header);
      message.resize(length);
      if (!ReadExactly(client, message.data() + 4, length - 4, stopping_)) return true;
      for (const auto& [command, delay] : delays_) {
        // The terminating NUL makes "find" miss "findAndModify". The search covers the whole
        // message, and delays add up: two matching names of 100 ms and 200 ms hold it for about
        // 300 ms.
        if (message.find(command + '\0') != std::string::npos && !Hold(delay, client)) return true;
      }
      if (!WriteAll(server, message.data(), message.size())) return false;
    }
  };
  // A server failure or the proxy's own stop leaves the lifetime empty.
  if (relay() && !stopping_) ClientGone(index);
  ::shutdown(server, SHUT_WR);
}

void DelayingProxy::ServerToClient(int server, int client) {
  char buffer[65536];
  while (WaitReadable(server, stopping_)) {
    ssize_t got = ::read(server, buffer, sizeof buffer);
    if (got <= 0 || !WriteAll(client, buffer, static_cast<std::size_t>(got))) break;
  }
  ::shutdown(client, SHUT_WR);
}

}  // namespace testsupport
