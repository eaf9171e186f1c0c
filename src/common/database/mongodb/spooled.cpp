#include "common/database/mongodb/spooled.hpp"

#include <memory>
#include <vector>

#include "common/database/mongodb/mongodb.hpp"

namespace common::database::mongodb {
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
  // The driver takes an array of document pointers (kept as void pointers:
  // bson_t's alignment attribute does not survive a template argument).
  std::vector<const void*> pointers;
  for (const auto& document : documents) pointers.push_back(document->get());

  Collection collection = getCollection(client, "log");
  Document options;
  // In order: the server stops at the first chunk it does not take, and
  // the ones before it are stored.
  BSON_APPEND_BOOL(options.get(), "ordered", true);
  BSON_APPEND_BOOL(options.get(), "validate", false);
  while (outcome.stored < chunks.size()) {
    if (deadline.RemainingMs() == 0) {
      outcome.reason = "deadline exceeded before the insert";
      return outcome;
    }
    Document reply;
    bson_error_t error;
    if (mongoc_collection_insert_many(
            collection.get(), reinterpret_cast<const bson_t**>(pointers.data()) + outcome.stored,
            pointers.size() - outcome.stored, options.get(), reply.get(), &error)) {
      outcome.stored = chunks.size();
      return outcome;
    }
    std::size_t index = 0;
    std::int32_t code = 0;
    std::string message;
    if (!FirstWriteError(*reply.get(), index, code, message)) {
      outcome.reason = std::string("insert: ") + error.message;
      return outcome;
    }
    // Those before the failed one are stored; a duplicate _id is one of
    // ours, stored before.
    outcome.stored += index;
    if (code == kDuplicateKey) {
      ++outcome.stored;
      continue;
    }
    outcome.refused = true;
    outcome.reason = "insert: " + (message.empty() ? std::string(error.message) : message);
    return outcome;
  }
  return outcome;
}

}  // namespace common::database::mongodb
