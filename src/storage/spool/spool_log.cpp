#include "storage/spool/spool_log.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "platform/platform.hpp"
#include "storage/spool/frame.hpp"

namespace logcollector::storage::spool {

struct SpoolLog::Segment {
  std::uint64_t number = 0;
  std::string path;
  Framing framing;  // set when the segment is made or opened, then never changed
  platform::DurableFile file;
  std::uint64_t size = 0;
  std::uint64_t records = 0;  // in the file, released or not
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSegmentSuffix = ".spool";
// A segment being rewritten without its damaged regions; it replaces the
// segment only once it is complete and on stable storage.
constexpr std::string_view kRewriteSuffix = ".spool.new";
constexpr std::size_t kNumberDigits = 20;
// Made and removed at each opening to see that files can be written and
// flushed here: a name that no segment, and no file of the operator's, has.
constexpr std::string_view kProbeName = ".logcollector-probe.tmp";
// Held locked while the spool is open: one directory serves one instance.
constexpr std::string_view kLockName = ".logcollector.lock";

std::string SegmentName(std::uint64_t number, std::string_view suffix) {
  std::string name = std::to_string(number);
  name.insert(0, kNumberDigits - name.size(), '0');
  name += suffix;
  return name;
}

// The segment's number when the file name is one of a segment's with this
// suffix.
bool ParseSegmentName(const std::string& name, std::string_view suffix, std::uint64_t& number) {
  if (name.size() != kNumberDigits + suffix.size() || !name.ends_with(suffix)) return false;
  const char* end = name.data() + kNumberDigits;
  auto [stop, error] = std::from_chars(name.data(), end, number);
  return error == std::errc{} && stop == end;
}

Failure Refused(const std::string& what, std::error_code ec) {
  return Failure::FromCode("SPOOL_DIR: " + what, ec);
}

// A region of a segment that failed its check.
struct Region {
  std::size_t from = 0;
  std::size_t to = 0;
};

struct Scan {
  std::uint64_t records = 0;
  std::vector<Region> damaged;
  std::size_t wholeEnd = 0;  // where the last whole frame ends
  bool tornTail = false;     // the bytes after wholeEnd are an unfinished append
};

// Checks every frame of a segment's bytes. What fails its check up to the
// next whole frame is damaged (in a version 1 segment, everything after it:
// see frame.hpp). Only a frame at the end of the last segment that runs
// past the end of the file is an append that a crash cut short; a complete
// frame that fails its check there was acknowledged once, and is damage.
Scan ScanSegment(std::string_view bytes, const Framing& framing, bool last) {
  Scan scan;
  std::size_t at = framing.FirstFrame();
  scan.wholeEnd = at;
  while (at < bytes.size()) {
    const Frame frame = ReadFrame(bytes.substr(at), framing);
    if (frame.state == Frame::State::Whole) {
      ++scan.records;
      at += frame.bytes;
      scan.wholeEnd = at;
      continue;
    }
    const std::size_t next = FindWholeFrame(bytes, at + 1, framing);
    if (next == std::string_view::npos) {
      if (last && frame.state == Frame::State::Cut) {
        scan.tornTail = true;
      } else {
        scan.damaged.push_back({at, bytes.size()});
      }
      break;
    }
    scan.damaged.push_back({at, next});
    at = next;
  }
  return scan;
}

// The open file holds these bytes and nothing else, on stable storage.
std::error_code Rewrite(platform::DurableFile& file, std::string_view bytes) {
  if (auto ec = file.Truncate(0)) return ec;
  if (auto ec = file.Append(bytes)) return ec;
  return file.Sync();
}

std::error_code WriteDurably(const std::string& path, std::string_view bytes) {
  platform::DurableFile file;
  if (auto ec = platform::DurableFile::Open(path, file)) return ec;
  return Rewrite(file, bytes);
}

}  // namespace

SpoolLog::SpoolLog(Options options) : options_(std::move(options)) {}

SpoolLog::~SpoolLog() = default;

Outcome<std::unique_ptr<SpoolLog>> SpoolLog::Open(const Options& options, Recovery& found) {
  using Result = Outcome<std::unique_ptr<SpoolLog>>;
  found = {};
  std::error_code ec;
  if (!fs::is_directory(options.directory, ec)) {
    return Result::Failed(Failure("SPOOL_DIR: \"" + options.directory + "\" is not a directory"));
  }
  std::unique_ptr<SpoolLog> log(new SpoolLog(options));
  const fs::path directory(options.directory);
  {
    const std::string lockPath = (directory / kLockName).string();
    const std::error_code failed = platform::DurableFile::OpenLocked(lockPath, log->lock_);
    if (failed == std::errc::resource_unavailable_try_again) {
      return Result::Failed(Failure("SPOOL_DIR: \"" + options.directory +
                                    "\" is in use by another instance (it holds \"" +
                                    std::string(kLockName) + "\")"));
    }
    if (failed) return Result::Failed(Refused("cannot lock \"" + lockPath + "\"", failed));
  }
  // New segments will be created here: that must work now, not at the
  // first roll-over.
  {
    const std::string probe = (directory / kProbeName).string();
    std::error_code failed = WriteDurably(probe, "probe");
    if (!failed) failed = platform::SyncDirectory(options.directory);
    std::error_code ignored;
    fs::remove(probe, ignored);
    if (failed) {
      return Result::Failed(
          Refused("cannot write and flush a file in \"" + options.directory + "\"", failed));
    }
  }

  // A rewrite that a crash interrupted: the segment is whole as long as it
  // is there, and the rewrite is whole once the segment has been removed.
  std::vector<std::uint64_t> numbers;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    std::uint64_t number = 0;
    if (ParseSegmentName(name, kRewriteSuffix, number)) {
      const fs::path segment = directory / SegmentName(number, kSegmentSuffix);
      if (fs::exists(segment)) {
        fs::remove(entry.path(), ec);
      } else {
        fs::rename(entry.path(), segment, ec);
        if (!ec) numbers.push_back(number);
      }
      if (ec) return Result::Failed(Refused("cannot finish the rewrite of " + name, ec));
    } else if (ParseSegmentName(name, kSegmentSuffix, number)) {
      numbers.push_back(number);
    }
  }
  if (ec) return Result::Failed(Refused("cannot list \"" + options.directory + "\"", ec));
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto segment = std::make_shared<Segment>();
    segment->number = numbers[i];
    segment->path = (directory / SegmentName(numbers[i], kSegmentSuffix)).string();
    if (auto failed = platform::DurableFile::Open(segment->path, segment->file)) {
      return Result::Failed(Refused("cannot open \"" + segment->path + "\"", failed));
    }
    if (auto failed = segment->file.Size(segment->size)) {
      return Result::Failed(Refused("cannot read \"" + segment->path + "\"", failed));
    }
    log->diskBytes_ += segment->size;
    log->segments_.push_back(std::move(segment));
  }
  // The last segment takes appends: it is checked now. The earlier ones are
  // checked by CheckEarlier.
  if (!log->segments_.empty()) {
    log->unchecked_ = log->segments_.size() - 1;
    if (Failure failed = log->CheckSegment(*log->segments_.back(), true, found)) {
      return Result::Failed(std::move(failed));
    }
  }
  // Appends go to a segment of this build's format: after a spool of the
  // earlier one, a new segment begins.
  if (log->segments_.empty() || log->segments_.back()->framing.version != 2) {
    const std::uint64_t number = log->segments_.empty() ? 1 : log->segments_.back()->number + 1;
    if (auto failed = log->StartSegment(number)) {
      return Result::Failed(
          Refused("cannot create a segment in \"" + options.directory + "\"", failed));
    }
  }
  const Segment& first = *log->segments_.front();
  const Segment& tail = *log->segments_.back();
  log->head_ = {first.number, first.framing.FirstFrame()};
  log->written_ = log->durable_ = {tail.number, tail.size};
  return {std::move(log), {}};
}

