// Which senders the service serves: the allow-list of sender networks, and
// settings it cannot honour, which stop it before it listens.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/proxy_protocol.hpp"
#include "support/service.hpp"
#include "support/tls.hpp"

namespace {

using namespace testsupport;

// The address is a client's address with its port, so the line names one connection. Tests wait
// for it and count it as a whole line, which also fixes the level and the reason.
std::string RefusalLine(const std::string& address) {
  return ErrorLine("refused connection from " + address + ": not an allowed sender");
}

// For each case a new service runs in its own directory, and the senders connect one after
// another. Two things must agree at the end: the log names the right outcome for each address, and
// the directory holds the served senders' lines alone.
TEST(AllowedSenders, OnlyListedNetworksAreServed) {
  struct Sender {
    std::string host;    // the service's address the client connects to
    std::string source;  // the client's own address
    bool served;
  };
  // One service start: the ALLOWED_SENDERS value written to the settings file, the clients that
  // try it in this order, and the environment the service gets on top of the file.
  struct Case {
    std::string allowed;
    std::vector<Sender> senders;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2",
       {{"127.0.0.1", "127.0.0.2", true},
        {"127.0.0.1", "127.0.0.3", false},
        {"::1", "::1", false}}},
      // IPv4 clients reach the dual-stack socket as ::ffff:a.b.c.d.
      {"127.0.0.2/31",
       {{"127.0.0.1", "127.0.0.2", true},
        {"127.0.0.1", "127.0.0.3", true},
        {"127.0.0.1", "127.0.0.4", false},
        {"127.0.0.1", "127.0.0.1", false}}},
      {"0.0.0.0/0", {{"127.0.0.1", "127.0.0.9", true}, {"::1", "::1", false}}},
      {"::1/128", {{"::1", "::1", true}, {"127.0.0.1", "127.0.0.1", false}}},
      {"10.0.0.0/8, ::1 ,127.0.0.0/8", {{"127.0.0.1", "127.0.0.5", true}, {"::1", "::1", true}}},
      // Named empty in the file, set by the environment.
      {"",
       {{"127.0.0.1", "127.0.0.2", true}, {"127.0.0.1", "127.0.0.3", false}},
       {{"ALLOWED_SENDERS", "127.0.0.2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ALLOWED_SENDERS=" + c.allowed);
    TempDir dir;
    const int port = FreePort();
    auto service = StartService(dir.path(), Settings(port) + "ALLOWED_SENDERS=" + c.allowed + "\n",
                                {.env = c.env});
    ASSERT_TRUE(Started(*service));
    std::string stored;
    for (const Sender& sender : c.senders) {
      Client client(port, sender.host, sender.source);
      ASSERT_TRUE(client.connected()) << sender.source;
      // Taken while the connection is open; the log lines awaited below are found by this address
      // and port.
      const std::string address = client.LocalAddress();
      const std::string line = "from " + sender.source + "\n";
      client.Send(line);
      client.Close();
      // Either branch waits for the service's last word on this client before the next one
      // connects. The served lines are therefore stored in the order of the list, and the plain
      // string comparison after the loop can hold.
      if (sender.served) {
        stored += line;
        EXPECT_TRUE(service->WaitForLog("connection is closed from client; " + address)) << address;
      } else {
        EXPECT_TRUE(service->WaitForLog(RefusalLine(address))) << address;
      }
    }
    EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), stored);
    const std::string log = service->Log();
    // A served client sends one short line, which is one chunk, so the newlines in what is stored
    // give the number of chunks. In the /31 case that is 2 for four clients; a third "received
    // length" would mean that a refused client's bytes had been read.
    EXPECT_EQ(CountOccurrences(log, "received length: "), CountOccurrences(stored, "\n")) << log;
    EXPECT_EQ(service->Stop(), 0);
  }
}

