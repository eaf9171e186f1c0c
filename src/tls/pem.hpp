#pragma once

// Certificates and keys from PEM files, read the way the service reads every
// file an operator names: a regular file of bounded size, never a FIFO or a
// device that would hang the start.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/outcome.hpp"
#include "base/owned.hpp"

namespace logcollector::tls {

using Certificate = Owned<X509, X509_free>;
using PrivateKey = Owned<EVP_PKEY, EVP_PKEY_free>;

// Every certificate in the file, in its order; a file without one fails.
// The failure names the setting and the file.
Outcome<std::vector<Certificate>> ReadCertificates(const std::string& setting,
                                                   const std::string& path);

// The first private key in the file. The file's text is wiped from memory
// once the key is parsed.
Outcome<PrivateKey> ReadPrivateKey(const std::string& setting, const std::string& path);

}  // namespace logcollector::tls
