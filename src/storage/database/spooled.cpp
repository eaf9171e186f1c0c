#include "storage/database/spooled.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "storage/database/mongodb.hpp"

namespace logcollector::storage::database {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kFixedBytes = 1 + 12 + 2;
// The server's code for a document whose _id is there already.
constexpr std::int32_t kDuplicateKey = 11000;

std::unique_ptr<Document> MakeDocument(const SpooledChunk& spooled) {
  auto document = std::make_unique<Document>();
  bson_t* bson = document->get();
  bson_oid_t id;
  bson_oid_init_from_data(&id, spooled.id.data());
  BSON_APPEND_OID(bson, "_id", &id);
  AppendFields(bson, makeFields(spooled.chunk, spooled.address));
  return document;
}

// The first write error of an insert's reply: its index in the batch and
// its code; false when the reply holds none (the insert failed as a whole).
bool FirstWriteError(const bson_t& reply, std::size_t& index, std::int32_t& code,
                     std::string& message) {
  bson_iter_t errors;
  bson_iter_t first;
  bson_iter_t field;
  if (!bson_iter_init_find(&errors, &reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&errors) ||
      !bson_iter_recurse(&errors, &first) || !bson_iter_next(&first) ||
      !BSON_ITER_HOLDS_DOCUMENT(&first) || !bson_iter_recurse(&first, &field)) {
    return false;
  }
  bool indexed = false;
  while (bson_iter_next(&field)) {
    const std::string_view key = bson_iter_key(&field);
    if (key == "index" && BSON_ITER_HOLDS_INT(&field)) {
      index = static_cast<std::size_t>(bson_iter_as_int64(&field));
      indexed = true;
    } else if (key == "code" && BSON_ITER_HOLDS_INT(&field)) {
      code = static_cast<std::int32_t>(bson_iter_as_int64(&field));
    } else if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&field)) {
      message = bson_iter_utf8(&field, nullptr);
    }
  }
  return indexed;
}

// Which of the chunks pending[from...] the collection holds already, by
// their ObjectId's bytes; false when the query failed.
bool FindStored(mongoc_collection_t* collection, std::span<const SpooledChunk> chunks,
                const std::vector<std::size_t>& pending, std::size_t from,
                std::unordered_set<std::string>& stored) {
  Document filter;
  bson_t selector;
  bson_t ids;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &selector);
  BSON_APPEND_ARRAY_BEGIN(&selector, "$in", &ids);
  for (std::size_t i = from; i < pending.size(); ++i) {
    bson_oid_t id;
    bson_oid_init_from_data(&id, chunks[pending[i]].id.data());
    const std::string key = std::to_string(i - from);
    BSON_APPEND_OID(&ids, key.c_str(), &id);
  }
  bson_append_array_end(&selector, &ids);
  bson_append_document_end(filter.get(), &selector);
  Document options;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(options.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "_id", 1);
  bson_append_document_end(options.get(), &projection);

  const Owned<mongoc_cursor_t, mongoc_cursor_destroy> cursor(
      mongoc_collection_find_with_opts(collection, filter.get(), options.get(), nullptr));
  const bson_t* found = nullptr;
  while (mongoc_cursor_next(cursor.get(), &found)) {
    bson_iter_t field;
    if (bson_iter_init_find(&field, found, "_id") && BSON_ITER_HOLDS_OID(&field)) {
      const bson_oid_t* id = bson_iter_oid(&field);
      stored.emplace(reinterpret_cast<const char*>(id->bytes), sizeof id->bytes);
    }
  }
  bson_error_t error;
  return !mongoc_cursor_error(cursor.get(), &error);
}

}  // namespace

SpooledChunk NewSpooledChunk(std::string_view chunk, std::string_view address) {
  SpooledChunk spooled;
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  std::copy(std::begin(id.bytes), std::end(id.bytes), spooled.id.begin());
  spooled.address = std::string(address);
  spooled.chunk = std::string(chunk);
  return spooled;
}

