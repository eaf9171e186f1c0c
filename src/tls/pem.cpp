/*
 * Parses PEM text into owned OpenSSL objects. Both readers load the whole file through
 * util::ReadFile, lay a memory BIO over the text and let OpenSSL parse from there; failures carry
 * the setting, and the key's text is additionally wiped on every way out.
 */
#include "tls/pem.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "tls/openssl_errors.hpp"
#include "util/util.hpp"

namespace logcollector::tls {
namespace {

using Bio = Owned<BIO, BIO_free>;

Failure Named(const std::string& setting, const std::string& path, const std::string& why) {
  return Failure(setting + " \"" + path + "\": " + why);
}

// Wipes a secret's text when it goes out of scope.
struct WipedText {
  std::string text;
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimized away.
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

Outcome<std::vector<Certificate>> ReadCertificates(const std::string& setting,
                                                   const std::string& path) {
  using Result = Outcome<std::vector<Certificate>>;
  auto [text, unreadable] = util::ReadFile(path);
  if (unreadable) return Result::Failed(Failure(setting + ": " + unreadable.Text()));
  // The queue must start empty, since the error peeked at after the loop decides whether the file
  // was read to its end.
  ERR_clear_error();
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Result::Failed(Named(setting, path, TakeOpenSslErrors()));
  Result result;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    result.value.emplace_back(certificate);
  }
  // The loop ends at the end of the text (no more start lines) or at a
  // block that is not a certificate.
  const unsigned long last = ERR_peek_last_error();
  const bool atEnd =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (!atEnd) return Result::Failed(Named(setting, path, TakeOpenSslErrors()));
  ERR_clear_error();
  // Text without a single start line also ends the loop as `atEnd`; only the empty list tells it
  // apart.
  if (result.value.empty()) {
    return Result::Failed(Named(setting, path, "no PEM certificate in the file"));
  }
  return result;
}

Outcome<PrivateKey> ReadPrivateKey(const std::string& setting, const std::string& path) {
  using Result = Outcome<PrivateKey>;
  WipedText file;
  {
    auto [text, unreadable] = util::ReadFile(path);
    // Moved before the error is looked at, so that whatever a failed read returned is wiped too.
    file.text = std::move(text);
    if (unreadable) return Result::Failed(Failure(setting + ": " + unreadable.Text()));
  }
  ERR_clear_error();
  // The BIO reads `file.text` in place without copying it, so the text must stay unchanged while
  // the BIO lives; declared later, the BIO is destroyed first.
  Bio bio(BIO_new_mem_buf(file.text.data(), static_cast<int>(file.text.size())));
  if (!bio) return Result::Failed(Named(setting, path, TakeOpenSslErrors()));
  // No pass phrase: an encrypted key fails instead of prompting.
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) {
    std::string why = TakeOpenSslErrors();
    return Result::Failed(
        Named(setting, path, why.empty() ? "no PEM private key in the file" : why));
  }
  return {std::move(key), {}};
}

}  // namespace logcollector::tls