// Fifty refused connections are followed by one allowed client. The refusals must not use up the
// listener, be logged twice, or be mistaken for failures of accept.
TEST(AllowedSenders, ARefusalIsOneLineAndLeavesTheListenerServing) {
  TempDir dir;
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port) + "ALLOWED_SENDERS=127.0.0.2\n");
  ASSERT_TRUE(Started(*service));
  std::vector<std::string> refused;
  // The service resets each of them (it closes with bytes unread), and a
  // reset connection's port goes back to the system even while the test
  // holds it: a later client may get the same port, so each address is
  // counted as often as the clients had it.
  std::vector<std::unique_ptr<Client>> clients;
  // The clients stay in the vector, so no refused connection is closed from the test's side before
  // the log is checked.
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<Client>(port, "127.0.0.1", "127.0.0.3"));
    Client& client = *clients.back();
    ASSERT_TRUE(client.connected());
    refused.push_back(client.LocalAddress());
    client.Send("not stored\n");
  }
  // All 50 refusals must be in the log before the counts below are taken, since the service may
  // still be working through the connections when the loop ends.
  ASSERT_TRUE(service->WaitForLog("not an allowed sender", 10s, 50));
  std::string allowed;
  {
    Client client(port, "127.0.0.1", "127.0.0.2");
    allowed = client.LocalAddress();
    client.Send("stored\n");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; " + allowed));
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), "stored\n");
  const std::string log = service->Log();
  // How many of the refused clients had each address. For a port that was handed out twice the
  // count is 2, and two refusal lines are then right.
  std::map<std::string, int> times;
  for (const std::string& address : refused) ++times[address];
  for (const auto& [address, count] : times) {
    // The address occurs as often as its refusal line does, so no other line mentions it: neither
    // a received chunk nor a closed connection.
    EXPECT_EQ(CountOccurrences(log, address), count) << address << "\n" << log;
    EXPECT_EQ(CountOccurrences(log, RefusalLine(address)), count) << address;
  }
  EXPECT_EQ(CountOccurrences(log, "fail to accept"), 0) << log;
  EXPECT_EQ(service->Stop(), 0);
}

// A bad value must end the process with status 1 and one error line. No connection is tried; that
// "Debugger Start" is absent from the log is the sign that the service did not get as far as
// listening.
TEST(Settings, OneThatCannotBeHonouredStopsTheServiceBeforeItListens) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ALLOWED_SENDERS=10.0.0.0/33",
       "invalid setting ALLOWED_SENDERS: \"10.0.0.0/33\" is not an address prefix: the length is "
       "above 32; the service does not start"},
      {"ALLOWED_SENDERS=10.0.0.0/8,",
       "invalid setting ALLOWED_SENDERS: an empty entry in the list; the service does not start"},
      {"ALLOWED_SENDERS=collector.example.org",
       "invalid setting ALLOWED_SENDERS: \"collector.example.org\" is not an address prefix: not a "
       "numeric address; the service does not start"},
      {"PROXY_PROTOCOL_FROM=10.0.0.0/8,300.0.0.1",
       "invalid setting PROXY_PROTOCOL_FROM: \"300.0.0.1\" is not an address prefix: not a "
       "numeric address; the service does not start"},
      {"ALLOWED_SENDERS=192.168.1.10/24",
       "invalid setting ALLOWED_SENDERS: \"192.168.1.10/24\" is not an address prefix: bits are "
       "set beyond the length (write the network's first address); the service does not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    const int port = FreePort();
    WriteSettings(dir.path(), Settings(port) + c.line + "\n");
    Service service(dir.path());
    EXPECT_EQ(service.WaitExit(10s), 1);
    const std::string log = service.Log();
    EXPECT_EQ(CountOccurrences(log, ErrorLine(c.error)), 1) << log;
    EXPECT_EQ(CountOccurrences(log, "Debugger Start"), 0) << log;
  }
}

