#pragma once

// The database server as the stores see it, and the one live insert of a
// chunk: the sink without a spool and the spool's live path both make it,
// so that a chunk is connected for, inserted and said the same way on
// either.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage/database/spooled.hpp"

namespace logcollector::storage::database {

// What a store asks of the database. The service's own is the server that
// the credentials file names; the spool's simulation puts a fake in its
// place.
class Server {
 public:
  virtual ~Server() = default;
  // A client, connected and pinged.
  class Connection {
   public:
    virtual ~Connection() = default;
  };
  // A client, or none and why not.
  virtual std::unique_ptr<Connection> Connect(std::string& why) = 0;
  // Inserts the chunks in order. The live path's insert shares the budget
  // of its connect (one chunk, one deadline); each replay batch has one of
  // its own.
  enum class Budget { OfTheConnect, OwnBatch };
  virtual BatchOutcome Insert(Connection& connection, std::span<const SpooledChunk> chunks,
                              Budget budget) = 0;
  // Stores a chunk without the spool, its lines and all; returns the code
  // its outcome was logged with.
  virtual LoggedCode InsertUnspooled(std::string_view chunk, std::string_view address) = 0;
  // Logs that a live insert's connect failed.
  virtual void SayConnectFailed() = 0;
};

// The server that the credentials file names: a client per connect, with
// its deadline.
std::unique_ptr<Server> MakeConfiguredServer();

// How one chunk's live insert went.
struct LiveInsert {
  LoggedCode code;         // what it was logged with
  bool connected = false;  // when not, nothing was inserted
  BatchOutcome outcome;    // the insert's, when connected
};

// Inserts one chunk over the connection, under its connect's budget; a
// failure is said as SaveFailed.
BatchOutcome insertFields(Server& server, Server::Connection& connection,
                          const SpooledChunk& chunk);

// The live insert: a connect (a failure said as DBConnectFailed), then
// insertFields, then Success once it has stored the chunk.
LiveInsert InsertLive(Server& server, const SpooledChunk& chunk);

}  // namespace logcollector::storage::database
