#pragma once

// The log facade: every diagnostic message of the service goes through
// these calls, at INFO, WARN or ERROR. It depends on nothing of the service
// above its own outputs, so that every part can log.

#include <string>
#include <string_view>

#include "logger/registry.hpp"
#include "logger/text.hpp"
#include "platform/service.hpp"

namespace logcollector::logger {
namespace detail {

// Reused per thread so that building a message allocates nothing once the
// buffer has grown to its working size.
inline std::string& MessageBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

template <class... Args>
void DeliverValues(LogLevel level, const Args&... args) {
  if constexpr (sizeof...(Args) == 1 && (text::kIsText<Args> && ...)) {
    // A lone text is the message itself: no copy.
    Deliver(level, std::string_view(args...));
  } else {
    std::string& message = MessageBuffer();
    text::AppendValues(message, args...);
    Deliver(level, message);
  }
}

template <class... Args>
void DeliverTemplate(LogLevel level, std::string_view pattern, const Args&... args) {
  std::string& message = MessageBuffer();
  text::AppendTemplate(message, pattern, args...);
  Deliver(level, message);
}

}  // namespace detail

template <class... Args>
void Info(const Args&... args) {
  detail::DeliverValues(LogLevel::Info, args...);
}

// For what the operator should know of although nothing failed: a spool
// that holds chunks back, or is full.
template <class... Args>
void Warn(const Args&... args) {
  detail::DeliverValues(LogLevel::Warn, args...);
}

template <class... Args>
void Error(const Args&... args) {
  detail::DeliverValues(LogLevel::Error, args...);
}

// For an ERROR that concerns the service as a whole: a setting it cannot
// honour, a listener that dies, a database that stops answering. Also
// written to the system's event log when the process runs as a Windows
// service; per-chunk errors stay on the console only.
template <class... Args>
void ServiceError(const Args&... args) {
  std::string message;
  text::AppendValues(message, args...);
  Deliver(LogLevel::Error, message);
  const std::string_view inserts[] = {message};
  platform::ReportServiceEvent(platform::ServiceEvent::Error, inserts);
}

// The template's "%s" and "%d" are checked against the values when the
// program is built (text::Template).
template <class... Args>
void Infof(text::Template<std::type_identity_t<Args>...> pattern, const Args&... args) {
  detail::DeliverTemplate(LogLevel::Info, pattern.get(), args...);
}

template <class... Args>
void Errorf(text::Template<std::type_identity_t<Args>...> pattern, const Args&... args) {
  detail::DeliverTemplate(LogLevel::Error, pattern.get(), args...);
}

}  // namespace logcollector::logger
