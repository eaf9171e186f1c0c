#pragma once

// Certificates and keys from PEM files, read the way the service reads every
// file an operator names: a regular file of bounded size, never a FIFO or a
// device that would hang the start.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/outcome.hpp"

namespace logcollector::tls {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// Every certificate in the file, in its order; a file without one fails.
// The failure names the setting and the file.
Outcome<std::vector<Certificate>> ReadCertificates(const std::string& setting,
                                                   const std::string& path);

// The first private key in the file. The file's text is wiped from memory
// once the key is parsed.
Outcome<PrivateKey> ReadPrivateKey(const std::string& setting, const std::string& path);

}  // namespace logcollector::tls
