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

class IdlePages {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection that may wait with its pages held: its place in the list
  // of waiting ones, which only the list reads and writes (under its lock),
  // and the way to give its pages back.
  class Waiter {
   public:
    // While it waits, from a sweep: its buffer's written pages go back to
    // the system.
    virtual void GiveBackPages() = 0;

   protected:
    Waiter() = default;
    ~Waiter() = default;

   private:
    friend class IdlePages;
    bool held_ = false;
    Waiter* previous_ = nullptr;
    Waiter* next_ = nullptr;
    Clock::time_point since_{};
  };

  explicit IdlePages(Clock::duration period) : period_(period) {}
  IdlePages(const IdlePages&) = delete;
  IdlePages& operator=(const IdlePages&) = delete;

  // The connection waits for its client now, its buffer's written pages
  // kept.
  void Hold(Waiter& waiter);
  // The connection reads again, or ends: its pages are its own again, and
  // no sweep touches them from now on.
  void Resume(Waiter& waiter);
  // Gives back the pages of every session that has waited for the whole
  // period by now. Runs on the event loop, every so often.
  void Sweep(Clock::time_point now);

 private:
  const Clock::duration period_;
  std::mutex mutex_;
  // Waiting connections, oldest first: a list through the connections
  // themselves, so that holding pages costs no allocation.
  Waiter* oldest_ = nullptr;
  Waiter* newest_ = nullptr;
};

}  // namespace logcollector::intake