Failure SpoolLog::CheckSegment(Segment& segment, bool last, Recovery& found) {
  const fs::path directory(options_.directory);
  // Counted into found only once the segment is mended: a check that
  // fails is done again whole.
  Recovery mine;
  std::string bytes;
  if (auto failed = segment.file.ReadAt(0, static_cast<std::size_t>(segment.size), bytes)) {
    return Refused("cannot read \"" + segment.path + "\"", failed);
  }
  const FileStart start = ReadFileStart(bytes);
  Scan scan;
  // What the rewrite of a damaged segment begins with, before the bytes
  // that are kept.
  std::string fresh;
  if (start.state == FileStart::State::Framed) {
    segment.framing = start.framing;
    scan = ScanSegment(bytes, segment.framing, last);
  } else {
    // Nothing yet, a header that a crash cut short, or one that fails its
    // check: the whole file is then damage, since its frames cannot be
    // told from their payloads without the marker. A new header takes
    // its place.
    segment.framing = NewFraming();
    fresh = FileHeader(segment.framing);
    if (start.state == FileStart::State::Damaged) {
      scan.damaged.push_back({0, bytes.size()});
    } else {
      if (auto failed = Rewrite(segment.file, fresh)) {
        return Refused("cannot write \"" + segment.path + "\"", failed);
      }
      bytes = fresh;
    }
  }
  mine.records += scan.records;
  if (scan.tornTail) {
    mine.tornTailBytes += bytes.size() - scan.wholeEnd;
    std::error_code failed = segment.file.Truncate(scan.wholeEnd);
    if (!failed) failed = segment.file.Sync();
    if (failed) return Refused("cannot cut \"" + segment.path + "\"", failed);
    bytes.resize(scan.wholeEnd);
  }
  if (!scan.damaged.empty()) {
    // Kept in quarantine first: should the rewrite not finish, they are
    // found again, and kept twice rather than lost.
    std::string kept = fresh;
    std::size_t from = 0;
    for (const Region& region : scan.damaged) {
      const std::string_view damaged =
          std::string_view(bytes).substr(region.from, region.to - region.from);
      if (auto failed = Quarantine(damaged)) {
        return Refused("cannot write the quarantine file", failed);
      }
      ++mine.damagedRegions;
      mine.damagedBytes += damaged.size();
      kept.append(bytes, from, region.from - from);
      from = region.to;
    }
    kept.append(bytes, from, std::string::npos);
    const std::string rewrite = (directory / SegmentName(segment.number, kRewriteSuffix)).string();
    std::error_code failed = WriteDurably(rewrite, kept);
    if (!failed) failed = platform::SyncDirectory(options_.directory);
    segment.file.Close();
    if (!failed) fs::remove(segment.path, failed);
    if (!failed) fs::rename(rewrite, segment.path, failed);
    if (!failed) failed = platform::SyncDirectory(options_.directory);
    if (!failed) failed = platform::DurableFile::Open(segment.path, segment.file);
    if (failed) return Refused("cannot rewrite \"" + segment.path + "\"", failed);
    bytes = std::move(kept);
  }
  // Its size as checked (what was cut or set aside is gone), counted in
  // place of the size found at the opening.
  diskBytes_ -= segment.size;
  diskBytes_ += bytes.size();
  segment.size = bytes.size();
  segment.records = scan.records;
  records_ += scan.records;
  found += mine;
  return {};
}

