// The spool's own figures, without the service around it:
//   spool_bench append DIR WRITERS SECONDS RECORD_BYTES
//       appends from WRITERS threads for SECONDS (each append returns once
//       flushed, flushes shared), and prints MiB/s, records/s and flushes.
//   spool_bench fill DIR RECORDS CHUNK_BYTES
//       writes segments of chunk records directly (a flush per segment),
//       as a spool that a long outage left behind.
//   spool_bench open DIR
//       opens the spool as the service does at start, then checks its
//       earlier segments as the service does once it listens, and prints
//       the time to each.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "storage/database/spooled.hpp"
#include "storage/spool/frame.hpp"
#include "storage/spool/spool_log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace spool = logcollector::storage::spool;
namespace mongodb = logcollector::storage::database;

// The text is exactly bytes long before encoding: with 200 and n 7, the 28-character opening is
// followed by 171 x's and a newline. A smaller size cuts the opening short, and it must be at
// least 1, because back() needs a character.
std::string ChunkPayload(std::size_t bytes, std::size_t n) {
  std::string text = "2026-12-18 10:00:00 bench" + std::to_string(n) + ": ";
  text.resize(bytes, 'x');
  text.back() = '\n';
  return mongodb::EncodeSpooledChunk(mongodb::NewSpooledChunk(text, "127.0.0.1:40000"));
}

int Append(const std::string& directory, int writers, double seconds, std::size_t recordBytes) {
  spool::Recovery found;
  auto [log, error] = spool::SpoolLog::Open({directory}, found);
  if (error) {
    std::fprintf(stderr, "%s\n", error.Text().c_str());
    return 1;
  }
  // Encoded once and only read by the writers, so the measured time holds no encoding.
  const std::string payload = ChunkPayload(recordBytes, 0);
  std::atomic<std::uint64_t> records{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      // The flag is read only between appends: one under way when it is raised still finishes and
      // is counted.
      while (!stop) {
        if (log->Append(payload)) std::abort();
        ++records;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  // Taken after the joins, so that the time covers those last appends too.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Each record counts at its framed size, header included; RECORD_BYTES is only the length of the
  // text inside.
  const double bytes = static_cast<double>(records) * (payload.size() + spool::kFrameHeaderBytes);
  std::printf(
      "{\"writers\": %d, \"record_bytes\": %zu, \"records_per_s\": %.0f, \"mib_per_s\": %.2f}\n",
      writers, payload.size() + spool::kFrameHeaderBytes, records / took, bytes / took / (1 << 20));
  return 0;
}

int Fill(const std::string& directory, std::uint64_t records, std::size_t chunkBytes) {
  const std::uint64_t segmentBytes = std::uint64_t{8} << 20;
  std::uint64_t written = 0;
  std::size_t n = 0;
  for (std::uint64_t number = 1; n < records; ++number) {
    const spool::Framing framing = spool::NewFraming();
    std::string segment = spool::FileHeader(framing);
    while (segment.size() + chunkBytes + 64 <= segmentBytes && n < records) {
      spool::AppendFrame(segment, framing, ChunkPayload(chunkBytes, n++));
    }
    char name[64];
    std::snprintf(name, sizeof name, "%020llu.spool", static_cast<unsigned long long>(number));
    platform::DurableFile file;
    if (platform::DurableFile::Open((std::filesystem::path(directory) / name).string(), file) ||
        file.Append(segment) || file.Sync()) {
      std::fprintf(stderr, "cannot write %s\n", name);
      return 1;
    }
    written += segment.size();
  }
  std::printf("{\"bytes\": %llu, \"records\": %zu}\n", static_cast<unsigned long long>(written), n);
  return 0;
}

int Open(const std::string& directory) {
  const auto start = Clock::now();
  spool::Recovery found;
  auto [log, error] = spool::SpoolLog::Open({directory}, found);
  const double opened = std::chrono::duration<double>(Clock::now() - start).count();
  if (!error) error = log->CheckEarlier(found, [] { return false; });
  const double checked = std::chrono::duration<double>(Clock::now() - start).count();
  if (error) {
    std::fprintf(stderr, "%s\n", error.Text().c_str());
    return 1;
  }
  std::printf("{\"open_s\": %.3f, \"checked_s\": %.3f, \"records\": %llu, \"bytes\": %llu}\n",
              opened, checked, static_cast<unsigned long long>(found.records),
              static_cast<unsigned long long>(log->DiskBytes()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // argc counts the program and the mode too, so four arguments after append make 6; a wrong count
  // ends at the usage text and status 2.
  if (mode == "append" && argc == 6) {
    return Append(argv[2], std::atoi(argv[3]), std::atof(argv[4]),
                  std::strtoul(argv[5], nullptr, 10));
  }
  if (mode == "fill" && argc == 5) {
    return Fill(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
  }
  if (mode == "open" && argc == 3) return Open(argv[2]);
  std::fprintf(stderr,
               "usage: spool_bench append DIR WRITERS SECONDS RECORD_BYTES | fill DIR RECORDS "
               "CHUNK_BYTES | open DIR\n");
  return 2;
}
