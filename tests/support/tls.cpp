/*
 * Makes throwaway certificates by running the openssl command, then drives a blocking OpenSSL
 * client with them. TestPki's constructor writes the certificate authorities first, since later
 * signing reads their files, and IssueServerCertificate reuses those files to add more server
 * certificates. A TlsClient does its connecting and handshaking in the constructor and records a
 * failure as text instead of throwing. The other calls build on that outcome: Send, StaysOpen and
 * resumed answer false unless the handshake succeeded.
 */
#include "support/tls.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/service.hpp"

namespace testsupport {
namespace fs = std::filesystem;

namespace {

// Only the exit status counts, as the command's output is discarded. The string goes through the
// shell, so paths in it need Quoted.
bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A key and a certificate signing request for the subject.
bool Request(const fs::path& key, const fs::path& request, const std::string& subject) {
  // -nodes leaves the key without a passphrase, so nothing stops to ask for one. The subject goes
  // in unquoted and has to be a single shell word.
  return Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
             Quoted(key) + " -out " + Quoted(request) + " -subj " + subject);
}

bool SelfSigned(const fs::path& key, const fs::path& certificate, const std::string& subject) {
  return Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
             Quoted(key) + " -out " + Quoted(certificate) + " -days 2 -subj " + subject);
}

// The extensions argument is the path of a file, not the extension text. A negative number of days
// puts the end of validity in the past.
bool Sign(const fs::path& request, const fs::path& caCertificate, const fs::path& caKey,
          const fs::path& certificate, int days, const std::string& extensions = "") {
  std::string command = "openssl x509 -req -in " + Quoted(request) + " -CA " +
                        Quoted(caCertificate) + " -CAkey " + Quoted(caKey) +
                        " -CAcreateserial -days " + std::to_string(days) + " -out " +
                        Quoted(certificate);
  if (!extensions.empty()) command += " -extfile " + Quoted(extensions);
  return Run(command);
}

// Reading the queue also empties it, so a later failure does not report these errors again. It can
// be empty after a failure, for example when the peer just closes, hence the fallback word.
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "failed" : text;
}

}  // namespace

TestPki::TestPki(const fs::path& directory)
    : caCertificate(directory / "ca.pem"),
      caKey(directory / "ca.key"),
      serverCertificate(directory / "server.pem"),
      serverKey(directory / "server.key"),
      clientCertificate(directory / "client.pem"),
      clientKey(directory / "client.key"),
      expiredCertificate(directory / "expired.pem"),
      otherCaCertificate(directory / "other-ca.pem"),
      otherCaKey(directory / "other-ca.key"),
      strangerCertificate(directory / "stranger.pem"),
      strangerKey(directory / "stranger.key") {
  const fs::path serverExtensions = directory / "server.ext";
  // "IP:::1" is the prefix "IP:" followed by the address ::1.
  WriteFile(serverExtensions, "subjectAltName=IP:127.0.0.1,IP:::1\n");
  // The chain stops at the first command that fails, leaving made false. client.csr is signed
  // twice, so the valid and the expired certificate share one key and differ in their dates.
  made = SelfSigned(caKey, caCertificate, "/CN=test-ca") &&
         SelfSigned(otherCaKey, otherCaCertificate, "/CN=other-ca") &&
         Request(serverKey, directory / "server.csr", "/CN=127.0.0.1") &&
         Sign(directory / "server.csr", caCertificate, caKey, serverCertificate, 2,
              serverExtensions.string()) &&
         Request(clientKey, directory / "client.csr", "/CN=client") &&
         Sign(directory / "client.csr", caCertificate, caKey, clientCertificate, 2) &&
         Sign(directory / "client.csr", caCertificate, caKey, expiredCertificate, -1) &&
         Request(strangerKey, directory / "stranger.csr", "/CN=stranger") &&
         Sign(directory / "stranger.csr", otherCaCertificate, otherCaKey, strangerCertificate, 2);
}

// Needs the CA files from the constructor. The name becomes both the file stem and the unquoted
// subject, so it must suit a shell word.
bool TestPki::IssueServerCertificate(const std::string& name, const std::string& address,
                                     bool fromOtherCa) const {
  const fs::path directory = caCertificate.parent_path();
  const fs::path extensions = directory / (name + ".ext");
  WriteFile(extensions, "subjectAltName=IP:" + address + "\n");
  return Request(directory / (name + ".key"), directory / (name + ".csr"), "/CN=" + name) &&
         Sign(directory / (name + ".csr"), fromOtherCa ? otherCaCertificate : caCertificate,
              fromOtherCa ? otherCaKey : caKey, directory / (name + ".pem"), 2,
              extensions.string());
}