// One start tells the operator of every setting it cannot honour, and
// starts nothing first: not even the connection to the syslog receiver,
// which shares the listener's port.
TEST(Settings, EveryOneThatCannotBeHonouredIsSaidBeforeAnythingStarts) {
  const int port = FreePort();
  // Listens where the service would forward to: IP_ADDRESS below is this host, and the port is the
  // one in the settings. It has to listen before the service starts, or an early connection would
  // be refused and leave no trace.
  Listener receiver(port);
  ASSERT_TRUE(receiver.listening());
  // No server.key is made in the directory. The complaint expected is about the missing
  // TLS_CERT_FILE, so the pair is checked without the key file having to exist.
  const std::vector<std::string> errors = {
      "invalid setting ALLOWED_SENDERS: \"10.0.0.0/33\" is not an address prefix: the length is "
      "above 32; the service does not start",
      "invalid setting PROXY_PROTOCOL_FROM: \"300.0.0.1\" is not an address prefix: not a "
      "numeric address; the service does not start",
      "invalid setting TLS_KEY_FILE is set without TLS_CERT_FILE; the service does not start",
  };
  TempDir dir;
  WriteSettings(dir.path(), Settings(port) +
                                "IP_ADDRESS=127.0.0.1\nALLOWED_SENDERS=10.0.0.0/33\n"
                                "PROXY_PROTOCOL_FROM=300.0.0.1\nTLS_KEY_FILE=server.key\n");
  Service service(dir.path());
  EXPECT_EQ(service.WaitExit(10s), 1);
  const std::string log = service.Log();
  // All three errors must come from this single start; a service that gave up at the first bad
  // setting would log only one of them.
  for (const std::string& error : errors) {
    EXPECT_EQ(CountOccurrences(log, ErrorLine(error)), 1) << error << "\n" << log;
  }
  EXPECT_EQ(CountOccurrences(log, "LogType ["), 0) << log;
  // The kernel completes a connection and queues it before anyone accepts it, so one made at any
  // time before the service exited would still be waiting here. That is why no waiting time is
  // needed.
  const int forwarded = receiver.Accept(0ms);
  EXPECT_LT(forwarded, 0) << "the service connected to the syslog receiver";
  // The expectation above does not end the test, so an unexpected connection still has to be
  // closed.
  if (forwarded >= 0) ::close(forwarded);
}

}  // namespace

namespace {

// A CA and certificates made once for every TLS test of this program.
class TlsService : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the suite's first test, which spares each test the making of
  // keys and certificates. The directory comes first because the certificates are written into it.
  static void SetUpTestSuite() {
    pkiDir = new TempDir;
    pki = new TestPki(pkiDir->path());
  }
  // In reverse order: the certificates go before the directory that holds them.
  static void TearDownTestSuite() {
    delete pki;
    delete pkiDir;
  }
  // A fatal failure here keeps GoogleTest from running the test's body, so without certificates a
  // test fails with this message and not with a confusing handshake error.
  void SetUp() override { ASSERT_TRUE(pki->made) << "openssl could not make the certificates"; }

  // The settings of a TLS listener, with the client CA when it is given.
  static std::string TlsSettings(int port, const std::filesystem::path& clientCa = {}) {
    // Without a client CA the TLS_CLIENT_CA_FILE line is left out altogether, not written empty,
    // and the service then asks no client for a certificate.
    std::string settings = Settings(port) + "TLS_CERT_FILE=" + ServicePath(pki->serverCertificate) +
                           "\nTLS_KEY_FILE=" + ServicePath(pki->serverKey) + "\n";
    if (!clientCa.empty()) settings += "TLS_CLIENT_CA_FILE=" + ServicePath(clientCa) + "\n";
    return settings;
  }

  // Options for a client that trusts the CA of the service's certificate and shows no certificate
  // of its own.
  static TlsClientOptions Trusting() { return {.trusted = pki->caCertificate}; }

  // Shared by all tests of the suite, so a test must not change the files in place; the reload
  // test works on copies for this reason.
  static inline TempDir* pkiDir = nullptr;
  static inline TestPki* pki = nullptr;
  // GoogleTest makes a new fixture object for each test, so the directory and the port, unlike the
  // certificates, are not shared.
  TempDir dir;
  int port = FreePort();
};

// Ends before the reason, for the places where any reason will do. Tests that care about the
// reason spell out the rest of the line.
std::string HandshakeFailure(const std::string& address) {
  return ErrorStart("TLS handshake failed from " + address + ": ");
}

