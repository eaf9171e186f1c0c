#pragma once

// The one place where the service touches the operating system directly.
// Everything else is written against these declarations, so a port to
// another system replaces the implementation file and nothing more.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// Whether a listener sets SO_REUSEADDR. On POSIX systems it lets a restarted
// service listen at once despite its old connections in TIME_WAIT; on
// Windows it would let another program listen on the same port.
#ifdef _WIN32
inline constexpr bool kListenerReusesAddress = false;
#else
inline constexpr bool kListenerReusesAddress = true;
#endif

// Wall-clock time broken down in the local zone, with the zone's offset.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  long nanosecond = 0;
  int utcOffsetSeconds = 0;
};

LocalTime Now();

// The local time at a second of the Unix epoch.
LocalTime LocalTimeAt(std::int64_t unixSeconds);

// Opens the null device on whichever of standard input, output and error is
// closed, before anything else can take those numbers: a socket that became
// descriptor 2 would receive every console line. Called first in main.
void EnsureStandardDescriptors();

// Holds the stop requests (SIGINT, SIGTERM) and the reload request (SIGHUP)
// back for WaitForRequest, instead of ending the process; on Windows, the
// console's Ctrl-C, Ctrl-Break, close, logoff and shutdown events. Called
// by the console program before any thread starts, so that every thread
// inherits it and a request that comes during start-up waits for the
// receiver. Not by a Windows service, which the service manager stops.
void HoldStopRequests();

enum class Request { Stop, Reload };

// Waits until a stop or reload request comes. Windows has no reload request.
Request WaitForRequest();

// Makes a stop request from within, as one from outside would: the service
// stops the usual way.
void RequestStop();

// Makes writes to a closed pipe or socket fail with an error instead of
// ending the process; called once at start.
void IgnoreBrokenPipes();

// Writes the parts to standard error as one whole line: concurrent callers
// never interleave. Failures are ignored, as a logger has nowhere to report.
void WriteStderr(std::span<const std::string_view> parts);

std::optional<std::string> GetEnv(const std::string& name);

// The computer's host name without its domain, or empty when unknown.
std::string HostName();

int ProcessId();

// The program as it was started (the first command-line argument), or the
// executable's full path when that is unavailable.
std::string ProgramName();

// The arguments after the program's name, in UTF-8 (on Windows from the
// wide command line, whatever the console's code page).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// The process's working directory, or empty when it cannot be determined.
std::string WorkingDirectory();

// Makes the directory the process's working directory.
std::error_code EnterDirectory(const std::string& path);

// Turns on TCP keep-alive with the given idle time and probe interval.
std::error_code SetKeepAlive(std::intptr_t socketHandle, int idleSeconds, int intervalSeconds);

// What ReadRegularFile could do with a path.
enum class ReadOutcome {
  Read,        // the whole file is in the text
  OpenFailed,  // error says why; nothing was read
  NotRegular,  // a directory, FIFO, device or socket: not opened for reading
  TooLarge,    // more than the limit: the text is left empty
  ReadFailed,  // error says why; the text holds what was read before
};

// Reads a whole regular file of at most maxBytes. Never blocks on a FIFO or
// device and never holds more than maxBytes, whatever the path names.
ReadOutcome ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& text,
                            std::error_code& error);

// Raises the soft limit of open files to the hard limit, as servers
// commonly do: service managers hand out a soft limit of 1,024.
std::error_code RaiseOpenFileLimit();

// Whether the event loop's poller (epoll) wakes for every arrival of data on
// a socket it watches, even with nothing waiting for it: a socket read by a
// worker for a while is better taken out of it meanwhile. Windows' poller
// (completion ports) wakes only for what was asked.
#ifdef _WIN32
inline constexpr bool kPollerWakesOnEveryArrival = false;
#else
inline constexpr bool kPollerWakesOnEveryArrival = true;
#endif

// One read of what a non-blocking socket holds, up to size bytes: 0 at the
// end of the stream; error set otherwise (the system's would-block code
// when it holds nothing yet).
std::size_t ReceiveSome(std::intptr_t socketHandle, char* data, std::size_t size,
                        std::error_code& error);

// Closes a socket that nothing else owns.
void CloseSocket(std::intptr_t socketHandle);

// Waits at most the timeout until the socket has data (or its end) to read.
bool WaitReadable(std::intptr_t socketHandle, std::chrono::microseconds timeout);

// Ends the receiving side of a socket: a read waiting on it, in any thread,
// returns at once with the end of the stream.
void StopReceiving(std::intptr_t socketHandle);

// Makes a wait for data on the socket, in any thread, return at once, while
// what the socket holds can still be read: on Linux the reads then end with
// the end of the stream once it is empty, on Windows they would block.
void WakeReader(std::intptr_t socketHandle);

// Ends the sending side of a socket: the peer reads the end of the stream,
// while this side can still read what the peer sends.
void StopSending(std::intptr_t socketHandle);

