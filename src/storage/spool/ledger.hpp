#pragma once

// Who has each record of the spool: the live path (the worker that read a
// chunk inserts it at once) or the replay (one thread stores what is held
// back, in order, from the head). The one owner of that state; it does no
// input or output and takes no lock: its user holds one around each call.
//
// Records are numbered in the order they were appended since the spool was
// opened, from 0 (those found at the opening come first). Each number from
// head() to next() - 1 is in exactly one of three states:
//   - live:   noted Inserting; its worker is inserting it;
//   - stored: noted Stored, by its worker or by the replay;
//   - held:   not noted; waiting for the replay.
// Numbers below head() are stored and given back to the spool.
//
// Invariants, after every call:
//   - head() <= every noted number < next();
//   - Held() == next() - head() - (notes), and Chunks() == next() - head():
//     every gauge follows from these numbers, not from a count of its own;
//   - a record is admitted live only while nothing is held back, so a
//     sender (one chunk at a time) never has a chunk stored past an earlier
//     one of its own that is held.
// A live record that fails becomes held; one stored by its worker stays
// noted until every number before it is stored, then the head passes it.
//
// Records found at the opening in segments not yet checked come before all
// others, but their number is known only once they are checked. Until
// CountEarlier tells it, every record is admitted held, and nothing is
// noted, stored or released: the numbers are a count from the head, and
// the earlier records are put in front of them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "storage/spool/spool_log.hpp"

namespace logcollector::storage::spool {

class Ledger {
 public:
  // Starts after the records found at the opening, all held back; with
  // earlierToCount, more are to come in front of them (CountEarlier).
  explicit Ledger(std::uint64_t recovered, bool earlierToCount = false)
      : next_(recovered), earlierToCount_(earlierToCount) {}

  // The earlier segments were checked: their records come first, held.
  void CountEarlier(std::uint64_t records) {
    next_ += records;
    earlierToCount_ = false;
  }
  bool EarlierToCount() const { return earlierToCount_; }

  struct Admission {
    std::uint64_t seq = 0;
    bool live = false;  // the caller inserts it now; otherwise it is held
  };
  // A record was appended; `next` is where the record after it begins.
  Admission Admit(Position next);

  // The live insert of seq stored it. True when seq is the head: the
  // replay may now release it.
  bool LiveStored(std::uint64_t seq);
  // The live insert of seq failed: it is held back from now on. True when
  // nothing was held back before (holding back begins).
  bool LiveFailed(std::uint64_t seq);

  // Of the first `window` records from the head, the numbers of the held
  // ones, in order.
  std::vector<std::uint64_t> HeldIn(std::size_t window) const;
  // The replay stored (or set aside) the held record seq; `next` is where
  // the record after it begins.
  void ReplayStored(std::uint64_t seq, Position next);

  struct Stretch {
    std::uint64_t count = 0;
    Position next;  // where the record after the last of them begins
  };
  // The stored records at the head, before the first that is not; none
  // when the head is not stored.
  std::optional<Stretch> StoredHead() const;
  // The first `count` records, stored, were given back to the spool.
  void Released(std::uint64_t count);

  std::uint64_t head() const { return head_; }
  std::uint64_t next() const { return next_; }
  std::uint64_t Held() const { return next_ - head_ - notes_.size(); }
  std::uint64_t Chunks() const { return next_ - head_; }
  bool HeadStored() const;

 private:
  enum class State { Inserting, Stored };
  struct Note {
    State state = State::Inserting;
    Position next;
  };
  std::map<std::uint64_t, Note> notes_;
  std::uint64_t head_ = 0;
  std::uint64_t next_ = 0;
  bool earlierToCount_ = false;
};

}  // namespace logcollector::storage::spool
