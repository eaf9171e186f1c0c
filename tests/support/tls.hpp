#pragma once

// Test support for TLS: a small public-key infrastructure made with the
// openssl command, and a blocking TLS client over loopback.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace testsupport {

// A CA, a server certificate for 127.0.0.1 and ::1 signed by it, and client
// certificates: one from the CA, one expired, one from another CA.
struct TestPki {
  explicit TestPki(const std::filesystem::path& directory);
  bool made = false;  // every openssl command succeeded

  // A server certificate and key for the address, name.pem and name.key
  // beside the others, from the CA or from the other one.
  bool IssueServerCertificate(const std::string& name, const std::string& address,
                              bool fromOtherCa = false) const;

  std::filesystem::path caCertificate, caKey;
  std::filesystem::path serverCertificate, serverKey;
  std::filesystem::path clientCertificate, clientKey;
  std::filesystem::path expiredCertificate;  // the client key's, expired yesterday
  std::filesystem::path otherCaCertificate, otherCaKey;
  std::filesystem::path strangerCertificate, strangerKey;  // from the other CA
};

// A session that a client was given, to offer on a later connection.
struct FreeTlsSession {
  void operator()(ssl_session_st* session) const;
};
using TlsSession = std::unique_ptr<ssl_session_st, FreeTlsSession>;

struct TlsClientOptions {
  std::filesystem::path trusted;      // the CA the server must chain to; empty: no check
  std::filesystem::path certificate;  // the client's own, with its key
  std::filesystem::path key;
  int maxVersion = 0;  // e.g. TLS1_1_VERSION; 0: the library's newest
  // Sent right after the client's side of the handshake, in the same TCP
  // segment as its last handshake message (held back with TCP_CORK).
  std::string withHandshakeEnd;
  // With withHandshakeEnd: called once the client's side of the handshake
  // is done, before that segment leaves.
  std::function<void()> beforeHandshakeEndLeaves;
  std::string host = "127.0.0.1";
  // Sent in clear before the handshake, as a load balancer sends its
  // PROXY protocol header, in the same segment as the first handshake
  // message.
  std::string beforeHandshake;
  // Offered for resumption (not owned).
  ssl_session_st* offeredSession = nullptr;
};

class TlsClient {
 public:
  // Connects and completes the handshake, or fails with failure() set.
  TlsClient(int port, const TlsClientOptions& options);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool handshaken() const { return session_ != nullptr && failure_.empty(); }
  const std::string& failure() const { return failure_; }
  bool Send(std::string_view bytes);
  // Waits for the server's verdict on the client's certificate, which TLS 1.3
  // gives only after the client's handshake has ended: true while the
  // connection stays open, false once the server has closed it.
  bool StaysOpen(std::chrono::milliseconds wait);
  // Sends close_notify and closes.
  void Close();
  std::string LocalAddress() const;
  // The session as the server left it, to offer on another connection.
  TlsSession Session() const;
  // Whether the server took up the offered session instead of a full handshake.
  bool resumed() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* session_ = nullptr;
  std::string failure_;
};

}  // namespace testsupport