Failure SpoolLog::CheckEarlier(Recovery& found, const std::function<bool()>& stopping) {
  while (!stopping()) {
    std::shared_ptr<Segment> next;
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      if (checkedEarlier_ == unchecked_) break;
      next = segments_[checkedEarlier_];
      first = checkedEarlier_ == 0;
    }
    // Only the segments before the one that took appends at the opening:
    // no append, and no reader, reaches them until they are checked.
    if (Failure failed = CheckSegment(*next, false, found)) return failed;
    std::lock_guard lock(mutex_);
    if (first) head_ = {next->number, next->framing.FirstFrame()};
    ++checkedEarlier_;
  }
  return {};
}

bool SpoolLog::EarlierChecked() const {
  std::lock_guard lock(mutex_);
  return checkedEarlier_ == unchecked_;
}

std::error_code SpoolLog::StartSegment(std::uint64_t number) {
  auto segment = std::make_shared<Segment>();
  segment->number = number;
  segment->path = (fs::path(options_.directory) / SegmentName(number, kSegmentSuffix)).string();
  segment->framing = NewFraming();
  const std::string header = FileHeader(segment->framing);
  if (auto ec = platform::DurableFile::Open(segment->path, segment->file)) return ec;
  if (auto ec = Rewrite(segment->file, header)) return ec;
  // The new file's name must outlive a crash as surely as its records.
  if (auto ec = platform::SyncDirectory(options_.directory)) return ec;
  segment->size = header.size();
  diskBytes_ += segment->size;
  segments_.push_back(std::move(segment));
  return {};
}