TEST_F(TlsService, ATlsClientIsServedAsAClearTextOneWasAndNoOtherIs) {
  auto service = StartService(dir.path(), TlsSettings(port));
  ASSERT_TRUE(Started(*service));

  // A pattern that repeats only every 251 bytes (0, 138, 25, ...). As 251 is odd, a block of a
  // power-of-two size that was lost, doubled or swapped would not line up with it. It also holds
  // zero bytes and newlines, so the data must pass as raw bytes.
  std::string payload(1000000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7919 % 251);
  std::string address;
  {
    TlsClient client(port, Trusting());
    ASSERT_TRUE(client.handshaken()) << client.failure();
    address = client.LocalAddress();
    ASSERT_TRUE(client.Send("hello over tls\n"));
    // Waiting here keeps the greeting a chunk of its own. Sent together with the payload, both
    // could be read at once, and the length of 15 checked below (14 characters and the newline)
    // would not appear.
    ASSERT_TRUE(service->WaitForLog(InfoLine("hello over tls\n")));
    ASSERT_TRUE(client.Send(payload));
    client.Close();
  }
  ASSERT_TRUE(service->WaitForLog(ErrorLine("connection is closed from client; " + address)));
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), "hello over tls\n" + payload);
  std::string log = service->Log();
  EXPECT_NE(log.find(InfoLine("received length: 15 from " + address + "\n")), std::string::npos)
      << log.substr(0, 2000);

  // Clear text, an old protocol version, and a client that never speaks:
  // one line each, nothing stored, and the listener goes on serving.
  Client plain(port);
  const std::string plainAddress = plain.LocalAddress();
  plain.Send("clear text\n");
  // Offers TLS 1.1 at most, so client and service find no common version; the reason is checked
  // further down.
  TlsClient old(port, {.trusted = pki->caCertificate, .maxVersion = TLS1_1_VERSION});
  EXPECT_FALSE(old.handshaken());
  const std::string oldAddress = old.LocalAddress();
  Client silent(port);
  const std::string silentAddress = silent.LocalAddress();
  ASSERT_TRUE(service->WaitForLog(HandshakeFailure(plainAddress)));
  ASSERT_TRUE(service->WaitForLog(HandshakeFailure(oldAddress)));
  {
    // The silent client is still connected and has not begun its handshake. That this one is
    // served shows that a pending handshake does not hold up the others.
    TlsClient another(port, Trusting());
    ASSERT_TRUE(another.Send("served meanwhile\n"));
  }
  ASSERT_TRUE(service->WaitForLog(InfoLine("served meanwhile\n")));
  // The silent client causes no event of its own, so only the service's 10 s limit can end it. The
  // 15 s leave room beyond that limit.
  ASSERT_TRUE(service->WaitForLog(
      ErrorLine("TLS handshake failed from " + silentAddress + ": no handshake within 10 s"), 15s));

  log = service->Log();
  // On failure only the log's last 3000 characters are printed, because the service also logs the
  // chunks and the payload is a million bytes. The size test keeps the subtraction from wrapping
  // around on a short log.
  EXPECT_NE(
      log.find(ErrorStart("TLS handshake failed from " + oldAddress + ": unsupported protocol")),
      std::string::npos)
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  // Once per address means that the handshake failure is the only line: no "connection is closed"
  // line follows it.
  for (const std::string& refused : {plainAddress, oldAddress, silentAddress}) {
    EXPECT_EQ(CountOccurrences(log, refused), 1) << refused;
  }
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"),
            "hello over tls\n" + payload + "served meanwhile\n");
  EXPECT_EQ(service->Stop(), 0);
}

TEST_F(TlsService, BytesThatArriveWithTheHandshakesEndAreReadAtOnce) {
  auto service = StartService(dir.path(), TlsSettings(port));
  ASSERT_TRUE(Started(*service));
  // The client's last handshake message and its first bytes in one
  // segment: the service's TLS library reads both with the handshake, and
  // the socket never reports the bytes again.
  TlsClient client(port, {.trusted = pki->caCertificate, .withHandshakeEnd = "first words\n"});
  ASSERT_TRUE(client.handshaken()) << client.failure();
  // The client sends nothing more and stays open, so nothing else can wake the service. Closing
  // first would make the socket readable and hide bytes left lying in the TLS library.
  EXPECT_TRUE(service->WaitForLog(InfoLine("first words\n"), 5s)) << service->Log();
  client.Close();
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; "));
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), "first words\n");
}

TEST_F(TlsService, ABalancersProxyHeaderComesBeforeTheHandshake) {
  auto service = StartService(dir.path(), TlsSettings(port) + "PROXY_PROTOCOL_FROM=127.0.0.1\n");
  ASSERT_TRUE(Started(*service));
  TlsClient client(
      port, {.trusted = pki->caCertificate, .beforeHandshake = ProxyV2For("192.0.2.7", 51544)});
  ASSERT_TRUE(client.handshaken()) << client.failure() << service->Log();
  client.Send("through the balancer\n");
  client.Close();
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; 192.0.2.7:51544"))
      << service->Log();
  EXPECT_EQ(CountOccurrences(service->Log(), "received length: 21 from 192.0.2.7:51544\n"), 1);
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), "through the balancer\n");
}

