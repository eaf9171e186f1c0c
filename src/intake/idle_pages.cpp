#include "intake/idle_pages.hpp"

#include "intake/session.hpp"

namespace logcollector::intake {

void IdlePages::Hold(Session& session) {
  std::lock_guard lock(mutex_);
  session.idleSince_ = Clock::now();
  session.idleHeld_ = true;
  session.idlePrevious_ = newest_;
  session.idleNext_ = nullptr;
  if (newest_ != nullptr) {
    newest_->idleNext_ = &session;
  } else {
    oldest_ = &session;
  }
  newest_ = &session;
}

void IdlePages::Resume(Session& session) {
  std::lock_guard lock(mutex_);
  if (!session.idleHeld_) return;
  session.idleHeld_ = false;
  (session.idlePrevious_ != nullptr ? session.idlePrevious_->idleNext_ : oldest_) =
      session.idleNext_;
  (session.idleNext_ != nullptr ? session.idleNext_->idlePrevious_ : newest_) =
      session.idlePrevious_;
}

void IdlePages::Sweep(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  while (oldest_ != nullptr && now - oldest_->idleSince_ >= period_) {
    Session& session = *oldest_;
    oldest_ = session.idleNext_;
    (oldest_ != nullptr ? oldest_->idlePrevious_ : newest_) = nullptr;
    session.idleHeld_ = false;
    session.GiveBackPages();
  }
}

}  // namespace logcollector::intake
