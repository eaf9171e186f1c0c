#pragma once

// Small owners for the MongoDB C driver's handles, so that every path
// releases what it created.

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <memory>

namespace logcollector::storage::database {

// Initialises the driver once per process and silences its own logging, so
// that standard error shows only the service's lines.
void EnsureDriver();

struct UriDeleter {
  void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* client) const { mongoc_client_destroy(client); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* collection) const { mongoc_collection_destroy(collection); }
};
struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* prefs) const { mongoc_read_prefs_destroy(prefs); }
};

using Uri = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using Client = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using Collection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using ReadPrefs = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

// A BSON document on the stack, destroyed with its scope.
class Document {
 public:
  Document() { bson_init(&bson_); }
  ~Document() { bson_destroy(&bson_); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  bson_t* get() { return &bson_; }

 private:
  bson_t bson_;
};

}  // namespace logcollector::storage::database