TEST_F(TlsService, OpenSslsOwnClientIsServed) {
  auto service = StartService(dir.path(), TlsSettings(port));
  ASSERT_TRUE(Started(*service));
  {
    // The start line comes before the listener: s_client tries only once.
    Client probe(port);
    ASSERT_TRUE(probe.connected());
  }
  // The probe leaves a closing line of its own. Waiting for it now makes it the first of the two
  // awaited below, so the second one belongs to s_client.
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; "));
  // -quiet also makes s_client ignore the end of its input; -no_ign_eof undoes that, so it ends
  // after printf's line. -verify_return_error turns a certificate that does not verify into a
  // failure, and timeout bounds a hang. The shell reports the pipeline's last command, so the
  // status checked is that of s_client or timeout.
  const std::string command =
      "printf 'from s_client\\n' | timeout 10 openssl s_client -quiet "
      "-no_ign_eof -verify_return_error -CAfile '" +
      pki->caCertificate.string() + "' -connect 127.0.0.1:" + std::to_string(port) +
      " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(service->WaitForLog("connection is closed from client; ", 10s, 2));
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), "from s_client\n");
}

TEST_F(TlsService, AClientCertificateMustChainToTheClientCa) {
  struct Case {
    std::string name;
    std::filesystem::path certificate, key;
    bool served;
    std::string reason;  // the end of the refusal line
  };
  // The expired certificate comes with the same key as the right one, and the stranger's with its
  // own, so the refusals are about the certificate and not about a key that does not fit. Empty
  // paths stand for a client that shows none.
  const std::vector<Case> cases = {
      {"the right one", pki->clientCertificate, pki->clientKey, true, ""},
      {"none", "", "", false, "peer did not return a certificate"},
      {"another CA's", pki->strangerCertificate, pki->strangerKey, false,
       "certificate verify failed (unable to get local issuer certificate)"},
      {"expired", pki->expiredCertificate, pki->clientKey, false,
       "certificate verify failed (certificate has expired)"},
  };
  auto service = StartService(dir.path(), TlsSettings(port, pki->caCertificate));
  ASSERT_TRUE(Started(*service));
  std::string stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(port,
                     {.trusted = pki->caCertificate, .certificate = c.certificate, .key = c.key});
    const std::string address = client.LocalAddress();
    const std::string line = "client certificate: " + c.name + "\n";
    // Under TLS 1.3 the client's handshake ends before the server has
    // checked its certificate: a refused client learns it afterwards.
    client.Send(line);
    // A finished handshake on the client's side proves nothing here, so the test watches whether
    // the service ends the connection within 300 ms.
    EXPECT_EQ(client.StaysOpen(300ms), c.served);
    client.Close();
    if (c.served) {
      stored += line;
      EXPECT_TRUE(service->WaitForLog("connection is closed from client; " + address));
    } else {
      // The whole line is compared, reason included, so a refusal for the wrong reason fails the
      // case too.
      EXPECT_TRUE(
          service->WaitForLog(ErrorLine("TLS handshake failed from " + address + ": " + c.reason)))
          << service->Log();
    }
  }
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), stored);
  EXPECT_EQ(service->Stop(), 0);
}

