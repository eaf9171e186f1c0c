// The platform seam on Windows.

// Winsock first: the other headers build on its types.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <psapi.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/owned.hpp"
#include "platform/platform.hpp"
#include "platform/read_measured.hpp"
#include "platform/win32_text.hpp"

namespace platform {
namespace {

using win32::LastError;
using win32::Utf8;
using win32::Wide;

std::error_code LastSocketError() { return {::WSAGetLastError(), std::system_category()}; }

// The command line as the program was started, split as Windows splits it,
// the program first.
std::vector<std::string> WholeCommandLine() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

// 100-nanosecond ticks of a FILETIME.
std::int64_t Ticks(const FILETIME& time) {
  return (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Set by the console's control handler, waited for by WaitForRequest.
HANDLE StopEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(StopEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: give the stop the few seconds
      // that the system allows.
      ::SetEvent(StopEvent());
      ::Sleep(4000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

namespace {

LocalTime LocalTimeOf(const FILETIME& utcFile) {
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  ::FileTimeToSystemTime(&utcFile, &utc);
  // The zone and its daylight rule from the system's time-zone settings.
  ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  FILETIME localFile{};
  ::SystemTimeToFileTime(&local, &localFile);
  const std::int64_t offsetTicks = Ticks(localFile) - (Ticks(utcFile) / 10000 * 10000);
  return LocalTime{local.wYear,
                   local.wMonth,
                   local.wDay,
                   local.wHour,
                   local.wMinute,
                   local.wSecond,
                   static_cast<long>(Ticks(utcFile) % 10000000) * 100,
                   static_cast<int>(offsetTicks / 10000000)};
}

}  // namespace

LocalTime Now() {
  FILETIME utcFile{};
  ::GetSystemTimePreciseAsFileTime(&utcFile);
  return LocalTimeOf(utcFile);
}

LocalTime LocalTimeAt(std::int64_t unixSeconds) {
  // FILETIME counts 100 ns ticks from 1601; the Unix epoch is 11644473600 s later.
  const std::int64_t ticks = (unixSeconds + 11644473600LL) * 10000000LL;
  FILETIME utcFile{};
  utcFile.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  utcFile.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return LocalTimeOf(utcFile);
}

void EnsureStandardDescriptors() {
  // Sockets are not C runtime descriptors here, so none can become standard
  // error; the console only needs to show colours and UTF-8.
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error != nullptr && error != INVALID_HANDLE_VALUE && ::GetConsoleMode(error, &mode)) {
    ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    ::SetConsoleOutputCP(CP_UTF8);
  }
}

void HoldStopRequests() {
  StopEvent();
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

Request WaitForRequest() {
  ::WaitForSingleObject(StopEvent(), INFINITE);
  return Request::Stop;
}

void RequestStop() { ::SetEvent(StopEvent()); }

void IgnoreBrokenPipes() {}

void WriteStderr(std::span<const std::string_view> parts) {
  // One write per line, in binary: the bytes of a chunk reach standard
  // error as they arrived, line feeds included.
  std::string line;
  for (std::string_view part : parts) line += part;
  static std::mutex stderrMutex;
  std::lock_guard lock(stderrMutex);
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  std::string_view left = line;
  while (!left.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1 << 30));
    if (!::WriteFile(error, left.data(), size, &written, nullptr) || written == 0) return;
    left.remove_prefix(written);
  }
}

std::optional<std::string> GetEnv(const std::string& name) {
  // The system compares names without regard to case.
  const std::wstring wideName = Wide(name);
  std::vector<wchar_t> value(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) return Utf8(std::wstring_view(value.data(), length));
    value.resize(length);
  }
}

std::string HostName() {
  DWORD length = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &length);
  std::wstring name(length, L'\0');
  if (length == 0 || !::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &length)) {
    return {};
  }
  name.resize(length);
  return Utf8(name);
}

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

std::string ProgramName() {
  const std::vector<std::string> arguments = WholeCommandLine();
  if (!arguments.empty() && !arguments.front().empty()) return arguments.front();
  return Utf8(win32::ExecutablePath());
}

std::string WorkingDirectory() {
  const DWORD length = ::GetCurrentDirectoryW(0, nullptr);
  if (length == 0) return {};
  std::wstring directory(length, L'\0');
  const DWORD written = ::GetCurrentDirectoryW(length, directory.data());
  if (written == 0 || written >= length) return {};
  directory.resize(written);
  return Utf8(directory);
}

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> arguments = WholeCommandLine();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

std::error_code EnterDirectory(const std::string& path) {
  if (!::SetCurrentDirectoryW(Wide(path).c_str())) return LastError();
  return {};
}

std::error_code SetKeepAlive(std::intptr_t socketHandle, int idleSeconds, int intervalSeconds) {
  // The per-option TCP_KEEP* settings are missing on older systems.
  tcp_keepalive settings{1, static_cast<ULONG>(idleSeconds) * 1000,
                         static_cast<ULONG>(intervalSeconds) * 1000};
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socketHandle), SIO_KEEPALIVE_VALS, &settings, sizeof settings,
                 nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return LastSocketError();
  }
  return {};
}

