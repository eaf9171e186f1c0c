// The compression of finished minute files on one core: each file named is
// compressed as the keeper compresses it (one zstd frame at its level) into
// a scratch file in the temporary directory. Prints, per file and in all,
// the bytes in and out and the time, as "file IN OUT SECONDS" lines and a
// last "total IN OUT SECONDS" line.
//
//   compress_bench FILE...
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"
#include "storage/files/compressed_file.hpp"

int main(int argc, char** argv) {
  // The level the keeper uses.
  constexpr int kLevel = 3;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  double seconds = 0;
  const std::atomic<bool> never{false};
  const std::string scratch =
      (std::filesystem::temp_directory_path() / "logcollector-compress-bench.zst").string();
  for (int n = 1; n < argc; ++n) {
    platform::DurableFile source;
    std::uint64_t size = 0;
    if (platform::DurableFile::OpenForReading(argv[n], source) || source.Size(size)) {
      std::fprintf(stderr, "cannot read %s\n", argv[n]);
      return 1;
    }
    std::filesystem::remove(scratch);
    platform::DurableFile target;
    if (platform::DurableFile::Open(scratch, target)) return 1;
    const auto start = std::chrono::steady_clock::now();
    auto [range, error] =
        logcollector::storage::files::AppendFrame(source, 0, size, 0, kLevel, target, never);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (error) {
      std::fprintf(stderr, "%s: %s\n", argv[n], error.Text().c_str());
      return 1;
    }
    std::printf("file %llu %llu %.6f\n", static_cast<unsigned long long>(range.in),
                static_cast<unsigned long long>(range.out), took);
    in += range.in;
    out += range.out;
    seconds += took;
  }
  std::filesystem::remove(scratch);
  std::printf("total %llu %llu %.6f\n", static_cast<unsigned long long>(in),
              static_cast<unsigned long long>(out), seconds);
  return 0;
}
