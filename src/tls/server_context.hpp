#pragma once

// The listener's TLS: one context, loaded at start and again on a reload,
// from which every accepted connection gets its own TLS session.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/outcome.hpp"
#include "tls/connection.hpp"

struct ssl_ctx_st;

namespace logcollector::tls {

struct ServerFiles {
  std::string certificateChain;  // PEM, the server's certificate first
  std::string privateKey;        // PEM
  std::string clientCa;          // PEM bundle; empty: no client certificate is asked for
};

class ServerContext {
 public:
  // TLS 1.2 and 1.3 only, forward-secret AEAD ciphers, no renegotiation, no
  // compression. Fails, naming the file and OpenSSL's reason, when a file
  // cannot be read or the key does not match the certificate.
  static Outcome<std::shared_ptr<ServerContext>> Load(const ServerFiles& files);

  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // A server session over the connected socket, which the caller keeps
  // open for the session's life; nullptr when out of memory.
  std::unique_ptr<Connection> Accept(std::intptr_t socket) const;

 private:
  explicit ServerContext(ssl_ctx_st* context) : context_(context) {}
  ssl_ctx_st* context_;
};

// The context that new connections are accepted with: the one loaded at
// start, until a reload replaces it. A session keeps the context it was
// made from for its whole life.
class CurrentServerContext {
 public:
  CurrentServerContext(ServerFiles files, std::shared_ptr<const ServerContext> loaded)
      : files_(std::move(files)), current_(std::move(loaded)) {}

  std::shared_ptr<const ServerContext> Get() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void Use(std::shared_ptr<const ServerContext> context) {
    std::lock_guard lock(mutex_);
    current_ = std::move(context);
  }
  const ServerFiles& files() const { return files_; }

 private:
  const ServerFiles files_;
  mutable std::mutex mutex_;  // guards current_
  std::shared_ptr<const ServerContext> current_;
};

}  // namespace logcollector::tls
