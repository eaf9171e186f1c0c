/*
 * Drives one OpenSSL session step by step and turns each result into what the caller must wait
 * for. Handshake and Read hand unsuccessful results to Failed, which either asks for a readable or
 * writable socket or records the failure text and whether the peer ended the stream.
 */
#include "tls/connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

#include "platform/platform.hpp"
#include "tls/openssl_errors.hpp"

namespace logcollector::tls {

Connection::~Connection() { SSL_free(session_); }

Want Connection::Handshake() {
  // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
  // could turn a plain wait into a failure.
  ERR_clear_error();
  const int result = SSL_do_handshake(session_);
  if (result == 1) return Want::Nothing;
  return Failed(result, SSL_get_error(session_, result));
}

ReadResult Connection::Read(char* buffer, std::size_t size) {
  ReadResult out;
  while (out.bytes < size) {
    ERR_clear_error();
    const std::size_t room = size - out.bytes;
    // SSL_read takes its length as an int; the loop fetches the rest of a larger buffer.
    const int asked = room > INT_MAX ? INT_MAX : static_cast<int>(room);
    const int result = SSL_read(session_, buffer + out.bytes, asked);
    if (result > 0) {
      out.bytes += static_cast<std::size_t>(result);
      continue;
    }
    const int error = SSL_get_error(session_, result);
    // The chunk is what was there; an end or a failure shows again at the
    // next read.
    if (out.bytes > 0) return out;
    out.want = Failed(result, error);
    return out;
  }
  // The buffer is full and `want` still Nothing, though OpenSSL may hold more: ask HasPending
  // before waiting on the socket.
  return out;
}

bool Connection::HasPending() const { return SSL_has_pending(session_) == 1; }

void Connection::ReleaseBuffers() { SSL_free_buffers(session_); }

Want Connection::Failed(int result, int error) {
  if (error == SSL_ERROR_WANT_READ) return Want::Readable;
  if (error == SSL_ERROR_WANT_WRITE) return Want::Writable;
  // Taken at once: a later call could change what the system reports.
  const std::error_code system = platform::LastSocketFailure();
  std::string reasons = TakeOpenSslErrors();
  // A zero result with no queued error is an end of stream without close_notify.
  if (error == SSL_ERROR_ZERO_RETURN ||
      (error == SSL_ERROR_SYSCALL && reasons.empty() && result == 0)) {
    endedByPeer_ = true;
    failure_ = "the peer ended the stream";
    return Want::Failed;
  }
  if (error == SSL_ERROR_SYSCALL && reasons.empty()) {
    failure_ = system.message();
    return Want::Failed;
  }
  failure_ = reasons.empty() ? "TLS failure" : std::move(reasons);
  if (const long verify = SSL_get_verify_result(session_); verify != X509_V_OK) {
    failure_ += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  return Want::Failed;
}

}  // namespace logcollector::tls