std::string EncodeSpooledChunk(const SpooledChunk& spooled) {
  std::string payload;
  payload.reserve(kFixedBytes + spooled.address.size() + spooled.chunk.size());
  payload += static_cast<char>(kVersion);
  payload.append(reinterpret_cast<const char*>(spooled.id.data()), spooled.id.size());
  const auto length = static_cast<std::uint16_t>(spooled.address.size());
  payload += static_cast<char>(length & 0xFFu);
  payload += static_cast<char>(length >> 8);
  payload += spooled.address;
  payload += spooled.chunk;
  return payload;
}

bool DecodeSpooledChunk(std::string_view payload, SpooledChunk& out) {
  if (payload.size() < kFixedBytes || static_cast<std::uint8_t>(payload[0]) != kVersion) {
    return false;
  }
  const std::size_t length = static_cast<unsigned char>(payload[13]) |
                             static_cast<std::size_t>(static_cast<unsigned char>(payload[14])) << 8;
  if (payload.size() < kFixedBytes + length) return false;
  std::copy(payload.begin() + 1, payload.begin() + 13, out.id.begin());
  out.address = std::string(payload.substr(kFixedBytes, length));
  out.chunk = std::string(payload.substr(kFixedBytes + length));
  return true;
}

BatchOutcome InsertSpooledBatch(const Deadline& deadline, mongoc_client_t* client,
                                std::span<const SpooledChunk> chunks) {
  BatchOutcome outcome;
  std::vector<std::unique_ptr<Document>> documents;
  documents.reserve(chunks.size());
  for (const SpooledChunk& spooled : chunks) documents.push_back(MakeDocument(spooled));

  Collection collection = getCollection(client, "log");
  Document options;
  // In order: the server stops at the first chunk it does not take, and
  // the ones before it are stored.
  BSON_APPEND_BOOL(options.get(), "ordered", true);
  BSON_APPEND_BOOL(options.get(), "validate", false);
  // The chunks still to insert, by their place in the batch: every chunk
  // before the first of them is stored.
  std::vector<std::size_t> pending(chunks.size());
  std::iota(pending.begin(), pending.end(), std::size_t{0});
  std::size_t from = 0;
  while (from < pending.size()) {
    if (deadline.RemainingMs() == 0) {
      outcome.stored = pending[from];
      outcome.reason = "deadline exceeded before the insert";
      return outcome;
    }
    // The driver takes an array of document pointers (kept as void
    // pointers: bson_t's alignment attribute does not survive a template
    // argument).
    std::vector<const void*> pointers;
    pointers.reserve(pending.size() - from);
    for (std::size_t i = from; i < pending.size(); ++i)
      pointers.push_back(documents[pending[i]]->get());
    Document reply;
    bson_error_t error;
    if (mongoc_collection_insert_many(collection.get(),
                                      reinterpret_cast<const bson_t**>(pointers.data()),
                                      pointers.size(), options.get(), reply.get(), &error)) {
      break;
    }
    std::size_t index = 0;
    std::int32_t code = 0;
    std::string message;
    if (!FirstWriteError(*reply.get(), index, code, message)) {
      outcome.stored = pending[from];
      outcome.reason = std::string("insert: ") + error.message;
      return outcome;
    }
    from += index;
    if (code != kDuplicateKey) {
      outcome.stored = pending[from];
      outcome.refused = true;
      outcome.reason = "insert: " + (message.empty() ? std::string(error.message) : message);
      return outcome;
    }
    // One of ours, stored before the answer was lost; its followers most
    // likely were too (a batch cut off by a crash): one query finds them
    // all, where an insert each would cost a round trip each.
    std::unordered_set<std::string> stored;
    if (!FindStored(collection.get(), chunks, pending, from, stored)) {
      stored = {std::string(chunks[pending[from]].id.begin(), chunks[pending[from]].id.end())};
    }
    const auto kept = std::remove_if(
        pending.begin() + static_cast<std::ptrdiff_t>(from), pending.end(), [&](std::size_t i) {
          return stored.contains(std::string(chunks[i].id.begin(), chunks[i].id.end()));
        });
    pending.erase(kept, pending.end());
  }
  outcome.stored = chunks.size();
  return outcome;
}

}  // namespace logcollector::storage::database
