// What each sender may take (its connections, its budget of bytes), and
// how refusals are said when a flood of them comes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "intake/refusals.hpp"
#include "intake/senders.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace logcollector::intake;
using namespace std::chrono_literals;
using asio::ip::make_address;
using testsupport::LogCapture;
using Clock = std::chrono::steady_clock;

TEST(Senders, ASenderIsItsAddressWithoutPortOrMapping) {
  const struct {
    std::string address;
    std::string sender;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8::7", "2001:db8::7"},
      {"fe80::1%1", "fe80::1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SenderOf(make_address(c.address)).to_string(), c.sender) << c.address;
  }
}

TEST(Senders, EachSenderHoldsAtMostItsConnectionsAndGivesThemBackAtTheirEnd) {
  Senders senders(SenderLimits{0, 2, 0});
  std::vector<SenderSeat> seats(3);
  EXPECT_TRUE(senders.Enter(make_address("192.0.2.7"), seats[0]));
  // The same sender over IPv4-mapped IPv6.
  EXPECT_TRUE(senders.Enter(make_address("::ffff:192.0.2.7"), seats[1]));
  SenderSeat refused;
  EXPECT_FALSE(senders.Enter(make_address("192.0.2.7"), refused));
  EXPECT_TRUE(senders.Enter(make_address("192.0.2.8"), seats[2]));
  EXPECT_EQ(senders.Known(), 2u);
  // Moved seats are held once.
  SenderSeat moved = std::move(seats[0]);
  seats[0] = SenderSeat();
  EXPECT_FALSE(senders.Enter(make_address("192.0.2.7"), refused));
  moved = SenderSeat();
  EXPECT_TRUE(senders.Enter(make_address("192.0.2.7"), refused));
  // A seat taken again gives its place back first.
  EXPECT_TRUE(senders.Enter(make_address("192.0.2.7"), refused));
  EXPECT_FALSE(senders.Enter(make_address("192.0.2.7"), moved));
  seats.clear();
  refused = SenderSeat();
  // Without a budget to refill, a sender without connections holds nothing.
  EXPECT_EQ(senders.Known(), 0u);
}

TEST(Senders, ASendersConnectionsShareOneBudgetThatRefillsAtTheRate) {
  constexpr std::uint64_t kRate = 1000;
  Senders senders(SenderLimits{0, 0, kRate});
  SenderSeat first, second, other;
  ASSERT_TRUE(senders.Enter(make_address("192.0.2.7"), first));
  ASSERT_TRUE(senders.Enter(make_address("192.0.2.7"), second));
  ASSERT_TRUE(senders.Enter(make_address("192.0.2.8"), other));
  ASSERT_TRUE(first.Limited());
  const Clock::time_point now = Clock::now();
  // A second's worth is there at once; a read is never cut short, and
  // what it takes beyond the budget is waited for by all of the sender's
  // connections.
  first.Spend(600, now);
  EXPECT_EQ(second.Delay(now), Clock::duration::zero());
  second.Spend(900, now);
  EXPECT_NEAR(std::chrono::duration<double>(first.Delay(now)).count(), 0.5, 0.001);
  EXPECT_EQ(senders.Held(now), 1u);
  // Another sender's budget is its own.
  EXPECT_EQ(other.Delay(now), Clock::duration::zero());
  EXPECT_NEAR(std::chrono::duration<double>(second.Delay(now + 200ms)).count(), 0.3, 0.001);
  EXPECT_EQ(first.Delay(now + 500ms), Clock::duration::zero());
  EXPECT_EQ(senders.Held(now + 600ms), 0u);
}

TEST(Senders, ASenderInDebtIsRememberedUntilItsBudgetHasRefilled) {
  Senders senders(SenderLimits{0, 0, 1000});
  {
    SenderSeat seat;
    ASSERT_TRUE(senders.Enter(make_address("192.0.2.7"), seat));
    seat.Spend(3000, Clock::now());
  }
  // Leaving and coming back does not refill the budget sooner.
  EXPECT_EQ(senders.Known(), 1u);
  SenderSeat back;
  ASSERT_TRUE(senders.Enter(make_address("192.0.2.7"), back));
  EXPECT_GT(back.Delay(Clock::now()), 1500ms);
  back = SenderSeat();
  senders.Sweep(Clock::now());
  EXPECT_EQ(senders.Known(), 1u);
  senders.Sweep(Clock::now() + 4s);
  EXPECT_EQ(senders.Known(), 0u);
}

TEST(Senders, ConnectionsOfOneSenderOnManyThreadsKeepItsCountExact) {
  Senders senders(SenderLimits{0, 4, 1 << 20});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        SenderSeat seat;
        if (senders.Enter(make_address("192.0.2.7"), seat)) seat.Spend(10, Clock::now());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<SenderSeat> seats(5);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(senders.Enter(make_address("192.0.2.7"), seats[i]));
  EXPECT_FALSE(senders.Enter(make_address("192.0.2.7"), seats[4]));
}

constexpr logcollector::logger::LogLevel kErrors[] = {logcollector::logger::LogLevel::Error};

TEST(RefusalLines, AFloodIsSaidOncePerSenderPerWindowWithItsCount) {
  LogCapture errors(kErrors);
  RefusalLines lines;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    lines.Say("192.0.2.7", "refused connection from 192.0.2.7:" + std::to_string(i),
              start + i * 1ms);
  }
  lines.Say("192.0.2.8", "refused connection from 192.0.2.8:1", start);
  lines.Flush(start + 5s);  // within the window: nothing more
  EXPECT_EQ(errors.Messages(),
            (std::vector<std::string>{"refused connection from 192.0.2.7:0 (192.0.2.7: 1 refusal "
                                      "since its last line)",
                                      "refused connection from 192.0.2.8:1 (192.0.2.8: 1 refusal "
                                      "since its last line)"}));
  lines.Flush(start + 10s);
  // The rest, said with the latest of them; the quiet sender is forgotten.
  ASSERT_EQ(errors.Messages().size(), 3u);
  EXPECT_EQ(errors.Messages()[2],
            "refused connection from 192.0.2.7:999 (192.0.2.7: 999 refusals since its last line)");
  // The next refusal within the new window waits for it.
  lines.Say("192.0.2.7", "refused connection from 192.0.2.7:1000", start + 11s);
  lines.Flush(start + 12s);
  EXPECT_EQ(errors.Messages().size(), 3u);
  lines.Flush(start + 20s);
  ASSERT_EQ(errors.Messages().size(), 4u);
  EXPECT_EQ(errors.Messages()[3],
            "refused connection from 192.0.2.7:1000 (192.0.2.7: 1 refusal since its last line)");
  // A new refusal a window after its last line is said at once.
  lines.Flush(start + 31s);
  lines.Say("192.0.2.7", "refused connection from 192.0.2.7:1001", start + 31s);
  EXPECT_EQ(errors.Messages().size(), 5u);
}

TEST(RefusalLines, SendersPastTheMostRememberedAreCountedTogether) {
  LogCapture errors(kErrors);
  RefusalLines lines;
  const Clock::time_point start = Clock::now();
  const std::size_t senders = RefusalLines::kMostSenders + 50;
  for (std::size_t i = 0; i < senders; ++i) {
    const std::string sender = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    lines.Say(sender, "refused connection from " + sender + ":1", start);
  }
  // Each remembered sender's first line, and one for the first of the others;
  // the other 49 are said together a window later.
  EXPECT_EQ(errors.Messages().size(), RefusalLines::kMostSenders + 1);
  lines.FlushAll();
  ASSERT_EQ(errors.Messages().size(), RefusalLines::kMostSenders + 2);
  EXPECT_EQ(errors.Messages().back(),
            "refused connection from 10.0.39.65:1 (other senders: 49 refusals since their "
            "last line)");
}

}  // namespace