std::error_code SetUserTimeout(std::intptr_t socketHandle, std::chrono::milliseconds timeout) {
  // TCP_MAXRT (Windows' own number; MinGW's headers lack the name): the
  // time retransmissions may take, in whole seconds, at least one.
  constexpr int kMaxRetransmitTime = 5;
  const DWORD seconds =
      static_cast<DWORD>(std::max<std::int64_t>(1, (timeout.count() + 999) / 1000));
  if (::setsockopt(static_cast<SOCKET>(socketHandle), IPPROTO_TCP, kMaxRetransmitTime,
                   reinterpret_cast<const char*>(&seconds), sizeof seconds) != 0) {
    return LastSocketError();
  }
  return {};
}

std::error_code LastSocketFailure() { return LastSocketError(); }

ReadOutcome ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string& text,
                            std::error_code& error) {
  text.clear();
  const std::wstring widePath = Wide(path);
  const DWORD attributes = ::GetFileAttributesW(widePath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ReadOutcome::NotRegular;
  }
  HANDLE file = ::CreateFileW(widePath.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = LastError();
    return ReadOutcome::OpenFailed;
  }
  const logcollector::Owned<void, ::CloseHandle> closer(file);
  if (::GetFileType(file) != FILE_TYPE_DISK) return ReadOutcome::NotRegular;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) {
    error = LastError();
    return ReadOutcome::ReadFailed;
  }
  if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) return ReadOutcome::TooLarge;
  const auto readSome = [&](char* into, std::size_t room) -> std::int64_t {
    DWORD got = 0;
    const auto asked = static_cast<DWORD>(std::min<std::size_t>(room, 1 << 30));
    if (!::ReadFile(file, into, asked, &got, nullptr)) {
      error = LastError();
      return -1;
    }
    return got;
  };
  return detail::ReadMeasured(static_cast<std::size_t>(size.QuadPart), maxBytes, text, readSome);
}

void StopReceiving(std::intptr_t socketHandle) {
  ::shutdown(static_cast<SOCKET>(socketHandle), SD_RECEIVE);
  // A wait already pending is not woken by that here: cancel it.
  ::CancelIoEx(reinterpret_cast<HANDLE>(socketHandle), nullptr);
}

void StopSending(std::intptr_t socketHandle) {
  ::shutdown(static_cast<SOCKET>(socketHandle), SD_SEND);
}

void WakeReader(std::intptr_t socketHandle) {
  // Not shutdown(SD_RECEIVE): it resets a connection whose data is still
  // queued, and that data would be lost.
  ::CancelIoEx(reinterpret_cast<HANDLE>(socketHandle), nullptr);
}

std::error_code MakeDirectory(const std::string& path, unsigned /*mode*/) {
  // Without POSIX permission bits: the directory inherits its access rules.
  if (!::CreateDirectoryW(Wide(path).c_str(), nullptr)) return LastError();
  return {};
}

namespace {

HANDLE AsHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Writes every byte at the end of the file as it is at each write: an
// offset of all ones says so, so that writers of the same file never
// overwrite each other.
std::error_code WriteAtEnd(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFF;
    atEnd.OffsetHigh = 0xFFFFFFFF;
    if (!::WriteFile(file, bytes.data(), size, &written, &atEnd)) return LastError();
    if (written == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::error_code AppendFile::Open(const std::string& path, unsigned /*mode*/, AppendFile& out) {
  // Append-only access: every write goes to the end, also with other
  // writers of the same file.
  HANDLE file = ::CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  out = AppendFile(reinterpret_cast<std::intptr_t>(file));
  return {};
}

std::error_code AppendFile::WriteAll(std::string_view bytes) {
  // Appends through separate handles are atomic on Windows, but not under
  // every emulation of it (Wine's overwrite each other now and then): the
  // service's own appends take turns.
  static std::mutex appendMutex;
  std::lock_guard lock(appendMutex);
  return WriteAtEnd(AsHandle(handle_), bytes);
}

std::error_code OpenFile::Close() {
  if (handle_ == kClosed) return {};
  if (!::CloseHandle(AsHandle(std::exchange(handle_, kClosed)))) return LastError();
  return {};
}

std::error_code DurableFile::Open(const std::string& path, DurableFile& out, unsigned /*mode*/) {
  HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  out = DurableFile(reinterpret_cast<std::intptr_t>(file));
  return {};
}

std::error_code DurableFile::OpenForReading(const std::string& path, DurableFile& out) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link put in the file's place is not
  // followed.
  HANDLE file = ::CreateFileW(
      Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  out = DurableFile(reinterpret_cast<std::intptr_t>(file));
  return {};
}

std::error_code DurableFile::Identity(FileIdentity& out) const {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(AsHandle(handle_), &information)) return LastError();
  out = {information.dwVolumeSerialNumber,
         (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow,
         0};
  return {};
}

std::error_code DurableFile::Append(std::string_view bytes) {
  return WriteAtEnd(AsHandle(handle_), bytes);
}

std::error_code DurableFile::ReadAt(std::uint64_t offset, std::size_t size,
                                    std::string& out) const {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const std::uint64_t at = offset + got;
    OVERLAPPED from{};
    from.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    from.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD read = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1 << 30));
    if (!::ReadFile(AsHandle(handle_), out.data() + got, want, &read, &from)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return LastError();
    }
    if (read == 0) break;
    got += read;
  }
  out.resize(got);
  return {};
}

