// The spooled store's bound on its size, with many stores at once.

#include "storage/database/spooled_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/database/spooled.hpp"
#include "storage/spool/frame.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using logcollector::storage::database::BatchOutcome;
using logcollector::storage::database::Server;
using logcollector::storage::database::SpooledChunk;
using logcollector::storage::database::SpooledStore;

// A database that is away: every chunk is held back in the spool.
class AwayDatabase final : public Server {
 public:
  std::unique_ptr<Connection> Connect(std::string& why) override {
    why = "away";
    return nullptr;
  }
  BatchOutcome Insert(Connection&, std::span<const SpooledChunk>, Budget) override {
    return {0, false, "away"};
  }
  std::string_view InsertUnspooled(std::string_view, std::string_view) override {
    ADD_FAILURE() << "a chunk went around the spool";
    return {};
  }
  void SayConnectFailed() override {}
};

// Stores that all check for room at once take no more than the bound
// together: those that find none wait, however many pass at the same time.
TEST(SpooledStore, StoresAtOnceNeverPassTheBoundTogether) {
  constexpr int kStores = 64;
  const std::string chunk(4000, 'x');
  const std::string address = "127.0.0.1:40000";
  const std::size_t frame = logcollector::storage::spool::kFrameHeaderBytes +
                            logcollector::storage::database::EncodeSpooledChunk(
                                logcollector::storage::database::NewSpooledChunk(chunk, address))
                                .size();
  constexpr std::uint64_t kBound = 64 * 1024;
  // The segment's header, then as many records as fit.
  const std::uint64_t fit = (kBound - logcollector::storage::spool::kFileHeaderBytes) / frame;
  testsupport::TempDir dir;
  auto [store, error] =
      SpooledStore::Open({dir.path().string(), kBound}, std::make_unique<AwayDatabase>());
  ASSERT_TRUE(store) << error.Text();

  std::atomic<std::uint64_t> returned{0};
  std::latch ready(kStores);
  std::vector<std::jthread> stores;
  for (int i = 0; i < kStores; ++i) {
    stores.emplace_back([&] {
      ready.arrive_and_wait();
      store->Store(chunk, address);
      ++returned;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((returned < fit || !store->Status().full) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const auto status = store->Status();
  EXPECT_TRUE(status.full);
  EXPECT_LE(status.bytes, kBound);
  EXPECT_EQ(returned.load(), fit);
  // A stop lets the waiting stores go on past the bound.
  store->Stopping();
  stores.clear();
  EXPECT_EQ(returned.load(), static_cast<std::uint64_t>(kStores));
  EXPECT_EQ(store->Status().chunks, static_cast<std::uint64_t>(kStores));
}

}  // namespace
