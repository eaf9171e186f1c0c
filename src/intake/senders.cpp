#include "intake/senders.hpp"

#include <algorithm>

namespace logcollector::intake {

asio::ip::address SenderOf(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) {
    // The scope names the interface a link-local client came in on, not
    // another sender.
    asio::ip::address_v6 plain = address.to_v6();
    plain.scope_id(0);
    return plain;
  }
  return address;
}

// A sender's connections and its budget: a token bucket of bytes that
// refills at the rate, up to one second's worth.
struct SenderSeat::State {
  State(std::string key, std::uint64_t rate, Clock::time_point now)
      : key(std::move(key)),
        rate(static_cast<double>(rate)),
        budget(static_cast<double>(rate)),
        refilled(now) {}

  // Brings the budget up to now; under the bucket's lock.
  void Refill(Clock::time_point now) {
    if (now <= refilled) return;
    const double seconds = std::chrono::duration<double>(now - refilled).count();
    budget = std::min(rate, budget + seconds * rate);
    refilled = now;
  }
  bool Full(Clock::time_point now) {
    std::lock_guard lock(bucket);
    Refill(now);
    return budget >= rate;
  }

  const std::string key;
  const double rate;            // bytes per second; 0: not limited
  std::size_t connections = 0;  // under the table's lock
  std::mutex bucket;            // the connections of one sender read on several workers
  double budget;                // bytes; below zero while in debt
  Clock::time_point refilled;
};

SenderSeat::~SenderSeat() { Leave(); }

SenderSeat::SenderSeat(SenderSeat&& other) noexcept
    : table_(other.table_), state_(std::move(other.state_)) {
  other.table_ = nullptr;
}

SenderSeat& SenderSeat::operator=(SenderSeat&& other) noexcept {
  if (this != &other) {
    Leave();
    table_ = other.table_;
    state_ = std::move(other.state_);
    other.table_ = nullptr;
  }
  return *this;
}

void SenderSeat::Leave() {
  if (table_ != nullptr && state_ != nullptr) table_->Leave(state_);
  table_ = nullptr;
  state_.reset();
}

bool SenderSeat::Limited() const { return state_ != nullptr && state_->rate > 0; }

SenderSeat::Clock::duration SenderSeat::Delay(Clock::time_point now) const {
  if (!Limited()) return Clock::duration::zero();
  std::lock_guard lock(state_->bucket);
  state_->Refill(now);
  if (state_->budget >= 0) return Clock::duration::zero();
  const std::chrono::duration<double> wait(-state_->budget / state_->rate);
  // Rounded up, so that the wait ends with the debt paid.
  return std::chrono::ceil<Clock::duration>(wait);
}

void SenderSeat::Spend(std::size_t bytes, Clock::time_point now) {
  if (!Limited()) return;
  std::lock_guard lock(state_->bucket);
  state_->Refill(now);
  state_->budget -= static_cast<double>(bytes);
}

bool Senders::Enter(const asio::ip::address& sender, SenderSeat& seat) {
  // A place the seat held is given back first, outside the table's lock.
  seat = SenderSeat();
  if (!limits_.PerSender()) return true;
  std::string key = SenderOf(sender).to_string();
  std::lock_guard lock(mutex_);
  auto [found, added] = known_.try_emplace(key);
  if (added) {
    found->second =
        std::make_shared<SenderSeat::State>(std::move(key), limits_.bytesPerSecond, Clock::now());
  }
  SenderSeat::State& state = *found->second;
  if (limits_.maxConnectionsPerSender > 0 && state.connections >= limits_.maxConnectionsPerSender) {
    return false;
  }
  ++state.connections;
  seat = SenderSeat(this, found->second);
  return true;
}

void Senders::Leave(const std::shared_ptr<SenderSeat::State>& state) {
  std::lock_guard lock(mutex_);
  if (--state->connections > 0) return;
  // A sender in debt is remembered until its budget has refilled: leaving
  // and coming back does not refill it sooner.
  if (state->rate > 0 && !state->Full(Clock::now())) return;
  known_.erase(state->key);
}

void Senders::Sweep(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(known_, [now](const auto& entry) {
    return entry.second->connections == 0 && entry.second->Full(now);
  });
}

std::size_t Senders::Held(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(known_.begin(), known_.end(), [now](auto& entry) {
    SenderSeat::State& state = *entry.second;
    if (state.rate <= 0) return false;
    std::lock_guard bucket(state.bucket);
    state.Refill(now);
    return state.budget < 0;
  }));
}

std::size_t Senders::Known() const {
  std::lock_guard lock(mutex_);
  return known_.size();
}

}  // namespace logcollector::intake