std::error_code SpoolLog::Append(std::string_view payload, const Written& written) {
  if (payload.size() > kMaxPayloadBytes) return std::make_error_code(std::errc::message_size);
  // Framed outside the lock; the marker, which the check does not cover, is
  // the segment's that takes it.
  std::string frame;
  frame.reserve(kFrameHeaderBytes + payload.size());
  AppendFrame(frame, Framing{}, payload);

  std::unique_lock lock(mutex_);
  const Segment& last = *segments_.back();
  if (last.size > last.framing.FirstFrame() && last.size + frame.size() > options_.segmentBytes) {
    // The full segment is flushed whole before the next one begins, so that
    // a flush never spans two files.
    Segment& full = *segments_.back();
    if (auto ec = full.file.Sync()) return ec;
    durable_ = std::max(durable_, Position{full.number, full.size});
    if (auto ec = StartSegment(full.number + 1)) return ec;
  }
  Segment& tail = *segments_.back();
  std::copy(tail.framing.marker.begin(), tail.framing.marker.end(), frame.begin());
  if (auto ec = tail.file.Append(frame)) {
    // What was written of it is cut off again: the next frame must follow
    // the last whole one.
    (void)tail.file.Truncate(tail.size);
    return ec;
  }
  tail.size += frame.size();
  ++tail.records;
  diskBytes_ += frame.size();
  ++records_;
  written_ = {tail.number, tail.size};
  const Position mine = written_;
  if (written) written(mine);
  while (durable_ < mine) {
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    // This thread flushes for every append made so far.
    flushing_ = true;
    const Position target = written_;
    const std::shared_ptr<Segment> segment = segments_.back();
    lock.unlock();
    const std::error_code ec = segment->file.Sync();
    lock.lock();
    flushing_ = false;
    if (!ec) durable_ = std::max(durable_, target);
    flushed_.notify_all();
    if (ec) return ec;
  }
  return {};
}

std::error_code SpoolLog::ReadHead(std::size_t most, std::size_t mostBytes,
                                   std::vector<Record>& out) {
  out.clear();
  std::vector<std::shared_ptr<Segment>> segments;
  std::vector<std::uint64_t> ends;
  Position at;
  {
    std::lock_guard lock(mutex_);
    at = head_;
    for (const auto& segment : segments_) {
      if (segment->number < head_.segment || segment->number > durable_.segment) continue;
      segments.push_back(segment);
      ends.push_back(segment->number == durable_.segment ? durable_.offset : segment->size);
    }
  }
  std::size_t bytes = 0;
  std::string window;
  for (std::size_t i = 0; i < segments.size() && out.size() < most; ++i) {
    const Segment& segment = *segments[i];
    if (segment.number > at.segment) at = {segment.number, segment.framing.FirstFrame()};
    while (at.offset < ends[i] && out.size() < most && (out.empty() || bytes < mostBytes)) {
      // One read brings the batch, or at least the largest record.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
          ends[i] - at.offset, std::max(mostBytes, kFrameHeaderBytes + kMaxPayloadBytes)));
      if (auto ec = segment.file.ReadAt(at.offset, want, window)) return ec;
      std::string_view rest(window);
      bool progressed = false;
      while (!rest.empty() && out.size() < most && (out.empty() || bytes < mostBytes)) {
        const Frame frame = ReadFrame(rest, segment.framing);
        if (frame.state == Frame::State::Cut && progressed) break;  // read on from there
        if (frame.state != Frame::State::Whole) {
          // Damage: the records before it are the batch; at the head it is
          // for SetAsideDamage.
          if (!out.empty()) return {};
          return std::make_error_code(std::errc::illegal_byte_sequence);
        }
        at.offset += frame.bytes;
        bytes += frame.payload.size();
        out.push_back({std::string(frame.payload), at});
        rest.remove_prefix(frame.bytes);
        progressed = true;
      }
    }
  }
  return {};
}

