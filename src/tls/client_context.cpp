/*
 * Builds a client-side TLS context in one pass: the CA certificates are read first, then the
 * context is created, given the shared protocol policy, filled with those certificates and told to
 * verify its peer. Each failing step returns at once with its reason, so a half-configured context
 * is never handed out.
 */
#include "tls/client_context.hpp"

#include <openssl/ssl.h>

#include "tls/openssl_errors.hpp"
#include "tls/pem.hpp"
#include "tls/policy.hpp"

namespace logcollector::tls {

Outcome<std::shared_ptr<asio::ssl::context>> LoadClientContext(const std::string& setting,
                                                               const std::string& caFile) {
  using Result = Outcome<std::shared_ptr<asio::ssl::context>>;
  auto [authorities, error] = ReadCertificates(setting, caFile);
  if (error) return Result::Failed(error);
  std::shared_ptr<asio::ssl::context> context;
  try {
    // Asio's constructor throws when OpenSSL refuses; the catch turns that into an Outcome like
    // the other failures.
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& failure) {
    return Result::Failed(Failure(setting + ": cannot create a TLS context: " + failure.what()));
  }
  SSL_CTX* native = context->native_handle();
  if (std::string refused = ApplyProtocolPolicy(native); !refused.empty()) {
    return Result::Failed(Failure(setting + ": cannot set up TLS: " + refused));
  }
  X509_STORE* trusted = SSL_CTX_get_cert_store(native);
  for (const Certificate& authority : authorities) {
    if (X509_STORE_add_cert(trusted, authority.get()) != 1) {
      return Result::Failed(Failure(setting + " \"" + caFile + "\": " + TakeOpenSslErrors()));
    }
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  return {std::move(context), {}};
}

}  // namespace logcollector::tls
