// The fairness workload's clients: one sender floods while fifty others
// pace their lines, and what the receiver stores is watched as it comes.
//
//   fairness_bench PORT LOG_DIR FLOOD SECONDS [FLOOD_MOST_BYTES]
//
// Fifty paced senders (127.0.0.10 to 127.0.0.59, one connection each) send
// one numbered line ("p<sender>-<number>\n", one write) every 20 ms for
// SECONDS. With FLOOD 1, a sender at 127.0.0.2 writes as fast as it can on
// 8 connections (lines of 99 'F's, 64 KiB writes) for the same time, at
// most FLOOD_MOST_BYTES in all. The files of LOG_DIR are read as they grow,
// every millisecond: a paced line's latency is from just before its write
// to the end of the first read that finds it stored. Once the senders end,
// what is still coming is waited for (until all is stored, or nothing more
// comes for 3 s). The flood's stored rate is taken from 1.5 s on, after any
// burst a limit allows.
//
// Prints one "key value" per line: paced_p50_ms, paced_p99_ms,
// paced_sent, paced_stored, paced_lost_bytes, paced_most_lost_bytes (of one
// sender), flood_sent_bytes, flood_stored_bytes, flood_stored_mib_s (while
// the senders send, after the first 1.5 s).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/store_watcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPaced = 50;
constexpr int kFirstPaced = 10;
constexpr auto kPace = 20ms;
constexpr int kFloodConnections = 8;
constexpr auto kSettle = 1500ms;

int Connect(int port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT LOG_DIR FLOOD SECONDS [FLOOD_MOST_BYTES]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const fs::path logDir = argv[2];
  const bool flood = std::atoi(argv[3]) != 0;
  const auto duration = std::chrono::milliseconds(static_cast<long>(std::atof(argv[4]) * 1000));
  const std::uint64_t floodMost = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 512ull << 20;

  std::vector<int> paced;
  for (int i = 0; i < kPaced; ++i) {
    paced.push_back(Connect(port, ("127.0.0." + std::to_string(kFirstPaced + i)).c_str()));
  }
  std::vector<int> flooders;
  if (flood) {
    for (int i = 0; i < kFloodConnections; ++i) {
      const int fd = Connect(port, "127.0.0.2");
      const int sendBuffer = 64 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
      flooders.push_back(fd);
    }
  }
  std::this_thread::sleep_for(200ms);  // every connection accepted
  testsupport::StoreWatcher watcher(logDir);
  const Clock::time_point start = Clock::now() + 50ms;
  const Clock::time_point end = start + duration;

  std::vector<std::vector<Clock::time_point>> sent(kFirstPaced + kPaced);
  std::vector<std::uint64_t> sentBytes(kFirstPaced + kPaced);
  std::thread pacer([&] {
    for (int number = 0;; ++number) {
      const Clock::time_point round = start + number * kPace;
      if (round >= end) break;
      for (int i = 0; i < kPaced; ++i) {
        std::this_thread::sleep_until(round + i * kPace / kPaced);
        const int sender = kFirstPaced + i;
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of a
        // literal added to a temporary string.
        std::string line = "p";
        line.append(std::to_string(sender)).append("-").append(std::to_string(number)) += '\n';
        sent[sender].push_back(Clock::now());
        sentBytes[sender] += line.size();
        if (::send(paced[i], line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size())) {
          std::perror("paced send");
        }
      }
    }
  });
  std::atomic<std::uint64_t> floodSent{0};
  std::vector<std::thread> floods;
  for (int fd : flooders) {
    floods.emplace_back([&, fd] {
      std::string block(64 * 1024, 'F');
      for (std::size_t at = 99; at < block.size(); at += 100) block[at] = '\n';
      std::size_t offset = 0;  // lines stay whole across partial writes
      std::this_thread::sleep_until(start);
      while (Clock::now() < end && floodSent.load() < floodMost) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, 20) <= 0) continue;
        const ssize_t n =
            ::send(fd, block.data() + offset, block.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) continue;
        floodSent += static_cast<std::uint64_t>(n);
        offset = (offset + static_cast<std::size_t>(n)) % block.size();
      }
      // The rest of a line, so that the stored bytes count whole lines.
      while (offset % 100 != 0) {
        const ssize_t n = ::send(fd, block.data() + offset, 100 - offset % 100, MSG_NOSIGNAL);
        if (n <= 0) break;
        floodSent += static_cast<std::uint64_t>(n);
        offset += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
  }
  pacer.join();
  for (auto& thread : floods) thread.join();

  std::size_t pacedSent = 0;
  for (const auto& times : sent) pacedSent += times.size();
  const Clock::time_point drainBound = Clock::now() + 120s;
  while (Clock::now() < drainBound) {
    std::this_thread::sleep_for(100ms);
    const bool all = watcher.Arrivals().size() >= pacedSent && watcher.FloodBytes() >= floodSent;
    if (all || Clock::now() - watcher.LastGrowth() > 3s) break;
  }
  const auto arrivals = watcher.Arrivals();
  std::vector<double> latencies;
  std::vector<std::uint64_t> storedBytes(kFirstPaced + kPaced);
  std::set<std::pair<int, int>> seen;
  for (const auto& arrival : arrivals) {
    if (arrival.sender < kFirstPaced || arrival.sender >= kFirstPaced + kPaced ||
        arrival.number >= static_cast<int>(sent[arrival.sender].size()) ||
        !seen.insert({arrival.sender, arrival.number}).second) {
      continue;
    }
    storedBytes[arrival.sender] +=
        std::to_string(arrival.sender).size() + std::to_string(arrival.number).size() + 3;
    const Clock::time_point at = sent[arrival.sender][arrival.number];
    latencies.push_back(std::chrono::duration<double, std::milli>(arrival.at - at).count());
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    return latencies.empty()
               ? -1.0
               : latencies[static_cast<std::size_t>(static_cast<double>(latencies.size() - 1) * p)];
  };
  std::uint64_t lost = 0, mostLost = 0;
  for (int sender = kFirstPaced; sender < kFirstPaced + kPaced; ++sender) {
    const std::uint64_t senderLost = sentBytes[sender] - storedBytes[sender];
    lost += senderLost;
    mostLost = std::max(mostLost, senderLost);
  }
  std::printf("paced_p50_ms %.3f\n", percentile(0.50));
  std::printf("paced_p99_ms %.3f\n", percentile(0.99));
  std::printf("paced_sent %zu\n", pacedSent);
  std::printf("paced_stored %zu\n", seen.size());
  std::printf("paced_lost_bytes %llu\n", static_cast<unsigned long long>(lost));
  std::printf("paced_most_lost_bytes %llu\n", static_cast<unsigned long long>(mostLost));
  std::printf("flood_sent_bytes %llu\n", static_cast<unsigned long long>(floodSent.load()));
  std::printf("flood_stored_bytes %llu\n", static_cast<unsigned long long>(watcher.FloodBytes()));
  std::printf("flood_stored_mib_s %.3f\n",
              testsupport::RateBetween(watcher.FloodSamples(), start + kSettle, end) / (1 << 20));
  for (int fd : paced) ::close(fd);
  for (int fd : flooders) ::close(fd);
  return 0;
}
