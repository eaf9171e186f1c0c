/*
 * Keeps live and stored numbers as notes in an ordered map, so a held number is a gap. Admit
 * extends the range, and the live and replay calls change notes. StoredHead measures the run that
 * Released then drops.
 */
#include "storage/spool/ledger.hpp"

#include <algorithm>

namespace logcollector::storage::spool {

Ledger::Admission Ledger::Admit(Position next) {
  // Tested before next_ grows, since the new number, not yet noted, would itself count as held.
  const bool live = !earlierToCount_ && Held() == 0;
  const Admission admission{next_++, live};
  if (admission.live) notes_.emplace(admission.seq, Note{State::Inserting, next});
  return admission;
}

bool Ledger::LiveStored(std::uint64_t seq) {
  const auto note = notes_.find(seq);
  if (note != notes_.end()) note->second.state = State::Stored;
  return seq == head_;
}

bool Ledger::LiveFailed(std::uint64_t seq) {
  // Read before the erase, which turns seq into a held number.
  const bool began = Held() == 0;
  notes_.erase(seq);
  return began;
}

std::vector<std::uint64_t> Ledger::HeldIn(std::size_t window) const {
  std::vector<std::uint64_t> held;
  const std::uint64_t end = std::min<std::uint64_t>(next_, head_ + window);
  // With head 5, next 9, window 3 and notes 5 and 7, only 6 is returned.
  auto note = notes_.lower_bound(head_);
  for (std::uint64_t seq = head_; seq < end; ++seq) {
    if (note != notes_.end() && note->first == seq) {
      ++note;
    } else {
      held.push_back(seq);
    }
  }
  return held;
}

void Ledger::ReplayStored(std::uint64_t seq, Position next) {
  if (seq < head_ || seq >= next_) return;
  notes_.insert_or_assign(seq, Note{State::Stored, next});
}

std::optional<Ledger::Stretch> Ledger::StoredHead() const {
  Stretch stretch;
  for (auto note = notes_.begin(); note != notes_.end(); ++note) {
    // A gap or unfinished insert ends the run: head 5 with 5, 6 and 8 stored gives 2.
    if (note->first != head_ + stretch.count || note->second.state != State::Stored) break;
    stretch.next = note->second.next;
    ++stretch.count;
  }
  if (stretch.count == 0) return std::nullopt;
  return stretch;
}

void Ledger::Released(std::uint64_t count) {
  // Only the released numbers: the notes after them (live ones among
  // them) stay, whether or not the number just after is held.
  notes_.erase(notes_.begin(), notes_.lower_bound(head_ + count));
  // Moved last, because the erase counts from the old head.
  head_ += count;
}

bool Ledger::HeadStored() const {
  return !notes_.empty() && notes_.begin()->first == head_ &&
         notes_.begin()->second.state == State::Stored;
}

}  // namespace logcollector::storage::spool
