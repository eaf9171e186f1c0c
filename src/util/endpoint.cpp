/*
 * Turns peer endpoints into text, port text into numbers, and a host and port into endpoints
 * within a time bound. A host and port that are both numeric are converted at construction, and
 * each later call gets that stored result. A name goes to a detached thread that writes its answer
 * into a shared lookup record, on which callers wait. The resolver's mutex guards which lookup is
 * current, and the record's own mutex guards its result. Where both are held, the resolver's is
 * taken first.
 */
#include "util/endpoint.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

namespace logcollector::util {

using asio::ip::tcp;

std::string PeerAddressText(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text;
  if (address.is_v6()) {
    text = "[" + address.to_string() + "]";
  } else {
    text = address.to_string();
  }
  text += ':';
  text += std::to_string(peer.port());
  return text;
}

Outcome<std::uint16_t> ResolvePort(const std::string& text) {
  using Port = Outcome<std::uint16_t>;
  if (text.empty()) return {};
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so a long run of digits is refused before the value can
      // overflow. Leading zeros pass: "0080" gives 80.
      if (value > 65535) return Port::Failed(Failure("invalid port " + text));
    }
    return {static_cast<std::uint16_t>(value), {}};
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  std::error_code ec;
  auto results = resolver.resolve(tcp::v4(), "", text, tcp::resolver::passive, ec);
  if (ec || results.empty()) return Port::Failed(Failure("unknown port " + text));
  return {results.begin()->endpoint().port(), {}};
}

namespace {

Outcome<Endpoints> ResolveNow(const std::string& host, const std::string& port,
                              tcp::resolver::flags flags) {
  asio::io_context io;
  tcp::resolver resolver(io);
  std::error_code ec;
  auto results = resolver.resolve(host, port, flags, ec);
  if (ec) return Outcome<Endpoints>::Failed(Failure::FromCode("resolve " + host, ec));
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return {std::move(endpoints), {}};
}

}  // namespace

// One lookup by name, shared between the thread that runs it and whoever
// waits for it.
struct BoundedResolver::Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  // Set together with the result under the mutex; the result means nothing until this is true.
  bool done = false;
  Outcome<Endpoints> result;
};

BoundedResolver::BoundedResolver(std::string host, std::string port)
    : host_(std::move(host)),
      port_(std::move(port)),
      // Numbers need no name server: "192.0.2.7" or "::1" with a numeric
      // port is converted here, once, and never waited for.
      numeric_(
          ResolveNow(host_, port_, tcp::resolver::numeric_host | tcp::resolver::numeric_service)) {}

Outcome<Endpoints> BoundedResolver::Resolve(std::chrono::milliseconds bound) {
  // Needs no lock, since nothing writes this member after construction.
  if (numeric_) return numeric_;

  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard lock(mutex_);
    if (inFlight_) {
      // A late lookup that has finished since is not reused: its answer may
      // be old by now.
      const std::shared_ptr<Lookup> late = inFlight_;
      // The local pointer keeps the record alive past the reset below, so that this guard never
      // unlocks a destroyed mutex.
      std::lock_guard finished(late->mutex);
      if (late->done) inFlight_.reset();
    }
    if (!inFlight_) {
      auto fresh = std::make_shared<Lookup>();
      try {
        // The thread owns copies of the host and port and a share of the record, and does not
        // capture this object, so it may outlive the resolver.
        std::thread([fresh, host = host_, port = port_] {
          auto result = ResolveNow(host, port, tcp::resolver::flags());
          std::lock_guard done(fresh->mutex);
          fresh->result = std::move(result);
          fresh->done = true;
          fresh->finished.notify_all();
        }).detach();
      } catch (const std::exception& failure) {
        // The lookup in flight is still unset here, so the next call tries to start a thread
        // again.
        return Outcome<Endpoints>::Failed(
            Failure(std::string("resolve ") + host_ + ": " + failure.what()));
      }
      inFlight_ = std::move(fresh);
    }
    lookup = inFlight_;
  }

  std::unique_lock wait(lookup->mutex);
  // The predicate covers a lookup that finished before the wait began, as well as spurious
  // wake-ups.
  const bool done = lookup->finished.wait_for(wait, bound, [&] { return lookup->done; });
  if (!done) {
    return Outcome<Endpoints>::Failed(
        Failure::FromCode("resolve " + host_, std::make_error_code(std::errc::timed_out)));
  }
  // Copied, not moved, as other callers may be waiting for the same record.
  Outcome<Endpoints> result = lookup->result;
  // Released before the resolver's mutex is taken: the block above locks in the opposite order,
  // and holding both here could deadlock.
  wait.unlock();
  std::lock_guard lock(mutex_);
  // The next attempt asks the resolver again: names may change their
  // addresses, and a failed lookup may succeed later.
  if (inFlight_ == lookup) inFlight_.reset();
  return result;
}

}  // namespace logcollector::util
