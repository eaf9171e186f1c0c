#include "tls/server_context.hpp"

#include <openssl/ssl.h>

#include <new>

#include "tls/openssl_errors.hpp"
#include "tls/pem.hpp"
#include "tls/policy.hpp"

namespace logcollector::tls {
namespace {

// OpenSSL reads ahead two records of the largest size at a time: one system
// call instead of two per record (its header, then its body), and no more,
// as it moves what is left in the buffer to its front before each record
// (with 64 KiB that cost more than the calls saved). Given back while a
// connection waits.
constexpr long kReadAheadBytes = 2 * SSL3_RT_MAX_PACKET_SIZE;

// How deep a client's certificate chain may be below the trusted CA.
constexpr int kVerifyDepth = 5;

using Loaded = Outcome<std::shared_ptr<ServerContext>>;

Loaded Refused(const std::string& what) {
  return Loaded::Failed(Failure(what + ": " + TakeOpenSslErrors()));
}

}  // namespace

Loaded ServerContext::Load(const ServerFiles& files) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return Refused("cannot create a TLS context");
  std::shared_ptr<ServerContext> owner(new ServerContext(context));

  if (std::string refused = ApplyProtocolPolicy(context); !refused.empty()) {
    return Loaded::Failed(Failure("cannot set up TLS: " + refused));
  }
  // The server's order of suites wins; a client that closes without a
  // close_notify has still sent what was read.
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A waiting connection holds no read or write buffers.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, kReadAheadBytes);
  // No resumption at all: a collector's clients reconnect rarely, every
  // cached session would be memory held for nobody, and a resumed session
  // would skip the check of a client certificate against the CA file in
  // force now. So no session cache, no TLS 1.3 tickets and no TLS 1.2
  // tickets (SSL_OP_NO_TICKET: the ticket count concerns TLS 1.3 only). A
  // client that offers a session gets a full handshake; the context is set
  // all the same, since OpenSSL fails a handshake that finds a session
  // without one while client certificates are asked for.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  static constexpr unsigned char kSessionContext[] = "logcollector";
  if (SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1) != 1) {
    return Refused("the session context");
  }

  auto [chain, chainError] = ReadCertificates("TLS_CERT_FILE", files.certificateChain);
  if (chainError) return Loaded::Failed(chainError);
  if (SSL_CTX_use_certificate(context, chain.front().get()) != 1) {
    return Refused("TLS_CERT_FILE \"" + files.certificateChain + "\"");
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // add1: the context takes its own reference.
    if (SSL_CTX_add1_chain_cert(context, chain[i].get()) != 1) {
      return Refused("TLS_CERT_FILE \"" + files.certificateChain + "\"");
    }
  }
  auto [key, keyError] = ReadPrivateKey("TLS_KEY_FILE", files.privateKey);
  if (keyError) return Loaded::Failed(keyError);
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    return Loaded::Failed(Failure("TLS_KEY_FILE \"" + files.privateKey +
                                  "\": the key does not match the certificate of TLS_CERT_FILE"));
  }
  if (!files.clientCa.empty()) {
    auto [authorities, caError] = ReadCertificates("TLS_CLIENT_CA_FILE", files.clientCa);
    if (caError) return Loaded::Failed(caError);
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    for (const Certificate& authority : authorities) {
      // The store and the list of names offered to clients take their own
      // references.
      if (X509_STORE_add_cert(trusted, authority.get()) != 1 ||
          SSL_CTX_add_client_CA(context, authority.get()) != 1) {
        return Refused("TLS_CLIENT_CA_FILE \"" + files.clientCa + "\"");
      }
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(context, kVerifyDepth);
  }
  return {std::move(owner), {}};
}

ServerContext::~ServerContext() { SSL_CTX_free(context_); }

std::unique_ptr<Connection> ServerContext::Accept(std::intptr_t socket) const {
  SSL* session = SSL_new(context_);
  if (session == nullptr) return nullptr;
  std::unique_ptr<Connection> connection(new (std::nothrow) Connection(session));
  if (!connection) {
    SSL_free(session);
    return nullptr;
  }
  if (SSL_set_fd(session, static_cast<int>(socket)) != 1) return nullptr;
  SSL_set_accept_state(session);
  return connection;
}

}  // namespace logcollector::tls
