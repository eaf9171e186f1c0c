#pragma once

// Small owners for the MongoDB C driver's handles, so that every path
// releases what it created.

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <mutex>

#include "base/owned.hpp"

namespace logcollector::storage::database {

// Initialises the driver once per process and silences its own logging, so
// that standard error shows only the service's lines.
inline void EnsureDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Silenced first, so that not even initialisation can print a line
    // outside the console format.
    mongoc_log_set_handler(nullptr, nullptr);
    mongoc_init();
  });
}

using Uri = Owned<mongoc_uri_t, mongoc_uri_destroy>;
using Client = Owned<mongoc_client_t, mongoc_client_destroy>;
using Collection = Owned<mongoc_collection_t, mongoc_collection_destroy>;
using ReadPrefs = Owned<mongoc_read_prefs_t, mongoc_read_prefs_destroy>;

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
