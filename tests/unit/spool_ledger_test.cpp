// The spool's ledger under random schedules: senders that append one chunk
// at a time, live inserts that finish in any order or fail, a database that
// comes and goes, and a replay that stores part of a batch. After every step
// the ledger must agree with what really happened, and once the database
// answers nothing may stay stuck.
//
// Each schedule follows from its seed (support/simulation.hpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "storage/spool/ledger.hpp"
#include "support/simulation.hpp"

namespace {

using logcollector::storage::spool::Ledger;
using logcollector::storage::spool::Position;

// Where the record after record seq begins: one segment, a record a byte.
Position After(std::uint64_t seq) { return {1, seq + 1}; }

class Simulation {
 public:
  explicit Simulation(std::uint64_t seed) : random_(seed) {
    // Some chunks were in the spool before the start: held back.
    recovered_ = Pick(0, 3);
    ledger_.emplace(recovered_);
    for (std::uint64_t seq = 0; seq < recovered_; ++seq) {
      truth_[seq] = Truth::Held;
      sender_[seq] = -1;
    }
  }

  // Runs the schedule; the failure, if any, says what broke at which step.
  std::optional<std::string> Run() {
    const int steps = static_cast<int>(Pick(20, 300));
    for (step_ = 0; step_ < steps; ++step_) {
      Act();
      if (auto broken = Check()) return broken;
    }
    // The database answers from now on, and no insert fails again: every
    // chunk must reach it, and the ledger must empty.
    databaseUp_ = true;
    failures_ = false;
    for (int rounds = 0; rounds < 10000 && !Quiet(); ++rounds) {
      if (!inFlight_.empty()) FinishLive(Pick(0, inFlight_.size() - 1));
      Replay();
      if (auto broken = Check()) return broken;
    }
    if (!Quiet()) return Say("stuck once the database answers");
    if (ledger_->Chunks() != 0 || ledger_->head() != ledger_->next()) {
      return Say("chunks left in the ledger once everything is stored");
    }
    for (const auto& [seq, state] : truth_) {
      if (state != Truth::Released) return Say("chunk " + std::to_string(seq) + " never stored");
    }
    return std::nullopt;
  }

 private:
  enum class Truth { Live, Held, Stored, Released };
  static constexpr int kSenders = 4;

