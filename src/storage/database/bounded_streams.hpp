#pragma once

// Holds every network step of one database client to one point in time.
// The driver bounds each read and write by its socket timeout on its own,
// so connect, authentication, ping and insert could together take several
// times the budget; here each step gets at most the time that is left.

#include <mongoc/mongoc.h>

#include "storage/database/deadline.hpp"

namespace logcollector::storage::database {

class BoundedStreams {
 public:
  explicit BoundedStreams(const Deadline& deadline) : deadline_(deadline) {}
  BoundedStreams(const BoundedStreams&) = delete;
  BoundedStreams& operator=(const BoundedStreams&) = delete;

  // Makes every connection that the client opens from now on a bounded one.
  // This object must outlive the client.
  void Attach(mongoc_client_t* client);

  std::int32_t RemainingMs() const { return deadline_.RemainingMs(); }

  // A client kept for many operations bounds each by a deadline of its own;
  // from the thread that uses the client.
  void Renew(const Deadline& deadline) { deadline_ = deadline; }

 private:
  static mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                   void* self, bson_error_t* error);

  Deadline deadline_;
  mongoc_client_t* client_ = nullptr;
};

}  // namespace logcollector::storage::database
