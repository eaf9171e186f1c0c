#pragma once

// Where the receiver hands every chunk: one small interface, one file per
// sink (file_sink, database_sink, log_only_sink), and the choice by save
// type. The save type picks one sink at start; a session then knows
// nothing of files or databases.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "logger/log_type.hpp"
#include "metrics/exposition.hpp"

namespace logcollector::storage::database {
class SpooledStore;
}  // namespace logcollector::storage::database

namespace logcollector::storage::files {
class Keeper;
}  // namespace logcollector::storage::files

namespace logcollector::storage {

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;

  // Keeps one chunk of the connection whose peer address text is given,
  // reports its own failures and returns the code they were logged with. It
  // may block (a slow disk, the database's three seconds), so the receiver
  // calls it on a blocking worker, one chunk of a connection at a time and
  // in the order they were read.
  virtual LoggedCode Store(std::string_view chunk, const std::string& address) = 0;

  // The save type it serves; the metrics label its results with the
  // type's name.
  virtual logger::LogType Kind() const = 0;

  // A sink with work of its own (the spool's replay) does it from Start on.
  // Stopping, at the start of the receiver's stop, ends its waits (for room
  // in the spool, say); Stop, once no chunk comes any more, ends its work.
  virtual void Start() {}
  virtual void Stopping() {}
  virtual void Stop() {}

  // Adds what it counts of its own to the metrics page.
  virtual void Describe(metrics::ExpositionPage& /*page*/) const {}
};

// Appends to the file of the current local minute (save type 1), with the
// log directory kept by the keeper when one is given (FILE_COMPRESSION,
// FILE_RETENTION, FILE_MAX_BYTES).
std::unique_ptr<ChunkSink> MakeFileSink(std::shared_ptr<files::Keeper> keeper = nullptr);
// Inserts one document into the database (save type 2).
std::unique_ptr<ChunkSink> MakeDatabaseSink();
// The same through the spool, which it starts and stops (SPOOL_DIR).
std::unique_ptr<ChunkSink> MakeSpooledDatabaseSink(std::shared_ptr<database::SpooledStore> spool);

// The sink of a save type: 1 files (kept by the keeper when one is given),
// 2 the database (through the spool when one is given), any other value
// none.
std::unique_ptr<ChunkSink> MakeChunkSink(logger::LogType saveType,
                                         std::shared_ptr<database::SpooledStore> spool = nullptr,
                                         std::shared_ptr<files::Keeper> keeper = nullptr);

}  // namespace logcollector::storage