  std::uint64_t Pick(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  bool Chance(int percent) { return Pick(1, 100) <= static_cast<std::uint64_t>(percent); }

  void Act() {
    switch (Pick(0, 4)) {
      case 0:
      case 1:
        Send(static_cast<int>(Pick(0, kSenders - 1)));
        break;
      case 2:
        if (!inFlight_.empty()) FinishLive(Pick(0, inFlight_.size() - 1));
        break;
      case 3:
        Replay();
        break;
      case 4:
        if (Chance(30)) databaseUp_ = !databaseUp_;
        break;
    }
  }

  // A sender with no chunk in flight appends its next one.
  void Send(int sender) {
    for (std::uint64_t seq : inFlight_) {
      if (sender_[seq] == sender) return;
    }
    const Ledger::Admission admission = ledger_->Admit(After(ledger_->next()));
    sender_[admission.seq] = sender;
    if (admission.live) {
      truth_[admission.seq] = Truth::Live;
      inFlight_.push_back(admission.seq);
    } else {
      truth_[admission.seq] = Truth::Held;
    }
  }

  // One live insert ends: stored, or failed and held back.
  void FinishLive(std::uint64_t index) {
    const std::uint64_t seq = inFlight_[index];
    inFlight_.erase(inFlight_.begin() + static_cast<std::ptrdiff_t>(index));
    if (databaseUp_ && !(failures_ && Chance(20))) {
      Store(seq);
      truth_[seq] = Truth::Stored;
      ledger_->LiveStored(seq);
    } else {
      truth_[seq] = Truth::Held;
      ledger_->LiveFailed(seq);
    }
  }

  // What the replayer does in one turn: release the stored head, then store
  // part or all of a window's held records, in order.
  void Replay() {
    if (const auto stretch = ledger_->StoredHead()) {
      if (stretch->next != After(ledger_->head() + stretch->count - 1)) {
        broken_ = "the stored head ends at the wrong place";
      }
      for (std::uint64_t seq = ledger_->head(); seq < ledger_->head() + stretch->count; ++seq) {
        if (truth_[seq] != Truth::Stored) broken_ = "released a chunk that is not stored";
        truth_[seq] = Truth::Released;
      }
      ledger_->Released(stretch->count);
    }
    if (!databaseUp_) return;
    const std::vector<std::uint64_t> held = ledger_->HeldIn(Pick(1, 6));
    const std::uint64_t stored = failures_ ? Pick(0, held.size()) : held.size();
    for (std::uint64_t i = 0; i < stored; ++i) {
      const std::uint64_t seq = held[i];
      if (truth_[seq] != Truth::Held) broken_ = "the replay was given a chunk that is not held";
      Store(seq);
      truth_[seq] = Truth::Stored;
      ledger_->ReplayStored(seq, After(seq));
    }
  }

  void Store(std::uint64_t seq) {
    if (!database_.insert(seq).second) broken_ = "chunk " + std::to_string(seq) + " stored twice";
    const int sender = sender_[seq];
    if (sender < 0) return;
    if (auto last = lastStored_.find(sender); last != lastStored_.end() && last->second > seq) {
      broken_ = "sender " + std::to_string(sender) + "'s chunk " + std::to_string(seq) +
                " stored after its later chunk " + std::to_string(last->second);
    }
    lastStored_[sender] = seq;
  }

  bool Quiet() const { return inFlight_.empty() && ledger_->Chunks() == 0; }

  std::optional<std::string> Check() {
    if (broken_) return Say(*broken_);
    std::uint64_t held = 0;
    std::uint64_t unreleased = 0;
    std::uint64_t head = 0;
    while (truth_.count(head) && truth_[head] == Truth::Released) ++head;
    for (const auto& [seq, state] : truth_) {
      if (state == Truth::Held) ++held;
      if (state != Truth::Released) ++unreleased;
      if (state == Truth::Released && seq >= head) return Say("released past a gap");
    }
    if (ledger_->head() != head) return Say("the head is not the first chunk not released");
    if (ledger_->Held() != held) {
      return Say("held: the ledger says " + std::to_string(ledger_->Held()) + ", the truth is " +
                 std::to_string(held));
    }
    if (ledger_->Chunks() != unreleased) return Say("the chunk gauge is not the truth");
    return std::nullopt;
  }

  std::string Say(const std::string& what) const {
    std::ostringstream text;
    text << what << " at step " << step_;
    return text.str();
  }

  std::mt19937_64 random_;
  std::uint64_t recovered_ = 0;
  std::optional<Ledger> ledger_;
  std::map<std::uint64_t, Truth> truth_;
  std::map<std::uint64_t, int> sender_;  // -1: from before the start
  std::vector<std::uint64_t> inFlight_;
  std::set<std::uint64_t> database_;
  std::map<int, std::uint64_t> lastStored_;
  bool databaseUp_ = true;
  bool failures_ = true;
  int step_ = 0;
  std::optional<std::string> broken_;
};

TEST(SpoolLedgerSimulation, EveryScheduleStoresEachChunkOnceInOrderAndNothingSticks) {
  testsupport::RunSchedules(5000, [](std::uint64_t seed) { return Simulation(seed).Run(); });
}

// The schedule that the review found, step by step: three inserts at once
// that end out of order, the middle one failing.
TEST(SpoolLedger, InsertsThatEndOutOfOrderLeaveNoPhantomBacklog) {
  Ledger ledger(0);
  for (std::uint64_t seq = 0; seq < 10; ++seq) {
    ASSERT_TRUE(ledger.Admit(After(seq)).live);
    ledger.LiveStored(seq);
  }
  ledger.Released(ledger.StoredHead()->count);
  const auto first = ledger.Admit(After(10));
  const auto second = ledger.Admit(After(11));
  const auto third = ledger.Admit(After(12));
  ASSERT_TRUE(first.live && second.live && third.live);
  EXPECT_TRUE(ledger.LiveFailed(second.seq));  // dropped after 0.8 s
  ledger.LiveStored(first.seq);                // passed after 1.2 s
  // The replay releases the first, and finds the second held.
  ledger.Released(ledger.StoredHead()->count);
  EXPECT_EQ(ledger.HeldIn(10), std::vector<std::uint64_t>{11});
  ledger.LiveStored(third.seq);  // passed after 2.2 s: still noted
  ledger.ReplayStored(11, After(11));
  const auto rest = ledger.StoredHead();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->count, 2u);
  ledger.Released(rest->count);
  EXPECT_EQ(ledger.Chunks(), 0u);
  EXPECT_EQ(ledger.Held(), 0u);
  EXPECT_TRUE(ledger.Admit(After(13)).live);
}

}  // namespace