std::error_code DurableFile::Size(std::uint64_t& out) const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(AsHandle(handle_), &size)) return LastError();
  out = static_cast<std::uint64_t>(size.QuadPart);
  return {};
}

std::error_code DurableFile::Truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(AsHandle(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    return LastError();
  }
  return {};
}

std::error_code DurableFile::Sync() {
  if (!::FlushFileBuffers(AsHandle(handle_))) return LastError();
  return {};
}

std::error_code DurableFile::OpenLocked(const std::string& path, DurableFile& out) {
  // Another instance's handle refuses the open itself (it shares no
  // writing), or else the lock.
  if (auto ec = Open(path, out)) {
    if (ec.value() == ERROR_SHARING_VIOLATION && ec.category() == std::system_category()) {
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    return ec;
  }
  OVERLAPPED whole{};
  if (::LockFileEx(AsHandle(out.handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &whole)) {
    return {};
  }
  const std::error_code failed =
      ::GetLastError() == ERROR_LOCK_VIOLATION
          ? std::make_error_code(std::errc::resource_unavailable_try_again)
          : LastError();
  out.Close();
  return failed;
}

std::error_code SyncDirectory(const std::string& /*path*/) { return {}; }

std::error_code RenameOver(const std::string& from, const std::string& to) {
  // Written through: the new name is durable when this returns.
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError();
  }
  return {};
}

LazyBuffer::LazyBuffer(std::size_t size) {
  // Reserved and committed; a page becomes resident when it is first written.
  void* memory = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (memory == nullptr) return;
  data_ = static_cast<char*>(memory);
  size_ = size;
}

LazyBuffer::~LazyBuffer() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

std::error_code LazyBuffer::Release(std::size_t touchedBytes) {
  static const std::size_t page = [] {
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    return static_cast<std::size_t>(system.dwPageSize);
  }();
  const std::size_t bytes = std::min(size_, (touchedBytes + page - 1) / page * page);
  if (data_ == nullptr || bytes == 0) return {};
  // Decommitted pages leave the working set; committed again, they are
  // demand-zero pages that cost nothing until written. A decommit that
  // fails leaves the pages as they were.
  if (!::VirtualFree(data_, bytes, MEM_DECOMMIT)) return {};
  // The commit can fail (the system's commit limit reached): then the next
  // read into the buffer would be an access violation, so the buffer is
  // given up and the failure goes to the caller.
  if (::VirtualAlloc(data_, bytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    const std::error_code failure = LastError();
    ::VirtualFree(data_, 0, MEM_RELEASE);
    data_ = nullptr;
    size_ = 0;
    return failure ? failure : std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

std::size_t ReceiveSome(std::intptr_t socketHandle, char* data, std::size_t size,
                        std::error_code& error) {
  const int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  const int got = ::recv(static_cast<SOCKET>(socketHandle), data, want, 0);
  if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
  error = LastSocketFailure();
  return 0;
}

void CloseSocket(std::intptr_t socketHandle) { ::closesocket(static_cast<SOCKET>(socketHandle)); }

bool WaitReadable(std::intptr_t socketHandle, std::chrono::microseconds timeout) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(socketHandle), &readable);
  timeval wait{0, static_cast<long>(timeout.count())};
  return ::select(0, &readable, nullptr, nullptr, &wait) > 0;
}

std::error_code RaiseOpenFileLimit() { return {}; }

namespace {

// FILETIME counts 100-nanosecond intervals.
double FileTimeSeconds(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;
}

// Seconds from 1601-01-01, where FILETIME begins, to 1970-01-01.
constexpr double kFileTimeToUnixSeconds = 11644473600.0;

// Windows sets no limit on a process's handles that a program can read;
// this is the one monitoring systems report for it.
constexpr std::uint64_t kHandleLimit = 16777216;

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  HANDLE self = ::GetCurrentProcess();
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (::GetProcessTimes(self, &creation, &exit, &kernel, &user)) {
    figures.cpuSeconds = FileTimeSeconds(kernel) + FileTimeSeconds(user);
    figures.startTimeSeconds = FileTimeSeconds(creation) - kFileTimeToUnixSeconds;
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof(memory);
  if (::GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                             sizeof(memory))) {
    figures.residentBytes = memory.WorkingSetSize;
    figures.virtualBytes = memory.PrivateUsage;
  }
  // A running process always holds handles: none means the count is
  // unknown (Wine does not keep it).
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles) && handles > 0) figures.openDescriptors = handles;
  figures.maxDescriptors = kHandleLimit;
  return figures;
}

std::optional<std::chrono::microseconds> WatchdogInterval() { return std::nullopt; }

}  // namespace platform