// A TLS 1.2 client (a balancer, say) offers the session of its last
// connection on the next: that connection is served after a full
// handshake, with and without client certificates.
TEST_F(TlsService, ATls12ClientThatOffersItsLastSessionIsServed) {
  // The two runs can fail differently: with client certificates verified, OpenSSL ends the
  // handshake with an error on a resumed session if the server has set no session id context,
  // while without them it would simply resume.
  for (const bool clientCa : {false, true}) {
    SCOPED_TRACE(clientCa ? "with a client CA" : "without a client CA");
    // Each run needs an empty log directory and a fresh service log, as the closing lines are
    // counted from the start; the fixture's single directory would mix the two runs.
    TempDir workdir;
    const int tlsPort = FreePort();
    auto service =
        StartService(workdir.path(), TlsSettings(tlsPort, clientCa ? pki->caCertificate : ""));
    ASSERT_TRUE(Started(*service));
    TlsClientOptions options = {.trusted = pki->caCertificate,
                                .certificate = pki->clientCertificate,
                                .key = pki->clientKey,
                                .maxVersion = TLS1_2_VERSION};
    // Declared outside the first client's block: the options below keep only a plain pointer to
    // the session, which must stay valid while the second client connects.
    TlsSession session;
    {
      TlsClient first(tlsPort, options);
      ASSERT_TRUE(first.handshaken()) << first.failure();
      ASSERT_TRUE(first.Send("first\n"));
      // Stored before the second connection sends: the chunk's line comes
      // before its append, and the two connections' appends have no order.
      ASSERT_TRUE(WaitUntil(
          [&] {
            return std::filesystem::exists(workdir.path() / "log") &&
                   ReadLogDirectory(workdir.path() / "log") == "first\n";
          },
          10s))
          << service->Log();
      session = first.Session();
      first.Close();
    }
    // Without a session the second client would have nothing to offer, and the test would pass
    // without testing anything.
    ASSERT_TRUE(session);
    options.offeredSession = session.get();
    TlsClient second(tlsPort, options);
    ASSERT_TRUE(second.handshaken()) << second.failure();
    EXPECT_FALSE(second.resumed());  // as the README says: no resumption
    ASSERT_TRUE(second.Send("second\n"));
    EXPECT_TRUE(second.StaysOpen(300ms));
    second.Close();
    EXPECT_TRUE(service->WaitForLog("connection is closed from client; ", 10s, 2))
        << service->Log();
    EXPECT_EQ(ReadLogDirectory(workdir.path() / "log"), "first\nsecond\n");
    EXPECT_EQ(service->Log().find("TLS handshake failed"), std::string::npos) << service->Log();
  }
}

// New certificate files take effect on SIGHUP, without a restart: a new
// client sees the new certificate, an open connection goes on, and files
// that do not load leave the ones in use.
TEST_F(TlsService, SighupLoadsTheCertificateFilesAgain) {
  ASSERT_TRUE(pki->IssueServerCertificate("renewed", "127.0.0.1", true));
  const auto pkiFiles = pki->caCertificate.parent_path();
  const auto certificate = dir.path() / "server.pem";
  const auto key = dir.path() / "server.key";
  // The service is pointed at copies, which the test can overwrite without touching the suite's
  // shared files.
  std::filesystem::copy_file(pki->serverCertificate, certificate);
  std::filesystem::copy_file(pki->serverKey, key);
  const int metricsPort = FreePort();
  auto service = StartService(
      dir.path(), Settings(port) + "TLS_CERT_FILE=" + ServicePath(certificate) +
                      "\nTLS_KEY_FILE=" + ServicePath(key) +
                      "\nMETRICS_ADDRESS=127.0.0.1:" + std::to_string(metricsPort) + "\n");
  ASSERT_TRUE(Started(*service));
  TlsClient open(port, Trusting());
  ASSERT_TRUE(open.Send("before\n"));
  // The connection is known to be in full use before the files change, so its later line shows
  // that a reload leaves it alone.
  ASSERT_TRUE(service->WaitForLog(InfoLine("before\n")));

  // The renewed certificate is from the other CA.
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  // Both files are replaced before the signal; a reload between the two copies would find a
  // certificate and a key that do not belong together.
  std::filesystem::copy_file(pkiFiles / "renewed.pem", certificate, overwrite);
  std::filesystem::copy_file(pkiFiles / "renewed.key", key, overwrite);
  ASSERT_EQ(::kill(service->pid(), SIGHUP), 0);
  // Also needed before the next SIGHUP: signals of one kind do not queue, so a second one sent too
  // early could merge with the first, and the counts at the end would be wrong.
  ASSERT_TRUE(service->WaitForLog(InfoLine("TLS files reloaded"))) << service->Log();
  const TlsClientOptions trustingTheOtherCa = {.trusted = pki->otherCaCertificate};
  // The two clients trust different CAs, so one success and one failure together prove that the
  // new certificate is shown and the old one no longer is.
  EXPECT_TRUE(TlsClient(port, trustingTheOtherCa).handshaken());
  EXPECT_FALSE(TlsClient(port, Trusting()).handshaken());
  ASSERT_TRUE(open.Send("after\n"));
  ASSERT_TRUE(service->WaitForLog(InfoLine("after\n")));

  WriteFile(certificate, "not a certificate\n");
  ASSERT_EQ(::kill(service->pid(), SIGHUP), 0);
  ASSERT_TRUE(service->WaitForLog(ErrorStart("reload of the TLS files failed: TLS_CERT_FILE")))
      << service->Log();
  // After the failed reload the renewed pair is still in use: the service keeps what it last
  // loaded, not what it started with.
  EXPECT_TRUE(TlsClient(port, trustingTheOtherCa).handshaken());
  const std::string page = HttpGet(metricsPort, "/metrics").body;
  // One of each: the load at the start does not count as a reload.
  EXPECT_EQ(MetricValue(page, R"(logcollector_tls_reloads_total{result="success"})"), 1);
  EXPECT_EQ(MetricValue(page, R"(logcollector_tls_reloads_total{result="failure"})"), 1);
  const std::string openAddress = open.LocalAddress();
  open.Close();
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; " + openAddress));
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), "before\nafter\n");
  EXPECT_EQ(service->Stop(), 0);
}

