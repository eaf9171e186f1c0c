#include "storage/database/bounded_streams.hpp"

#include <cerrno>
#include <optional>
#include <vector>

// The driver's own way of opening a connection (TCP or Unix socket, then TLS
// where the connection string asks for it). Exported by the library but not
// declared in its public headers; the driver is always built from the one
// pinned source (scripts/build-mongo-driver.sh), so the symbol is there.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* client,
                                                                   bson_error_t* error);

namespace logcollector::storage::database {
namespace {

// Not one of the driver's own stream types.
constexpr int kBoundedStreamType = 0x4c43;

// A stream that passes everything to the driver's own stream, with every
// timeout cut to the time left.
struct BoundedStream {
  mongoc_stream_t vtable;  // first, so that the driver's pointer is ours
  mongoc_stream_t* base;
  const BoundedStreams* bound;
  bool outOfTime = false;
};

BoundedStream* Self(mongoc_stream_t* stream) { return reinterpret_cast<BoundedStream*>(stream); }

// The timeout for the next step, or nothing when no time is left. A
// negative timeout asks the driver's stream to wait without limit, and 0 not
// to wait at all (the driver's non-blocking steps), which stays as it is.
std::optional<std::int32_t> Cut(BoundedStream* self, std::int32_t timeoutMs) {
  const std::int32_t left = self->bound->RemainingMs();
  self->outOfTime = left == 0;
  if (self->outOfTime) return std::nullopt;
  if (timeoutMs < 0 || timeoutMs > left) return left;
  return timeoutMs;
}

ssize_t OutOfTime() {
  errno = ETIMEDOUT;
  return -1;
}

void Destroy(mongoc_stream_t* stream) {
  mongoc_stream_destroy(Self(stream)->base);
  delete Self(stream);
}

void Failed(mongoc_stream_t* stream) {
  mongoc_stream_failed(Self(stream)->base);
  delete Self(stream);
}

int Close(mongoc_stream_t* stream) { return mongoc_stream_close(Self(stream)->base); }

int Flush(mongoc_stream_t* stream) { return mongoc_stream_flush(Self(stream)->base); }

ssize_t Writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeoutMs) {
  const auto cut = Cut(Self(stream), timeoutMs);
  if (!cut) return OutOfTime();
  return mongoc_stream_writev(Self(stream)->base, iov, iovcnt, *cut);
}

ssize_t Readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t minBytes,
              int32_t timeoutMs) {
  const auto cut = Cut(Self(stream), timeoutMs);
  if (!cut) return OutOfTime();
  return mongoc_stream_readv(Self(stream)->base, iov, iovcnt, minBytes, *cut);
}

int SetSockOpt(mongoc_stream_t* stream, int level, int name, void* value, mongoc_socklen_t length) {
  return mongoc_stream_setsockopt(Self(stream)->base, level, name, value, length);
}

mongoc_stream_t* BaseStream(mongoc_stream_t* stream) { return Self(stream)->base; }

bool CheckClosed(mongoc_stream_t* stream) { return mongoc_stream_check_closed(Self(stream)->base); }

ssize_t Poll(mongoc_stream_poll_t* streams, size_t count, int32_t timeoutMs) {
  std::vector<mongoc_stream_poll_t> bases(streams, streams + count);
  std::optional<std::int32_t> cut = timeoutMs;
  for (auto& entry : bases) {
    if (entry.stream->type != kBoundedStreamType) continue;
    if (cut) cut = Cut(Self(entry.stream), *cut);
    entry.stream = Self(entry.stream)->base;
  }
  if (!cut) return OutOfTime();
  const ssize_t ready = mongoc_stream_poll(bases.data(), count, *cut);
  for (size_t i = 0; i < count; ++i) streams[i].revents = bases[i].revents;
  return ready;
}

bool TimedOut(mongoc_stream_t* stream) {
  return Self(stream)->outOfTime || mongoc_stream_timed_out(Self(stream)->base);
}

bool ShouldRetry(mongoc_stream_t* stream) { return mongoc_stream_should_retry(Self(stream)->base); }

// The functions of every bounded stream, in the driver's order.
constexpr mongoc_stream_t kBoundedStream{
    .type = kBoundedStreamType,
    .destroy = &Destroy,
    .close = &Close,
    .flush = &Flush,
    .writev = &Writev,
    .readv = &Readv,
    .setsockopt = &SetSockOpt,
    .get_base_stream = &BaseStream,
    .check_closed = &CheckClosed,
    .poll = &Poll,
    .failed = &Failed,
    .timed_out = &TimedOut,
    .should_retry = &ShouldRetry,
    .padding = {},
};

}  // namespace

void BoundedStreams::Attach(mongoc_client_t* client) {
  client_ = client;
  mongoc_client_set_stream_initiator(client, &BoundedStreams::Initiate, this);
}

mongoc_stream_t* BoundedStreams::Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                          void* self, bson_error_t* error) {
  auto* streams = static_cast<BoundedStreams*>(self);
  mongoc_stream_t* base =
      mongoc_client_default_stream_initiator(uri, host, streams->client_, error);
  if (base == nullptr) return nullptr;
  auto* stream = new BoundedStream{kBoundedStream, base, streams};
  return &stream->vtable;
}

}  // namespace logcollector::storage::database
