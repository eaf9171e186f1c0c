/*
 * Runs a private FerretDB process for one test. The OwnDatabase constructor settles the port, user
 * and password once, then Start builds the command line from them, launches the binary and waits
 * for the port to accept connections. Because those values and the data directory outlive the
 * process, Kill followed by Start gives the same server back with its data.
 */
#include "support/ferretdb.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testsupport {
namespace {

constexpr std::chrono::seconds kStartBound{30};

}  // namespace

std::vector<std::string> FerretDbArguments(const std::filesystem::path& stateDir,
                                           const MongoServer& server,
                                           const std::vector<std::string>& more) {
  const std::string state = stateDir.string();
  std::vector<std::string> arguments = {"--handler=sqlite",
                                        "--sqlite-url=file:" + state + "/data/",
                                        "--state-dir=" + state,
                                        "--listen-addr=127.0.0.1:" + std::to_string(server.port),
                                        "--debug-addr=-",
                                        "--telemetry=disable",
                                        "--test-enable-new-auth",
                                        "--setup-database=admin",
                                        "--setup-username=" + server.username,
                                        "--setup-password=" + server.password,
                                        "--log-level=error"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

std::string FerretDbBinary() {
  const char* binary = std::getenv("LOGCOLLECTOR_TEST_FERRETDB");
  if (binary == nullptr) {
    ADD_FAILURE() << "run the tests through scripts/test.sh, which installs FerretDB";
    return {};
  }
  return binary;
}

OwnDatabase::OwnDatabase(std::string username) : binary_(FerretDbBinary()) {
  std::filesystem::create_directories(dataDir_.path() / "data");
  server_.port = FreePort();
  server_.username = std::move(username);
  // With the default username and process id 4242 this gives "own-4242".
  server_.password = server_.username + "-" + std::to_string(::getpid());
  started_ = Start();
}

bool OwnDatabase::Start() {
  // FerretDbBinary has already failed the test in this case, so no second failure is added.
  if (binary_.empty()) return false;
  // Destroy the old Service first: assigning alone would construct the new one while the old still
  // exists, and both use the same port and data directory.
  process_.reset();
  process_ = std::make_unique<Service>(
      dataDir_.path(),
      ServiceOptions{.launcher = {},  // a Linux program, even when the service runs under Wine
                     .binary = binary_,
                     .arguments = FerretDbArguments(dataDir_.path(), server_)});
  if (PeerListens(server_.port, "127.0.0.1", kStartBound)) return true;
  ADD_FAILURE() << "FerretDB did not listen within " << kStartBound.count() << " s; its log:\n"
                << process_->Log();
  return false;
}

void OwnDatabase::Kill() {
  // process_ is null when no binary was found, as Start then returns before creating it.
  if (process_) process_->Kill();
}

}  // namespace testsupport
