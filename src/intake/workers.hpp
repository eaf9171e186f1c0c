#pragma once

// Work that may block (logging to a stuck receiver, a slow disk, the
// database's three seconds) runs on a bounded pool of workers while the
// connection's coroutine waits for it, so that the event loop's threads
// only ever wait for sockets and one slow sink holds up its own client only.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "intake/service_metrics.hpp"

namespace logcollector::intake {

// The text of what a connection's task or coroutine threw.
std::string EscapedText(std::exception_ptr escaped);
// Logs what escaped a connection's task like a receive failure.
void LogEscaped(std::exception_ptr escaped) noexcept;

// Runs a connection's task so that whatever it throws, allocation failure
// included, ends that connection only instead of the whole service. Returns
// whether the task ran to its end.
template <class Task>
bool RunGuarded(Task&& task) noexcept {
  try {
    task();
    return true;
  } catch (...) {
    LogEscaped(std::current_exception());
  }
  return false;
}

using BlockingWorkers = asio::thread_pool::executor_type;

// Runs work on one of the workers and resumes the calling coroutine on its
// own executor afterwards; false when work threw (and that was logged).
// Metrics, when given, measure the wait for the worker and its use.
template <class Work>
asio::awaitable<bool> RunBlocking(BlockingWorkers workers, Work& work,
                                  ReceiverMetrics* metrics = nullptr) {
  auto home = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [workers, home, &work, metrics](auto handler) {
        const auto queued =
            metrics ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        asio::post(workers, [home, &work, metrics, queued, busy = asio::make_work_guard(home),
                             handler = std::move(handler)]() mutable {
          if (metrics) {
            metrics->workerWait.Observe(std::chrono::steady_clock::now() - queued);
            metrics->workersBusy.Add();
          }
          const bool ran = RunGuarded(work);
          if (metrics) metrics->workersBusy.Subtract();
          asio::post(home,
                     [handler = std::move(handler), ran]() mutable { std::move(handler)(ran); });
        });
      },
      asio::use_awaitable);
}

}  // namespace logcollector::intake
