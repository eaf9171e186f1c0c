#include "intake/idle_pages.hpp"

namespace logcollector::intake {

void IdlePages::Hold(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  waiter.since_ = Clock::now();
  waiter.held_ = true;
  waiter.previous_ = newest_;
  waiter.next_ = nullptr;
  if (newest_ != nullptr) {
    newest_->next_ = &waiter;
  } else {
    oldest_ = &waiter;
  }
  newest_ = &waiter;
}

void IdlePages::Resume(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (!waiter.held_) return;
  waiter.held_ = false;
  (waiter.previous_ != nullptr ? waiter.previous_->next_ : oldest_) = waiter.next_;
  (waiter.next_ != nullptr ? waiter.next_->previous_ : newest_) = waiter.previous_;
}

void IdlePages::Sweep(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  while (oldest_ != nullptr && now - oldest_->since_ >= period_) {
    Waiter& waiter = *oldest_;
    oldest_ = waiter.next_;
    (oldest_ != nullptr ? oldest_->previous_ : newest_) = nullptr;
    waiter.held_ = false;
    waiter.GiveBackPages();
  }
}

}  // namespace logcollector::intake