std::error_code SpoolLog::Release(Position next, std::uint64_t count) {
  std::vector<std::shared_ptr<Segment>> removed;
  {
    std::lock_guard lock(mutex_);
    // How many records of its segment lie before the new head.
    if (next.segment == head_.segment) {
      headIndex_ += count;
    } else {
      std::uint64_t passed = 0;
      for (const auto& segment : segments_) {
        if (segment->number >= next.segment) break;
        if (segment->number >= head_.segment) {
          passed += segment->records - (segment->number == head_.segment ? headIndex_ : 0);
        }
      }
      headIndex_ = count - std::min(count, passed);
    }
    head_ = next;
    records_ -= std::min(records_.load(), count);
    setAside_.reset();
    while (segments_.size() > 1 && segments_.front()->number < head_.segment) {
      diskBytes_ -= segments_.front()->size;
      removed.push_back(std::move(segments_.front()));
      segments_.pop_front();
    }
    // A segment that the head has passed whole goes too, when another
    // already takes the appends.
    if (segments_.size() > 1 && head_.segment == segments_.front()->number &&
        head_.offset == segments_.front()->size) {
      diskBytes_ -= segments_.front()->size;
      removed.push_back(std::move(segments_.front()));
      segments_.pop_front();
      head_ = {segments_.front()->number, segments_.front()->framing.FirstFrame()};
      headIndex_ = 0;
    }
    // Everything released, and no append waiting for its flush: the last
    // segment starts again from nothing.
    Segment& tail = *segments_.back();
    const std::uint64_t empty = tail.framing.FirstFrame();
    if (segments_.size() == 1 && head_ == written_ && durable_ == written_ && tail.size > empty) {
      if (auto ec = tail.file.Truncate(empty)) return ec;
      diskBytes_ -= tail.size - empty;
      tail.size = empty;
      tail.records = 0;
      headIndex_ = 0;
      head_ = written_ = durable_ = {tail.number, empty};
    }
  }
  // Each file closes with its last owner: an append may still be flushing
  // a segment that a roll-over has made durable and the reader released.
  std::error_code failed;
  for (const auto& segment : removed) {
    std::error_code ec;
    fs::remove(segment->path, ec);
    if (ec && !failed) failed = ec;
  }
  return failed;
}

Outcome<SpoolLog::SetAside> SpoolLog::SetAsideDamage() {
  using Result = Outcome<SetAside>;
  std::lock_guard lock(mutex_);
  if (setAside_ && setAside_->from == head_) {
    SetAside again = *setAside_;
    again.again = true;
    return {again, {}};
  }
  const auto found = std::find_if(segments_.begin(), segments_.end(), [&](const auto& segment) {
    return segment->number == head_.segment;
  });
  if (found == segments_.end()) {
    return Result::Failed(Failure("the head's segment is not open"));
  }
  const Segment& segment = **found;
  std::string bytes;
  if (auto ec = segment.file.ReadAt(head_.offset, segment.size - head_.offset, bytes)) {
    return Result::Failed(Failure::FromCode("cannot read \"" + segment.path + "\"", ec));
  }
  // The damage reaches to the next whole record of the segment's marker,
  // which no payload can imitate. The records it held are those of the
  // segment not before the head and not after it; should the count of
  // those after meet more damage, everything to the segment's end is set
  // aside instead, so that the count stays exact.
  SetAside aside{head_, {segment.number, segment.size}, segment.records - headIndex_, 0};
  std::size_t to = FindWholeFrame(bytes, 1, segment.framing);
  if (to != std::string::npos) {
    std::uint64_t after = 0;
    std::size_t at = to;
    while (at < bytes.size()) {
      const Frame frame = ReadFrame(std::string_view(bytes).substr(at), segment.framing);
      if (frame.state != Frame::State::Whole) break;
      ++after;
      at += frame.bytes;
    }
    if (at == bytes.size()) {
      aside.to = {segment.number, head_.offset + to};
      aside.records -= std::min(aside.records, after);
    } else {
      to = bytes.size();
    }
  } else {
    to = bytes.size();
  }
  aside.bytes = to;
  // Kept before the head moves past it: a crash in between finds the
  // damage again, and keeps it twice rather than losing it.
  if (auto failed = QuarantineLocked(std::string_view(bytes).substr(0, to))) {
    return Result::Failed(Failure::FromCode("cannot write the quarantine file", failed));
  }
  setAside_ = aside;
  return {aside, {}};
}

std::error_code SpoolLog::Quarantine(std::string_view payload) {
  std::lock_guard lock(mutex_);
  return QuarantineLocked(payload);
}

std::error_code SpoolLog::QuarantineLocked(std::string_view payload) {
  // A damaged region larger than a record is kept in several.
  std::string frame;
  do {
    const std::string_view part = payload.substr(0, std::min(payload.size(), kMaxPayloadBytes));
    AppendFrame(frame, QuarantineFraming(), part);
    payload.remove_prefix(part.size());
  } while (!payload.empty());
  platform::DurableFile file;
  if (auto ec = platform::DurableFile::Open(QuarantinePath(), file)) return ec;
  if (auto ec = file.Append(frame)) return ec;
  return file.Sync();
}

std::string SpoolLog::QuarantinePath() const {
  return (fs::path(options_.directory) / "quarantine").string();
}

std::uint64_t SpoolLog::DiskBytes() const { return diskBytes_.load(); }

std::uint64_t SpoolLog::Records() const { return records_.load(); }

}  // namespace logcollector::storage::spool
