#pragma once

// OpenSSL's error queue as text, for the lines that say why a file, a key
// or a handshake was refused.

#include <openssl/err.h>

#include <string>

namespace logcollector::tls {

// The reasons on this thread's queue, oldest first, joined by "; "; the
// queue is left empty, so that a later step does not report them again.
inline std::string TakeOpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    text += reason != nullptr ? reason : "error " + std::to_string(code);
  }
  return text;
}

}  // namespace logcollector::tls