TlsClient::TlsClient(int port, const TlsClientOptions& options) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (options.maxVersion != 0) {
    // Old versions are off at the library's default security level.
    SSL_CTX_set_security_level(context_, 0);
    // Zero means the lowest version the library supports, so that maxVersion alone sets the range.
    SSL_CTX_set_min_proto_version(context_, 0);
    SSL_CTX_set_max_proto_version(context_, options.maxVersion);
  }
  if (!options.trusted.empty()) {
    SSL_CTX_load_verify_locations(context_, options.trusted.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  }
  // The certificate is loaded before the key because OpenSSL checks a key against the certificate
  // already there, so a mismatched pair fails here, before any connection.
  if (!options.certificate.empty() &&
      (SSL_CTX_use_certificate_file(context_, options.certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
       SSL_CTX_use_PrivateKey_file(context_, options.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
    failure_ = "client certificate: " + OpenSslErrors();
    return;
  }
  fd_ = ConnectWithRetry(port, options.host);
  if (fd_ < 0) {
    failure_ = "connect";
    return;
  }
  // Bounds each blocking read or write to ten seconds, so a silent server fails the handshake
  // instead of hanging the test.
  timeval bound{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  session_ = SSL_new(context_);
  SSL_set_fd(session_, fd_);
  // Has to come before SSL_connect, which puts the session in its first message. OpenSSL takes its
  // own reference, so the caller still owns the one it passed.
  if (options.offeredSession != nullptr) SSL_set_session(session_, options.offeredSession);
  const int cork = options.withHandshakeEnd.empty() ? 0 : 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  // MSG_MORE holds these bytes back until the first handshake message joins them.
  if (!options.beforeHandshake.empty()) {
    ::send(fd_, options.beforeHandshake.data(), options.beforeHandshake.size(),
           MSG_NOSIGNAL | MSG_MORE);
  }
  if (SSL_connect(session_) != 1) {
    failure_ = "handshake: " + OpenSslErrors();
  } else if (cork != 0) {
    // The client's last handshake message is still corked here. Send adds the bytes behind it, and
    // removing the cork lets both leave together.
    if (options.beforeHandshakeEndLeaves) options.beforeHandshakeEndLeaves();
    Send(options.withHandshakeEnd);
    const int uncork = 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
  }
}

// SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it. After Close it
// is -1 and is not closed twice.
TlsClient::~TlsClient() {
  if (session_ != nullptr) SSL_free(session_);
  if (fd_ >= 0) ::close(fd_);
  SSL_CTX_free(context_);
}

void FreeTlsSession::operator()(ssl_session_st* session) const { SSL_SESSION_free(session); }

// Takes a new reference, so the result may outlive this client. TLS 1.3 tickets arrive after the
// handshake, so what is returned depends on what has been read by then.
TlsSession TlsClient::Session() const {
  return TlsSession(session_ == nullptr ? nullptr : SSL_get1_session(session_));
}

bool TlsClient::resumed() const { return handshaken() && SSL_session_reused(session_) == 1; }

// Empty input succeeds without a write. A timeout or a lost connection gives false, possibly after
// part of the bytes has gone out.
bool TlsClient::Send(std::string_view bytes) {
  if (!handshaken()) return false;
  while (!bytes.empty()) {
    const int sent = SSL_write(session_, bytes.data(), static_cast<int>(bytes.size()));
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool TlsClient::StaysOpen(std::chrono::milliseconds wait) {
  if (!handshaken()) return false;
  pollfd readable{fd_, POLLIN, 0};
  // Zero from poll means the whole wait passed with nothing to read, so the server has not
  // objected.
  if (::poll(&readable, 1, static_cast<int>(wait.count())) == 0) return true;
  char byte;
  // The server never sends data: anything readable is its alert or its close.
  return SSL_read(session_, &byte, 1) > 0;
}

// Sends close_notify without waiting for the server's. The session is kept, so Session and resumed
// still answer, but nothing may be sent or awaited afterwards.
void TlsClient::Close() {
  if (session_ != nullptr && handshaken()) SSL_shutdown(session_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string TlsClient::LocalAddress() const { return LocalAddressOf(fd_); }

}  // namespace testsupport
