#pragma once

// Where the receiver hands every chunk: one small interface, one file per
// sink (file_sink, database_sink, log_only_sink), and the choice by save
// type. The save type picks one sink at start; a session then knows
// nothing of files or databases.

#include <memory>
#include <string>
#include <string_view>

#include "common/logger/log_type.hpp"
#include "common/result.hpp"

namespace common::logger::tcp {

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;

  // Keeps one chunk of the connection whose peer address text is given,
  // reports its own failures and returns the code they were logged with. It
  // may block (a slow disk, the database's three seconds), so the receiver
  // calls it on a blocking worker, one chunk of a connection at a time and
  // in the order they were read.
  virtual LoggedCode Store(std::string_view chunk, const std::string& address) = 0;

  // What it keeps chunks in, as the metrics name it: "file", "database",
  // or empty for a sink that keeps nothing.
  virtual std::string_view Kind() const = 0;
};

// Appends to the file of the current local minute (save type 1).
std::unique_ptr<ChunkSink> MakeFileSink();
// Inserts one document into the database (save type 2).
std::unique_ptr<ChunkSink> MakeDatabaseSink();
// Keeps nothing: the chunk's log lines are its only trace.
std::unique_ptr<ChunkSink> MakeLogOnlySink();

// The sink of a save type: 1 files, 2 the database, any other value none.
std::unique_ptr<ChunkSink> MakeChunkSink(LogType saveType);

}  // namespace common::logger::tcp
