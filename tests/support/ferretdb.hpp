#pragma once

// Test support: a FerretDB server of the test's own (SQLite in a temporary
// directory), which the test may kill and start again on the same data.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/mongo.hpp"
#include "support/service.hpp"

namespace testsupport {

// The command line of a FerretDB of the test's own: SQLite in the state
// directory, the server's plain listener and setup user, and more listeners.
std::vector<std::string> FerretDbArguments(const std::filesystem::path& stateDir,
                                           const MongoServer& server,
                                           const std::vector<std::string>& more = {});

// The FerretDB binary that the test script installed; empty (and the test
// failed) when the tests were not run through it.
std::string FerretDbBinary();

class OwnDatabase {
 public:
  // Starts it; started() tells whether it listens.
  explicit OwnDatabase(std::string username = "own");
  OwnDatabase(const OwnDatabase&) = delete;
  OwnDatabase& operator=(const OwnDatabase&) = delete;

  // Starts it again on the same data; true once it listens.
  bool Start();
  // SIGKILL: whatever it was doing is cut off.
  void Kill();
  bool started() const { return started_; }
  const MongoServer& server() const { return server_; }

 private:
  std::string binary_;
  TempDir dataDir_;
  MongoServer server_;
  std::unique_ptr<Service> process_;
  bool started_ = false;
};

}  // namespace testsupport