// Makes a TCP connection fail once sent data has gone unacknowledged for
// the given time, instead of after the system's retransmissions (minutes).
std::error_code SetUserTimeout(std::intptr_t socketHandle, std::chrono::milliseconds timeout);

// The error of this thread's last failed socket call.
std::error_code LastSocketFailure();

// Creates one directory level with the given permission bits (subject to the umask).
std::error_code MakeDirectory(const std::string& path, unsigned mode);

// The process's own figures, as monitoring systems read them; a figure the
// system cannot give is left unset.
struct ProcessFigures {
  std::optional<double> cpuSeconds;        // user and system time
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> virtualBytes;
  std::optional<std::uint64_t> openDescriptors;
  std::optional<std::uint64_t> maxDescriptors;
};

ProcessFigures ReadProcessFigures();

// Tells the service manager (systemd) how the service is doing: a state
// such as "READY=1" as one datagram to the socket named by NOTIFY_SOCKET.
// Without that variable, or on a system without it, it does nothing; it
// never waits.
void NotifyServiceManager(std::string_view state);

// How often the service manager expects "WATCHDOG=1" at the latest, when it
// watches this process; nothing otherwise.
std::optional<std::chrono::microseconds> WatchdogInterval();

// An open file, closed on destruction; moved, never copied.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(OpenFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
  }
  ~OpenFile() { Close(); }

  // The handle is gone after a close even when it reports a failure, so a
  // close is never retried.
  std::error_code Close();
  explicit operator bool() const { return handle_ != kClosed; }

 protected:
  static constexpr std::intptr_t kClosed = -1;
  explicit OpenFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kClosed;  // a file descriptor, or a Windows HANDLE
};

// A file opened for appending.
class AppendFile : public OpenFile {
 public:
  AppendFile() = default;

  // Opens write-only, creating the file with the given permission bits.
  static std::error_code Open(const std::string& path, unsigned mode, AppendFile& out);

  // Writes every byte, continuing after short writes.
  std::error_code WriteAll(std::string_view bytes);

 private:
  using OpenFile::OpenFile;
};

// What tells one file from every other on its machine: its device, inode
// and birth time (in nanoseconds, where the file system keeps one: an inode
// number is reused), or its volume's serial number and its file index
// (whose sequence number changes when NTFS reuses it).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t birth = 0;  // 0 where unknown
  bool operator==(const FileIdentity&) const = default;
};

// A file read and appended to by one owner, whose appends can be made
// durable: on stable storage, not only in the system's cache; or a file
// only read, that others may go on appending to, renaming or removing.
class DurableFile : public OpenFile {
 public:
  DurableFile() = default;

  // Opens for reading and writing, creating the file when it is absent with
  // the given permission bits (subject to the umask; none on Windows).
  static std::error_code Open(const std::string& path, DurableFile& out, unsigned mode = 0600);
  // Opens an existing file for reading only; other handles, in this process
  // or another, may write, rename or remove it meanwhile.
  static std::error_code OpenForReading(const std::string& path, DurableFile& out);
  // Opens the file as Open does and holds an exclusive lock on it for as
  // long as it is open (flock, LockFileEx), without waiting: fails with
  // resource_unavailable_try_again while another open file holds it, in
  // this process or another.
  static std::error_code OpenLocked(const std::string& path, DurableFile& out);

  // Writes every byte at the end of the file.
  std::error_code Append(std::string_view bytes);
  // Reads up to size bytes from the offset; fewer only at the end of the
  // file.
  std::error_code ReadAt(std::uint64_t offset, std::size_t size, std::string& out) const;
  std::error_code Size(std::uint64_t& out) const;
  std::error_code Identity(FileIdentity& out) const;
  // Cuts the file to the size.
  std::error_code Truncate(std::uint64_t size);
  // Returns once what was appended is on stable storage (fdatasync,
  // FlushFileBuffers).
  std::error_code Sync();

 private:
  using OpenFile::OpenFile;
};

// Gives a file a new name in the same directory, in one step, replacing a
// file that had the new name.
std::error_code RenameOver(const std::string& from, const std::string& to);

// Makes the directory's entries (files created, renamed or removed in it)
// durable. Windows keeps them durable by itself: nothing to do there.
std::error_code SyncDirectory(const std::string& path);

// Memory for a large receive buffer that costs nothing resident until it is
// written: the pages are mapped lazily and never zero-filled by us.
class LazyBuffer {
 public:
  explicit LazyBuffer(std::size_t size);
  LazyBuffer(const LazyBuffer&) = delete;
  LazyBuffer& operator=(const LazyBuffer&) = delete;
  ~LazyBuffer();

  char* data() { return data_; }
  std::size_t size() const { return size_; }

  // Gives the pages of the first touchedBytes back to the system: they cost
  // nothing resident until written again. The contents are lost. A failure
  // means that the buffer can no longer be used (Windows: its pages could
  // not be committed again).
  [[nodiscard]] std::error_code Release(std::size_t touchedBytes);
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
