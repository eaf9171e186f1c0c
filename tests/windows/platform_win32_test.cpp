// Checks of the Windows platform layer that need Windows' own memory
// manager and file calls, run under Wine by the test command. Ends with a line
// "N passed, N failed" and a non-zero status on any failure.
//
// Wine commits pages with Linux's mprotect, which fails once the process's
// limit on data memory is reached: lowering that limit (with Linux's own
// system call, which Wine passes through) makes the system refuse a commit
// on purpose, as Windows does when its commit limit is reached.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "storage/spool/frame.hpp"
#include "storage/spool/spool_log.hpp"

namespace {

int passed = 0;
int failed = 0;

void Check(bool condition, const char* what) {
  std::printf("%s: %s\n", condition ? "ok" : "FAILED", what);
  (condition ? passed : failed) += 1;
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The process's data memory in KiB, as Linux counts it.
long long DataKiB() {
  FILE* status = std::fopen("Z:\\proc\\self\\status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmData:", 7) == 0) kib = std::strtoll(line + 7, nullptr, 10);
  }
  std::fclose(status);
  return kib;
}

// Linux's prlimit64 for RLIMIT_DATA of this process; the previous limit is
// kept in old.
struct Limit {
  unsigned long long current;
  unsigned long long maximum;
};
bool SetDataLimit(const Limit& limit, Limit* old) {
#if defined(__x86_64__)
  long long result;
  register long long oldLimit asm("r10") = reinterpret_cast<long long>(old);
  asm volatile("syscall"
               : "=a"(result)
               : "a"(302LL), "D"(0LL), "S"(2LL), "d"(reinterpret_cast<long long>(&limit)),
                 "r"(oldLimit)
               : "rcx", "r11", "memory");
  return result == 0;
#else
  (void)limit;
  (void)old;
  return false;
#endif
}

// An idle connection gives its buffer's pages back and commits them again.
// When the commit is refused, the buffer must say so and be given up, so
// that the connection ends with a receive failure instead of reading into
// memory that is not there.
void RefusedCommitGivesTheBufferUp() {
  platform::LazyBuffer buffer(409600);
  Check(static_cast<bool>(buffer), "the buffer is allocated");
  std::memset(buffer.data(), 'x', 12288);  // a 12 KiB chunk was read into it

  const long long data = DataKiB();
  Check(data > 0, "the data memory can be read");
  Limit old{};
  const bool limited =
      SetDataLimit({static_cast<unsigned long long>(data - 4) * 1024, ~0ULL}, &old);
  Check(limited, "the data memory limit can be lowered");
  const std::error_code refused = buffer.Release(12288);
  if (limited) SetDataLimit(old, nullptr);

  Check(static_cast<bool>(refused), "a refused commit is reported");
  Check(!buffer, "a buffer whose pages could not be committed again is given up");

  platform::LazyBuffer second(409600);
  std::memset(second.data(), 'y', 8192);
  Check(!second.Release(8192), "without a limit, giving pages back succeeds");
  std::memset(second.data(), 'z', 8192);  // and the pages can be written again
  Check(second.data()[8191] == 'z', "the pages are usable after they were given back");
}

// The spool's files through Windows' own file calls: appends at the end,
// reads at an offset, a cut, a flush; segments removed while a handle may
// still be open; what a reopening finds.
void SpoolFilesWork() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path directory = fs::temp_directory_path(ec) /
                             ("logcollector-spool-" + std::to_string(::GetCurrentProcessId()));
  fs::remove_all(directory, ec);
  fs::create_directories(directory, ec);
  Check(!ec, "a temporary directory is made");

  platform::DurableFile file;
  Check(!platform::DurableFile::Open((directory / "file").string(), file), "a file opens");
  Check(!file.Append("hello ") && !file.Append("world"), "appends go to the end");
  Check(!file.Sync(), "a flush succeeds");
  std::string read;
  std::uint64_t size = 0;
  Check(!file.ReadAt(6, 100, read) && read == "world", "a read at an offset stops at the end");
  Check(!file.Truncate(5) && !file.Size(size) && size == 5, "a cut shortens the file");
  Check(!file.Append("!") && !file.ReadAt(0, 100, read) && read == "hello!",
        "an append after a cut follows it");
  file.Close();

  std::vector<std::string> payloads;
  for (int i = 0; i < 30; ++i)
    payloads.push_back("record " + std::to_string(i) + std::string(600, 'x'));
  logcollector::storage::spool::Recovery found;
  {
    auto [log, error] =
        logcollector::storage::spool::SpoolLog::Open({directory.string(), 4096}, found);
    Check(!error, "a spool opens in the directory");
    if (error) return;
    bool appended = true;
    for (const auto& payload : payloads) appended = appended && !log->Append(payload);
    Check(appended, "records are appended and flushed");
  }
  auto [log, error] =
      logcollector::storage::spool::SpoolLog::Open({directory.string(), 4096}, found);
  if (!error) error = log->CheckEarlier(found, [] { return false; });
  Check(!error && found.records == payloads.size(), "a reopening finds every record");
  if (error) return;
  std::vector<std::string> back;
  std::vector<logcollector::storage::spool::Record> records;
  while (!log->ReadHead(4, 1 << 20, records) && !records.empty()) {
    for (const auto& record : records) back.push_back(record.payload);
    if (log->Release(records.back().next, records.size())) break;
  }
  Check(back == payloads, "the records come back in order");
  // What stays is the header of the segment that takes the next appends.
  Check(log->Records() == 0 && log->DiskBytes() == logcollector::storage::spool::kFileHeaderBytes,
        "released records give their space back");
  log.reset();
  fs::remove_all(directory, ec);
}

}  // namespace

int main() {
  SpoolFilesWork();
  if (!UnderWine()) {
    std::printf(
        "%d passed, %d failed, 1 skipped: the commit check lowers Linux's limits under "
        "Wine\n",
        passed, failed);
    return failed == 0 ? 0 : 1;
  }
  RefusedCommitGivesTheBufferUp();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