TEST_F(TlsService, SettingsThatCannotBeHonouredStopTheServiceBeforeItListens) {
  const std::string cert = ServicePath(pki->serverCertificate);
  const std::string key = ServicePath(pki->serverKey);
  const std::string clientKey = ServicePath(pki->clientKey);
  // This path is never created, so opening it fails; the empty file below can be opened but holds
  // no certificate. The two must give different errors.
  const std::string missing = ServicePath(dir.path() / "missing.pem");
  const std::string empty = ServicePath(dir.path() / "empty.pem");
  WriteFile(dir.path() / "empty.pem", "");
  // The settings lines of one start, and how its error begins. The rest of the line can hold the
  // system's or OpenSSL's own words, so it is not compared.
  struct Case {
    std::string lines;
    std::string errorStart;
  };
  // The cases go from an incomplete set of settings, through files that cannot be opened or read
  // as PEM, to a good key of another certificate. The REMOTE_TLS_CA_FILE cases also set
  // IP_ADDRESS, the receiver that the connection would go to.
  const std::vector<Case> cases = {
      {"TLS_CERT_FILE=" + cert, "invalid setting TLS_CERT_FILE is set without TLS_KEY_FILE"},
      {"TLS_KEY_FILE=" + key, "invalid setting TLS_KEY_FILE is set without TLS_CERT_FILE"},
      {"TLS_CLIENT_CA_FILE=" + ServicePath(pki->caCertificate),
       "invalid setting TLS_CLIENT_CA_FILE is set without TLS_CERT_FILE and TLS_KEY_FILE"},
      {"TLS_CERT_FILE=" + missing + "\nTLS_KEY_FILE=" + key,
       "invalid setting TLS_CERT_FILE: open " + missing},
      {"TLS_CERT_FILE=" + empty + "\nTLS_KEY_FILE=" + key,
       "invalid setting TLS_CERT_FILE \"" + empty + "\": no PEM certificate in the file"},
      {"TLS_CERT_FILE=" + cert + "\nTLS_KEY_FILE=" + cert,
       "invalid setting TLS_KEY_FILE \"" + cert + "\": "},
      {"TLS_CERT_FILE=" + cert + "\nTLS_KEY_FILE=" + clientKey,
       "invalid setting TLS_KEY_FILE \"" + clientKey +
           "\": the key does not match the certificate of TLS_CERT_FILE"},
      {"TLS_CERT_FILE=" + cert + "\nTLS_KEY_FILE=" + key + "\nTLS_CLIENT_CA_FILE=" + missing,
       "invalid setting TLS_CLIENT_CA_FILE: open " + missing},
      {"IP_ADDRESS=127.0.0.1\nREMOTE_TLS_CA_FILE=" + missing,
       "invalid setting REMOTE_TLS_CA_FILE: open " + missing},
      {"IP_ADDRESS=127.0.0.1\nREMOTE_TLS_CA_FILE=" + empty,
       "invalid setting REMOTE_TLS_CA_FILE \"" + empty + "\": no PEM certificate in the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    TempDir work;
    // The same port can serve all cases, since none of these starts may get as far as listening on
    // it.
    WriteSettings(work.path(), Settings(port) + c.lines + "\n");
    Service service(work.path());
    EXPECT_EQ(service.WaitExit(10s), 1);
    const std::string log = service.Log();
    EXPECT_EQ(CountOccurrences(log, ErrorStart(c.errorStart)), 1) << log;
    EXPECT_NE(log.find("; the service does not start\n"), std::string::npos) << log;
    EXPECT_EQ(CountOccurrences(log, "Debugger Start"), 0) << log;
  }
}

}  // namespace
