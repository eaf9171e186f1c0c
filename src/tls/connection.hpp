#pragma once

// One TLS session over a non-blocking socket that its owner keeps open. The
// socket is read and written by OpenSSL directly, so that a session holds
// no buffers of its own and OpenSSL's are given back while it waits.

#include <cstddef>
#include <string>

struct ssl_st;

namespace logcollector::tls {

// What the session needs before it can go on.
enum class Want {
  Nothing,   // done (or, for a read, the bytes are in)
  Readable,  // wait until the socket is readable, then call again
  Writable,  // wait until the socket is writable, then call again
  Failed,    // the session is over; see FailureText, or an end of stream
};

struct ReadResult {
  std::size_t bytes = 0;
  Want want = Want::Nothing;
};

class Connection {
 public:
  explicit Connection(ssl_st* session) : session_(session) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Advances the handshake as far as the socket allows.
  Want Handshake();

  // Fills the buffer with whatever is decrypted or readable without
  // waiting, record after record, up to its size.
  ReadResult Read(char* buffer, std::size_t size);

  // Bytes already received and held by OpenSSL: a read returns them without
  // the socket becoming readable again.
  bool HasPending() const;

  // While the connection waits: OpenSSL's read and write buffers (about
  // 17 KiB each) go back unless they hold bytes. A read that found the
  // socket empty has just allocated the read buffer again.
  void ReleaseBuffers();

  // Why the last step failed: OpenSSL's reason, and the certificate check's
  // where that failed.
  std::string FailureText() const { return failure_; }
  // The last step failed because the peer ended the stream (with or without
  // a TLS close_notify), not because the session broke.
  bool EndedByPeer() const { return endedByPeer_; }

 private:
  Want Failed(int result, int error);

  ssl_st* session_;
  std::string failure_;
  bool endedByPeer_ = false;
};

}  // namespace logcollector::tls
