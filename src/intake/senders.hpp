#pragma once

// What each sender may take: how many connections it holds open, and how
// fast its connections are read, all of them together. A sender is a
// client's address without its port (the client a balancer's PROXY header
// names, for a connection through one); an IPv4-mapped IPv6 address is its
// IPv4 address.
//
// A sender over its rate is not read until its budget has refilled: its
// bytes wait in the system's buffers and TCP slows that sender alone. Nothing
// is dropped, and the chunk stays what one read delivers; a held sender's
// chunks are just further apart.

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace logcollector::intake {

// The limits, all optional (0: none): MAX_CONNECTIONS,
// MAX_CONNECTIONS_PER_SENDER and SENDER_RATE_LIMIT.
struct SenderLimits {
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerSender = 0;
  std::uint64_t bytesPerSecond = 0;  // with a burst of one second's worth

  // Whether any limit is set: refusal lines are then limited too.
  bool Any() const {
    return maxConnections > 0 || maxConnectionsPerSender > 0 || bytesPerSecond > 0;
  }
  bool PerSender() const { return maxConnectionsPerSender > 0 || bytesPerSecond > 0; }
};

// The sender's address as the limits count it: without a port, and IPv4 for
// an IPv4-mapped IPv6 address.
asio::ip::address SenderOf(const asio::ip::address& address);

class Senders;

// One connection's place among its sender's, held from its admission to its
// end. An empty seat (no per-sender limit) limits nothing.
class SenderSeat {
 public:
  using Clock = std::chrono::steady_clock;

  SenderSeat() = default;
  ~SenderSeat();
  SenderSeat(SenderSeat&& other) noexcept;
  SenderSeat& operator=(SenderSeat&& other) noexcept;
  SenderSeat(const SenderSeat&) = delete;
  SenderSeat& operator=(const SenderSeat&) = delete;

  // Whether the sender's reads are rate-limited.
  bool Limited() const;
  // How long the connection waits before its next read: zero while the
  // sender's budget is not spent.
  Clock::duration Delay(Clock::time_point now) const;
  // Takes what a read delivered from the sender's budget, which may go into
  // debt: a read is never cut short.
  void Spend(std::size_t bytes, Clock::time_point now);

 private:
  friend class Senders;
  struct State;
  SenderSeat(Senders* table, std::shared_ptr<State> state)
      : table_(table), state_(std::move(state)) {}
  void Leave();

  Senders* table_ = nullptr;
  std::shared_ptr<State> state_;
};

class Senders {
 public:
  using Clock = SenderSeat::Clock;

  explicit Senders(const SenderLimits& limits) : limits_(limits) {}
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;

  // A seat for a new connection from the sender; none (the result says
  // false) when the sender already holds its most connections. Without
  // per-sender limits, every connection gets an empty seat. Whatever the
  // seat held before is given back.
  bool Enter(const asio::ip::address& sender, SenderSeat& seat);

  // Forgets the senders that hold no connection and whose budget has
  // refilled: such a sender holds no state. Runs every so often.
  void Sweep(Clock::time_point now);

  // How many senders are being held now (their budget spent).
  std::size_t Held(Clock::time_point now) const;
  // How many senders are known now: with a connection, or a budget to refill.
  std::size_t Known() const;

  const SenderLimits& limits() const { return limits_; }

 private:
  friend class SenderSeat;
  void Leave(const std::shared_ptr<SenderSeat::State>& state);

  const SenderLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<SenderSeat::State>> known_;
};

}  // namespace logcollector::intake
