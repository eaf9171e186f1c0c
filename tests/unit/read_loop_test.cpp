// A connection's read loop over loopback sockets with a sink of the test's
// own: what reaches the sink, when the next read starts, and what an idle
// connection keeps resident.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/connections.hpp"
#include "intake/idle_pages.hpp"
#include "intake/session.hpp"
#include "storage/chunk_sink.hpp"
#include "support/service.hpp"
#include "support/tls.hpp"
#include "tls/server_context.hpp"

namespace logcollector::intake {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Records every chunk; holds Store while the test keeps it closed.
class RecordingSink final : public storage::ChunkSink {
 public:
  logcollector::LoggedCode Store(std::string_view chunk, const std::string& /*address*/) override {
    std::unique_lock lock(mutex_);
    chunks_.emplace_back(chunk);
    lastChunk_ = chunk.data();
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return "000";
  }
  logger::LogType Kind() const override { return logger::LogTypeConsole; }

  void SetOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }

  bool WaitForChunks(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return chunks_.size() >= count; });
  }

  std::vector<std::string> Chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

  const char* LastChunk() {
    std::lock_guard lock(mutex_);
    return lastChunk_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::vector<std::string> chunks_;
  const char* lastChunk_ = nullptr;
};

// What a connection is served with, besides its sink: admitted as it
// comes, its pages held until the test sweeps them.
struct Serving {
  explicit Serving(const IntakeOptions& intake = {})
      : rules(intake), senders(rules.limits), admission(rules, Refusals(nullptr), live, senders) {}
  const IntakeOptions rules;
  Connections live;
  Senders senders;
  IdlePages idle{1s};
  const Admission admission;
};

// Serves the accepted connection on the event loop until it ends.
void Serve(asio::io_context& io, Socket served, storage::ChunkSink& sink,
           asio::thread_pool& workers, Serving& serving) {
  serving.live.Add(NativeHandle(served));
  SenderSeat seat;
  serving.senders.Enter(served.remote_endpoint().address(), seat);
  asio::co_spawn(
      io,
      ConnHandler(std::move(served), std::move(seat),
                  {sink, workers.get_executor(), serving.live, serving.idle, serving.admission}),
      [](std::exception_ptr) {});
}

// One served connection: the read loop on an event loop and workers of its
// own, and the client's end of the connection.
class ServedConnection {
 public:
  explicit ServedConnection(storage::ChunkSink& sink) : client_(io_) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    Serve(io_, acceptor.accept(io_.get_executor()), sink, workers_, serving_);
    loop_ = std::thread([this] { io_.run(); });
  }
  ~ServedConnection() {
    std::error_code ignored;
    client_.close(ignored);
    loop_.join();
    workers_.join();
  }

  void Send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }
  IdlePages& idle() { return serving_.idle; }

 private:
  Serving serving_;
  asio::io_context io_;
  asio::thread_pool workers_{2};
  tcp::socket client_;
  std::thread loop_;
};

bool Resident(const char* address) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
  unsigned char state = 0;
  return ::mincore(start, page, &state) == 0 && (state & 1) != 0;
}

TEST(ReadLoop, TheNextReadStartsOnlyOnceTheSinkHasReturned) {
  RecordingSink sink;
  ServedConnection connection(sink);
  sink.SetOpen(false);
  connection.Send("one");
  ASSERT_TRUE(sink.WaitForChunks(1));
  // Sent while the first chunk is being stored: both wait in the system's
  // buffer and arrive as one chunk after it.
  connection.Send("two");
  connection.Send("three");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.Chunks().size(), 1u);
  sink.SetOpen(true);
  ASSERT_TRUE(sink.WaitForChunks(2));
  EXPECT_EQ(sink.Chunks(), (std::vector<std::string>{"one", "twothree"}));
}

TEST(ReadLoop, OverTlsAChunkIsEveryRecordThatWaits) {
  testsupport::TempDir dir;
  testsupport::TestPki pki(dir.path());
  ASSERT_TRUE(pki.made);
  auto [context, error] =
      tls::ServerContext::Load({pki.serverCertificate.string(), pki.serverKey.string(), ""});
  ASSERT_FALSE(error) << error.Text();

  IntakeOptions intake;
  intake.tls = std::make_shared<tls::CurrentServerContext>(tls::ServerFiles{}, context);
  Serving serving(intake);

  RecordingSink sink;
  asio::io_context io;
  asio::thread_pool workers(2);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  std::unique_ptr<testsupport::TlsClient> client;
  std::thread connecting([&] {
    client = std::make_unique<testsupport::TlsClient>(
        port, testsupport::TlsClientOptions{.trusted = pki.caCertificate});
  });
  Serve(io, acceptor.accept(io.get_executor()), sink, workers, serving);
  std::thread loop([&] { io.run(); });
  connecting.join();
  ASSERT_TRUE(client->handshaken()) << client->failure();

  sink.SetOpen(false);
  ASSERT_TRUE(client->Send("first"));
  ASSERT_TRUE(sink.WaitForChunks(1));
  // Seven records of at most 16 KiB wait while the first chunk is stored:
  // the next read gathers them all, as a clear-text read would.
  const std::string bulk(100000, 'x');
  ASSERT_TRUE(client->Send(bulk));
  std::this_thread::sleep_for(100ms);
  sink.SetOpen(true);
  ASSERT_TRUE(sink.WaitForChunks(2));
  EXPECT_EQ(sink.Chunks(), (std::vector<std::string>{"first", bulk}));

  client->Close();
  loop.join();
  workers.join();
}

TEST(ReadLoop, AWaitingConnectionKeepsItsPagesUntilItHasBeenIdleForThePeriod) {
  RecordingSink sink;
  ServedConnection connection(sink);
  IdlePages& idle = connection.idle();
  connection.Send(std::string(3 * 4096, 'x'));
  ASSERT_TRUE(sink.WaitForChunks(1));
  const char* buffer = sink.LastChunk();
  // A pause far longer than the linger: the connection waits, pages kept,
  // so that a client that writes again reads into them without faults.
  std::this_thread::sleep_for(100ms);
  idle.Sweep(IdlePages::Clock::now());
  EXPECT_TRUE(Resident(buffer) && Resident(buffer + 2 * 4096));
  // Idle for the whole period: they go back.
  idle.Sweep(IdlePages::Clock::now() + 1s);
  EXPECT_FALSE(Resident(buffer));
  EXPECT_FALSE(Resident(buffer + 2 * 4096));
  connection.Send("again");
  ASSERT_TRUE(sink.WaitForChunks(2));
  EXPECT_EQ(sink.LastChunk(), buffer);
  EXPECT_EQ(sink.Chunks().back(), "again");
}

}  // namespace
}  // namespace logcollector::intake
