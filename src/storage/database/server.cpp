/*
 * Puts the MongoDB client behind the Server interface and builds the live insert of one chunk on
 * it. InsertLive connects, inserts through insertFields and drops the connection on return, while
 * a replay can keep one connection and call Insert on it for batch after batch.
 */
#include "storage/database/server.hpp"

#include "base/code.hpp"
#include "logger/logger.hpp"
#include "storage/database/mongodb.hpp"

namespace logcollector::storage::database {
namespace {

// A replay batch's own budget.
constexpr std::chrono::seconds kBatchBudget{5};

class ConfiguredServer final : public Server {
 public:
  std::unique_ptr<Connection> Connect(std::string& why) override {
    auto [connection, error] = ConnectDB();
    if (error) {
      why = error.Text();
      return nullptr;
    }
    return std::make_unique<Kept>(std::move(connection));
  }

  BatchOutcome Insert(Connection& connection, std::span<const SpooledChunk> chunks,
                      Budget budget) override {
    // Holds only for connections that this class's own Connect made.
    DatabaseClient& client = static_cast<Kept&>(connection).client;
    // A kept connection may be older than its connect's 3 seconds, so each batch counts 5 seconds
    // from now; the client's streams are bounded separately and must get the new deadline too.
    if (budget == Budget::OwnBatch) {
      client.deadline = Deadline(kBatchBudget);
      client.streams->Renew(client.deadline);
    }
    return InsertSpooledBatch(client.deadline, client.client.get(), chunks);
  }

  LoggedCode InsertUnspooled(std::string_view chunk, std::string_view address) override {
    return database::Insert(chunk, address);
  }

  // Qualified, since the bare name would call this method again without end.
  void SayConnectFailed() override { database::SayConnectFailed(); }

 private:
  struct Kept final : Connection {
    explicit Kept(DatabaseClient c) : client(std::move(c)) {}
    DatabaseClient client;
  };
};

}  // namespace

std::unique_ptr<Server> MakeConfiguredServer() { return std::make_unique<ConfiguredServer>(); }

BatchOutcome insertFields(Server& server, Server::Connection& connection,
                          const SpooledChunk& chunk) {
  BatchOutcome outcome = server.Insert(connection, std::span<const SpooledChunk>(&chunk, 1),
                                       Server::Budget::OfTheConnect);
  if (outcome.stored != 1) logger::Error(ResultCodes.SaveFailed);
  return outcome;
}

LiveInsert InsertLive(Server& server, const SpooledChunk& chunk) {
  std::string why;
  const auto connection = server.Connect(why);
  if (!connection) {
    server.SayConnectFailed();
    return {ResultCodes.DBConnectFailed.Code, false, {}};
  }
  BatchOutcome outcome = insertFields(server, *connection, chunk);
  // Already logged by insertFields; outcome.refused tells a refused chunk from one to try again.
  if (outcome.stored != 1) return {ResultCodes.SaveFailed.Code, true, std::move(outcome)};
  logger::Info(ResultCodes.Success);
  return {ResultCodes.Success.Code, true, std::move(outcome)};
}

}  // namespace logcollector::storage::database
