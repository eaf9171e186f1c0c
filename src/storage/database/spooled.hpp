#pragma once

// Chunks kept in the spool for the database, and their insert in batches.
// A spooled chunk carries the _id of its document, fixed when it was
// spooled: a batch that was stored but not acknowledged (a crash, a
// connection lost mid-answer) is stored again under the same _ids, and the
// server's duplicate-key answer tells that it is there already. So each
// chunk is stored exactly once.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "storage/database/deadline.hpp"
#include "storage/database/driver.hpp"

namespace logcollector::storage::database {

struct SpooledChunk {
  std::array<std::uint8_t, 12> id{};  // the document's ObjectId
  std::string address;
  std::string chunk;
};

// A chunk and its sender with a new ObjectId.
SpooledChunk NewSpooledChunk(std::string_view chunk, std::string_view address);

// The spool record of a chunk:
//   offset  size  field
//   0       1     version, 1
//   1       12    the document's ObjectId
//   13      2     the address's length, unsigned, little-endian
//   15      n     the address
//   15+n    rest  the chunk
std::string EncodeSpooledChunk(const SpooledChunk& spooled);
// False when the payload is not such a record.
bool DecodeSpooledChunk(std::string_view payload, SpooledChunk& out);

// How a batch went. Its first `stored` chunks are in the collection now,
// each once (some may have been there before). When refused is set, the
// chunk after them is one the server will never take (the document itself,
// not the connection); otherwise, when not all were stored, the server
// could not be asked or did not answer, and the rest is to be tried again.
struct BatchOutcome {
  std::size_t stored = 0;
  bool refused = false;
  std::string reason;  // the server's or the driver's text, when not all were stored
};

// Inserts the chunks as documents of the collection "log", in order, each
// the document that the per-chunk insert stores, with its fixed _id.
BatchOutcome InsertSpooledBatch(const Deadline& deadline, mongoc_client_t* client,
                                std::span<const SpooledChunk> chunks);

}  // namespace logcollector::storage::database
