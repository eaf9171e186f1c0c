#pragma once

// The receive buffers of connections that wait for their client keep their
// pages for a while. A stream whose client pauses between writes (bulk
// writers do, all the time) reads into pages that are still there, instead
// of faulting them in again, zeroed, after every pause; a connection that
// stays idle for the whole period gives them back, so that an idle
// connection still costs about 2 KiB.

#include <chrono>
#include <mutex>

namespace logcollector::intake {

class Session;

class IdlePages {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdlePages(Clock::duration period) : period_(period) {}
  IdlePages(const IdlePages&) = delete;
  IdlePages& operator=(const IdlePages&) = delete;

  // The session waits for its client now, its buffer's written pages kept.
  void Hold(Session& session);
  // The session reads again, or ends: its pages are its own again, and no
  // sweep touches them from now on.
  void Resume(Session& session);
  // Gives back the pages of every session that has waited for the whole
  // period by now. Runs on the event loop, every so often.
  void Sweep(Clock::time_point now);

 private:
  const Clock::duration period_;
  std::mutex mutex_;
  // Waiting sessions, oldest first: a list through the sessions themselves,
  // so that holding pages costs no allocation.
  Session* oldest_ = nullptr;
  Session* newest_ = nullptr;
};

}  // namespace logcollector::intake
