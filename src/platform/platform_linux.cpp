/*
 * Carries out the platform interface on Linux with direct system calls for signals, standard
 * error, sockets, files and process figures. Descriptors travel as std::intptr_t handles and are
 * cast back to int for the system. Most failures come back as a std::error_code taken from errno,
 * while lines for standard error and notices to the service manager are dropped silently. A file
 * object gets its descriptor from a static open function and gives it up in Close. A durable
 * replacement of a file takes Append, Sync, RenameOver and then SyncDirectory, in that order.
 * HoldStopRequests has to run before other threads start, because they inherit the signal mask
 * that WaitForRequest depends on.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/platform.hpp"
#include "platform/read_measured.hpp"
#include "platform/service.hpp"

namespace platform {
namespace {

// Has to be called straight after the failed call, before anything else can overwrite errno.
std::error_code LastError() { return {errno, std::generic_category()}; }

// Writes all of the iovecs, resuming after partial writes.
void WriteAllVectors(int fd, iovec* vecs, int count) {
  // The array itself is changed to track progress, so the caller cannot use it again afterwards.
  while (count > 0) {
    ssize_t written = ::writev(fd, vecs, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest: this serves standard error, and there is nowhere left to
      // report to.
      return;
    }
    auto left = static_cast<size_t>(written);
    // Skips the vectors that went out whole. With vectors of 5 and 10 bytes and 8 written, the
    // first is passed, left becomes 3, and the second resumes at its byte 3 with 7 to go.
    while (count > 0 && left >= vecs->iov_len) {
      left -= vecs->iov_len;
      ++vecs;
      --count;
    }
    if (count > 0) {
      vecs->iov_base = static_cast<char*>(vecs->iov_base) + left;
      vecs->iov_len -= left;
    }
  }
}

}  // namespace

namespace {

// Shared by Now and LocalTimeAt, so both apply the same zone rules. The offset is the one in force
// at that moment, daylight time included, in seconds east of UTC.
LocalTime LocalTimeOf(const timespec& ts) {
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  return LocalTime{
      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
      local.tm_min,         local.tm_sec,     ts.tv_nsec,    static_cast<int>(local.tm_gmtoff)};
}

}  // namespace

LocalTime Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return LocalTimeOf(ts);
}

LocalTime LocalTimeAt(std::int64_t unixSeconds) {
  // Whole seconds only, so the nanoseconds of the result are zero.
  return LocalTimeOf(timespec{static_cast<time_t>(unixSeconds), 0});
}

// Fills gaps among descriptors 0 to 2 with /dev/null. Otherwise a file or socket opened later
// could receive number 2, and WriteStderr would write log lines into it. Call it before anything
// else opens descriptors.
void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means that the number is free.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as the lower ones are open.
    int opened = ::open("/dev/null", O_RDWR);
    // A different number comes back if a lower one could not be filled; it is closed so that it
    // does not leak.
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

// A thread blocked in ReceiveSome returns with 0, as at the end of the stream. The descriptor
// stays open until CloseSocket, so its number cannot be reused under that thread.
void StopReceiving(std::intptr_t socketHandle) {
  ::shutdown(static_cast<int>(socketHandle), SHUT_RD);
}

// The peer sees the end of the stream after the data already queued, and receiving still works.
void StopSending(std::intptr_t socketHandle) {
  ::shutdown(static_cast<int>(socketHandle), SHUT_WR);
}

void WakeReader(std::intptr_t socketHandle) {
  // What is queued, and what still arrives, stays readable after it.
  ::shutdown(static_cast<int>(socketHandle), SHUT_RD);
}

namespace {

// The one list for both blocking and waiting: a signal that was waited for but not blocked could
// still end the process by its default action.
sigset_t HeldSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

// Blocks the signals in the calling thread only; threads created afterwards inherit the mask. One
// started earlier could still take a SIGTERM and end the process.
void HoldStopRequests() {
  const sigset_t signals = HeldSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Blocks until one of the held signals is pending and consumes it. A signal sent before this call
// is not lost, as it stays pending while blocked.
Request WaitForRequest() {
  const sigset_t signals = HeldSignals();
  int received = 0;
  while (::sigwait(&signals, &received) != 0) {
  }
  // SIGHUP asks for a reload; SIGINT and SIGTERM both mean stop.
  return received == SIGHUP ? Request::Reload : Request::Stop;
}

// Held back by every thread, the signal waits for the one in
// WaitForRequest.
void RequestStop() { ::kill(::getpid(), SIGTERM); }

// With the signal ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
// the process.
void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void WriteStderr(std::span<const std::string_view> parts) {
  // Stays on the stack for every line the service writes; only an unusual
  // caller with many parts needs the heap.
  constexpr size_t kInline = 8;
  std::array<iovec, kInline> inlineVecs{};
  std::vector<iovec> heapVecs;
  iovec* vecs = inlineVecs.data();
  // Eight parts fit in the array; a ninth moves all of them to the vector.
  if (parts.size() > kInline) {
    heapVecs.resize(parts.size());
    vecs = heapVecs.data();
  }
  int count = 0;
  for (std::string_view part : parts) {
    // Empty parts take no slot, so count may end below parts.size(). If all are empty, nothing is
    // written.
    if (part.empty()) continue;
    // iovec has no const form, but writev only reads from the memory.
    vecs[count].iov_base = const_cast<char*>(part.data());
    vecs[count].iov_len = part.size();
    ++count;
  }
  // One writer at a time keeps lines whole even when a line is too long for
  // the kernel to write atomically.
  static std::mutex stderrMutex;
  std::lock_guard lock(stderrMutex);
  WriteAllVectors(STDERR_FILENO, vecs, count);
}

// A variable that is set but empty gives an empty string, and only an unset one gives nullopt. The
// value is copied, so later changes to the environment do not affect it.
std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string HostName() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  // The last byte is held back and stays zero, so the name is terminated even if it was cut short.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  std::string name(buffer.data());
  // Keeps only the host part: "web1.lan" becomes "web1".
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

int ProcessId() { return static_cast<int>(::getpid()); }

// Prefers the name the program was started with, which ends at the first zero byte of the command
// line, and falls back to the path of the executable.
std::string ProgramName() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (cmdline && std::getline(cmdline, first, '\0') && !first.empty()) return first;
  std::array<char, PATH_MAX> buffer{};
  ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return {};
  // readlink adds no terminator, so the length it returns sets the end of the string.
  return std::string(buffer.data(), static_cast<size_t>(length));
}

std::string WorkingDirectory() {
  // Asked for every stored chunk, so the usual case stays on the stack.
  std::array<char, PATH_MAX> stackBuffer;
  if (::getcwd(stackBuffer.data(), stackBuffer.size()) != nullptr) return stackBuffer.data();
  // ERANGE alone means that the buffer was too small. Other failures, such as a directory that has
  // been removed, give an empty string.
  if (errno != ERANGE) return {};
  std::vector<char> buffer(2 * PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    // The size doubles until the path fits: 8192, 16384 and so on with a PATH_MAX of 4096.
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // The check also covers an argc of 0, where argv + 1 would lie past argv + argc.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

// Changes the directory for the whole process, so relative paths in every thread resolve from the
// new place.
std::error_code EnterDirectory(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

// Sets the idle time before the first probe and the gap between probes, both in seconds. The steps
// are not undone: if a later one fails, the earlier ones remain in force.
std::error_code SetKeepAlive(std::intptr_t socketHandle, int idleSeconds, int intervalSeconds) {
  int fd = static_cast<int>(socketHandle);
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return LastError();
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0) {
    return LastError();
  }
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) != 0) {
    return LastError();
  }
  return {};
}

// Limits how long sent data may stay unacknowledged before the kernel drops the connection. Zero
// restores the system's default.
std::error_code SetUserTimeout(std::intptr_t socketHandle, std::chrono::milliseconds timeout) {
  unsigned int milliseconds = static_cast<unsigned int>(timeout.count());
  if (::setsockopt(static_cast<int>(socketHandle), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds,
                   sizeof milliseconds) != 0) {
    return LastError();
  }
  return {};
}

// Reads errno as it stands, so it has to directly follow the failed socket call.
std::error_code LastSocketFailure() { return std::error_code(errno, std::system_category()); }

// The outcome tells the cases apart; error is set only when a system call failed, not for
// NotRegular or TooLarge.
ReadOutcome ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& text,
                            std::error_code& error) {
  text.clear();
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = LastError();
    return ReadOutcome::OpenFailed;
  }
  // Closes the descriptor on every return below. It runs after error has been stored, so a change
  // to errno by close does no harm.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  // Checks the open descriptor rather than the path, so the file examined is the one that is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    error = LastError();
    return ReadOutcome::ReadFailed;
  }
  if (!S_ISREG(status.st_mode)) return ReadOutcome::NotRegular;
  // An early refusal by the reported size. That size is only a hint, as a file can grow and those
  // under /proc report 0, so ReadMeasured is given maxBytes as well.
  if (static_cast<std::uintmax_t>(status.st_size) > maxBytes) return ReadOutcome::TooLarge;
  // Returns the bytes read, 0 at the end of the file, or a negative value with error set.
  const auto readSome = [&](char* into, std::size_t room) {
    ssize_t got = 0;
    do {
      got = ::read(fd, into, room);
    } while (got < 0 && errno == EINTR);
    if (got < 0) error = LastError();
    return got;
  };
  return detail::ReadMeasured(static_cast<std::size_t>(status.st_size), maxBytes, text, readSome);
}

std::error_code MakeDirectory(const std::string& path, unsigned mode) {
  // An existing directory is reported as an error (EEXIST). The process's umask takes bits away
  // from mode.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return LastError();
  return {};
}

namespace {

// Writes every byte, continuing after short writes and interruptions.
std::error_code WriteEvery(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    // Without this check, a write that makes no progress would repeat forever.
    if (written == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

// Creates the file if it is missing; mode matters only then. On failure, out is left as it was.
std::error_code AppendFile::Open(const std::string& path, unsigned mode, AppendFile& out) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return LastError();
  out = AppendFile(fd);
  return {};
}

std::error_code AppendFile::WriteAll(std::string_view bytes) {
  return WriteEvery(static_cast<int>(handle_), bytes);
}

// Closing twice is harmless: the second call finds kClosed and reports success.
std::error_code OpenFile::Close() {
  if (handle_ == kClosed) return {};
  // The handle is cleared before the close, since Linux frees the number even when close reports
  // an error. A retry could close a descriptor that another thread has just been given.
  const int fd = static_cast<int>(std::exchange(handle_, kClosed));
  if (::close(fd) != 0) return LastError();
  return {};
}

// Existing content is kept, and reading is allowed too, which ReadAt needs.
std::error_code DurableFile::Open(const std::string& path, DurableFile& out, unsigned mode) {
  // O_APPEND: every write goes to the end in one call, without a seek.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return LastError();
  out = DurableFile(fd);
  return {};
}

std::error_code DurableFile::OpenForReading(const std::string& path, DurableFile& out) {
  // O_NOFOLLOW: a link put in the file's place is not followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LastError();
  out = DurableFile(fd);
  return {};
}

// Tells files apart by device, inode and creation time. An inode number can be reused after a
// deletion, and the creation time then shows that it is another file.
std::error_code DurableFile::Identity(FileIdentity& out) const {
  struct statx status {};
  if (::statx(static_cast<int>(handle_), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) !=
      0) {
    return LastError();
  }
  // The device numbers share one value: major 8 and minor 1 give 8 * 2^32 + 1. The creation time
  // is in nanoseconds, or 0 where the file system does not report it.
  out = {(static_cast<std::uint64_t>(status.stx_dev_major) << 32) | status.stx_dev_minor,
         status.stx_ino,
         (status.stx_mask & STATX_BTIME) != 0
             ? static_cast<std::uint64_t>(status.stx_btime.tv_sec) * 1000000000u +
                   status.stx_btime.tv_nsec
             : 0};
  return {};
}

std::error_code DurableFile::Append(std::string_view bytes) {
  return WriteEvery(static_cast<int>(handle_), bytes);
}

// Reads at a given offset without moving the file position. Reaching the end of the file is not an
// error: out is then shorter than size, and empty if offset lies at or past the end.
std::error_code DurableFile::ReadAt(std::uint64_t offset, std::size_t size,
                                    std::string& out) const {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t read = ::pread(static_cast<int>(handle_), out.data() + got, size - got,
                                 static_cast<off_t>(offset + got));
    if (read < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    // The end of the file; the resize below cuts off the bytes that were not filled.
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  out.resize(got);
  return {};
}

std::error_code DurableFile::Size(std::uint64_t& out) const {
  struct stat status {};
  if (::fstat(static_cast<int>(handle_), &status) != 0) return LastError();
  out = static_cast<std::uint64_t>(status.st_size);
  return {};
}

// A later Append continues at the new end, because O_APPEND finds the end at each write.
std::error_code DurableFile::Truncate(std::uint64_t size) {
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) return LastError();
  return {};
}

// Replaces the target in one step, so others see either the old file or the new one. Both paths
// have to be on the same file system. The new name is sure to survive a crash only after
// SyncDirectory.
std::error_code RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return LastError();
  return {};
}

// Flushes the data and the metadata needed to read it back, such as the size, but may leave out
// timestamps.
std::error_code DurableFile::Sync() {
  if (::fdatasync(static_cast<int>(handle_)) != 0) return LastError();
  return {};
}

// The lock belongs to the open file and ends when its descriptor is closed, also when the process
// dies, so no stale lock stays behind.
std::error_code DurableFile::OpenLocked(const std::string& path, DurableFile& out) {
  if (auto ec = Open(path, out)) return ec;
  while (::flock(static_cast<int>(out.handle_), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A lock held elsewhere becomes resource_unavailable_try_again, which lets callers tell it
    // from real failures. It is stored before Close, which may change errno.
    const std::error_code failed =
        errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again)
                             : LastError();
    out.Close();
    return failed;
  }
  return {};
}

// Makes created, renamed or removed entries of the directory durable; syncing a file does not
// cover its name.
std::error_code SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError();
  std::error_code failed;
  // Stored before the close below, which could overwrite errno.
  if (::fsync(fd) != 0) failed = LastError();
  ::close(fd);
  return failed;
}

// Reserves address space only; a page takes memory once it is first written. If the mapping fails,
// data_ and size_ are not assigned here, and the other methods test data_ for null.
LazyBuffer::LazyBuffer(std::size_t size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  data_ = static_cast<char*>(memory);
  size_ = size;
}

LazyBuffer::~LazyBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

// Gives back the memory of the first touchedBytes but keeps the mapping. The content is lost:
// those pages read as zeros when next used.
std::error_code LazyBuffer::Release(std::size_t touchedBytes) {
  static const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages without passing the end: with pages of 4096, 5000 touched bytes
  // become 8192.
  const std::size_t bytes = std::min(size_, (touchedBytes + kPage - 1) / kPage * kPage);
  // MADV_DONTNEED drops the pages at once (MADV_FREE would leave them
  // resident until the system is short of memory). Should it fail, the pages
  // simply stay: the buffer is as usable as before.
  if (data_ != nullptr && bytes > 0) ::madvise(data_, bytes, MADV_DONTNEED);
  return {};
}

// Returns 0 both at the end of the stream and on failure. Only error tells them apart, and it is
// not cleared here, so the caller has to pass it in empty.
std::size_t ReceiveSome(std::intptr_t socketHandle, char* data, std::size_t size,
                        std::error_code& error) {
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(socketHandle), data, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    error = LastSocketFailure();
    return 0;
  }
}

void CloseSocket(std::intptr_t socketHandle) { ::close(static_cast<int>(socketHandle)); }

// True also when the peer has closed or the socket has failed, as a read would then return at
// once. False covers a timeout, an interruption and a failed poll alike.
bool WaitReadable(std::intptr_t socketHandle, std::chrono::microseconds timeout) {
  pollfd descriptor{static_cast<int>(socketHandle), POLLIN, 0};
  // The whole timeout goes into the nanoseconds field, so it has to be below one second: 250000
  // microseconds become 250000000.
  const timespec wait{0, static_cast<long>(std::chrono::nanoseconds(timeout).count())};
  return ::ppoll(&descriptor, 1, &wait, nullptr) > 0;
}

std::error_code RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, std::generic_category()};
  // Raising the soft limit up to the hard one needs no privileges: 1024 under a hard limit of 4096
  // becomes 4096.
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, std::generic_category()};
  return {};
}

namespace {

double SecondsOf(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Accepts a field only if all of it is a number in range; "12a", "-1" and a missing field give
// nullopt.
std::optional<std::uint64_t> NumberAt(const std::vector<std::string_view>& fields, std::size_t i) {
  if (i >= fields.size()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), value);
  if (error != std::errc() || end != fields[i].data() + fields[i].size()) return std::nullopt;
  return value;
}

// From /proc/self/stat: the fields after the command name, which may hold
// spaces and parentheses itself, so the text is read from its last ')'.
void ReadStat(ProcessFigures& figures) {
  std::string text;
  std::error_code error;
  if (ReadRegularFile("/proc/self/stat", 4096, text, error) != ReadOutcome::Read) return;
  // For "42 (a) b) S 1" the last ')' leaves " S 1", so the fields are "S" and "1".
  const std::size_t nameEnd = text.rfind(')');
  if (nameEnd == std::string::npos) return;
  // The views point into text, which has to stay unchanged while they are in use. Field n of the
  // file is at index n - 3, so user time, field 14, is at index 11.
  std::vector<std::string_view> fields;  // fields[0] is the state, field 3 of the file
  std::string_view rest = std::string_view(text).substr(nameEnd + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (ticksPerSecond <= 0 || pageSize <= 0) return;
  const auto ticks = static_cast<double>(ticksPerSecond);
  if (auto user = NumberAt(fields, 11), system = NumberAt(fields, 12); user && system) {
    figures.cpuSeconds = static_cast<double>(*user + *system) / ticks;
  }
  if (auto start = NumberAt(fields, 19)) {
    // Counted in ticks since boot: the wall-clock time now, less the time
    // passed since.
    const double sinceStart = SecondsOf(CLOCK_BOOTTIME) - static_cast<double>(*start) / ticks;
    figures.startTimeSeconds = SecondsOf(CLOCK_REALTIME) - sinceStart;
  }
  figures.virtualBytes = NumberAt(fields, 20);
  // The file gives resident memory in pages, unlike the virtual size, which is in bytes.
  if (auto pages = NumberAt(fields, 21)) {
    figures.residentBytes = *pages * static_cast<std::uint64_t>(pageSize);
  }
}

std::optional<std::uint64_t> CountOpenDescriptors() {
  std::error_code failed;
  std::uint64_t listed = 0;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", failed), end;
       !failed && entry != end; entry.increment(failed)) {
    ++listed;
  }
  // A listing that broke off would give too low a count, so none is reported.
  if (failed || listed == 0) return std::nullopt;
  return listed - 1;  // the listing's own descriptor
}

}  // namespace

// Each figure is filled in on its own, so one that cannot be read does not hold back the others.
ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  ReadStat(figures);
  figures.openDescriptors = CountOpenDescriptors();
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    figures.maxDescriptors = static_cast<std::uint64_t>(limit.rlim_cur);
  }
  return figures;
}

void NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // Without a socket path there is no service manager to tell, and the call does nothing.
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return;
  // The length covers exactly the name. In an abstract address, trailing zero bytes would count as
  // part of the name and miss the manager's socket.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  (void)::sendto(socket, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), size);
  ::close(socket);
}

// Gives the interval only when it is a valid number above zero and meant for this process. Without
// WATCHDOG_PID, it is taken as meant for this one.
std::optional<std::chrono::microseconds> WatchdogInterval() {
  auto number = [](const char* name) -> std::optional<std::uint64_t> {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, value);
    if (error != std::errc() || last != end) return std::nullopt;
    return value;
  };
  const auto interval = number("WATCHDOG_USEC");
  if (!interval || *interval == 0) return std::nullopt;
  // Set for another process (a parent that passed its environment on).
  if (const auto owner = number("WATCHDOG_PID");
      owner && *owner != static_cast<std::uint64_t>(::getpid())) {
    return std::nullopt;
  }
  return std::chrono::microseconds(*interval);
}

// Linux has no Windows service manager: the service commands are not
// taken (kHasServiceCommands), and there is no event log to write to.
void ReportServiceEvent(ServiceEvent /*event*/, std::span<const std::string_view> /*inserts*/) {}

// Returns an error without calling serve, so a caller cannot mistake this for a service that ran
// and ended.
std::error_code RunService(const std::function<ServiceOutcome(const std::string&)>& /*serve*/) {
  return std::make_error_code(std::errc::not_supported);
}

std::error_code InstallService(const ServiceRegistration& /*registration*/,
                               const std::function<void(std::string_view)>& /*say*/) {
  return std::make_error_code(std::errc::not_supported);
}

std::error_code ConfigureService(const std::string& /*name*/,
                                 const std::function<void(std::string_view)>& /*say*/) {
  return std::make_error_code(std::errc::not_supported);
}

std::error_code UninstallService(const std::string& /*name*/,
                                 const std::function<void(std::string_view)>& /*say*/) {
  return std::make_error_code(std::errc::not_supported);
}

}  // namespace platform
