#include "tls/policy.hpp"

#include <openssl/ssl.h>

#include "tls/openssl_errors.hpp"

namespace logcollector::tls {
namespace {

// For TLS 1.2: forward-secret AEAD suites only, as current recommendations
// for servers that must serve a wide range of clients give them. TLS 1.3's
// own suites are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// TLS 1.3's suites, AES-128 first: as strong as the others for this use and
// the cheapest to decrypt where the processor has AES instructions.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

std::string ApplyProtocolPolicy(SSL_CTX* context) {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    return "the lowest protocol version: " + TakeOpenSslErrors();
  }
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1) {
    return "the cipher list: " + TakeOpenSslErrors();
  }
  if (SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1) {
    return "the TLS 1.3 suites: " + TakeOpenSslErrors();
  }
  return {};
}

}  // namespace logcollector::tls
