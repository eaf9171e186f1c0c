#pragma once

// Test support, shared with the fairness bench: watches what the service
// stores, as it comes. The files of a log directory are read as they grow,
// every millisecond, and told apart into paced lines ("p<sender>-<number>",
// each one write, so whole in one chunk) and a flood's bytes (anything
// without a 'p'). A line's arrival is the end of the read that found it:
// stored by then.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class StoreWatcher {
 public:
  struct Arrival {
    int sender;
    int number;
    std::chrono::steady_clock::time_point at;
  };
  using Clock = std::chrono::steady_clock;
  using Samples = std::vector<std::pair<Clock::time_point, std::uint64_t>>;

  explicit StoreWatcher(std::filesystem::path dir)
      : dir_(std::move(dir)), thread_([this] { Run(); }) {}
  ~StoreWatcher() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Arrival> Arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  std::uint64_t FloodBytes() {
    std::lock_guard lock(mutex_);
    return flood_;
  }
  // The flood's bytes stored so far, after each look.
  Samples FloodSamples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // When the files last grew.
  Clock::time_point LastGrowth() {
    std::lock_guard lock(mutex_);
    return lastGrowth_;
  }

 private:
  void Run() {
    std::map<std::filesystem::path, std::uintmax_t> offsets;
    std::vector<char> buffer(4 << 20);
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::error_code ec;
      std::set<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(dir_, ec))
        files.insert(entry.path());
      for (const std::filesystem::path& file : files) {
        std::uintmax_t& offset = offsets[file];
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0) continue;
        for (;;) {
          const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
          if (n <= 0) break;
          // Stored by the time the read returned: a read of a large
          // backlog takes a while, and lines written meanwhile are in it.
          Take(file, std::string_view(buffer.data(), static_cast<std::size_t>(n)), Clock::now());
          offset += static_cast<std::uintmax_t>(n);
        }
        ::close(fd);
      }
      std::lock_guard lock(mutex_);
      samples_.emplace_back(Clock::now(), flood_);
    }
  }
  void Take(const std::filesystem::path& file, std::string_view bytes, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    lastGrowth_ = now;
    // A line is whole in one file: one write stores it. The flood has no
    // 'p': what lies between paced lines is its.
    std::string& line = lines_[file];
    while (!bytes.empty()) {
      if (line.empty()) {
        const std::size_t paced = bytes.find('p');
        flood_ += std::min(paced, bytes.size());
        if (paced == std::string_view::npos) return;
        bytes.remove_prefix(paced);
      }
      const std::size_t end = bytes.find('\n');
      line.append(bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1));
      if (end == std::string_view::npos) return;
      bytes.remove_prefix(end + 1);
      int sender = 0;
      int number = 0;
      if (std::sscanf(line.c_str(), "p%d-%d", &sender, &number) == 2) {
        arrivals_.push_back({sender, number, now});
      }
      line.clear();
    }
  }

  std::filesystem::path dir_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::filesystem::path, std::string> lines_;  // a paced line not yet whole, by file
  std::vector<Arrival> arrivals_;
  std::uint64_t flood_ = 0;
  Samples samples_;
  Clock::time_point lastGrowth_ = Clock::now();
  std::thread thread_;
};

// The slope of bytes over time, in bytes per second, by least squares over
// the samples between the two moments: chunks arrive in steps, the slope
// goes through them.
inline double RateBetween(const StoreWatcher::Samples& samples,
                          StoreWatcher::Clock::time_point from,
                          StoreWatcher::Clock::time_point to) {
  double n = 0, st = 0, sb = 0, stt = 0, stb = 0;
  for (const auto& [at, bytes] : samples) {
    if (at < from || at > to) continue;
    const double t = std::chrono::duration<double>(at - from).count();
    const double b = static_cast<double>(bytes);
    n += 1;
    st += t;
    sb += b;
    stt += t * t;
    stb += t * b;
  }
  const double d = n * stt - st * st;
  return d > 0 ? (n * stb - st * sb) / d : 0;
}

}  // namespace testsupport
