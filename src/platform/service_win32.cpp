// The Windows service as it runs under the service manager: its statuses,
// its controls and the event log. Its registration (install and uninstall)
// is in service_install_win32.cpp.

// clang-format off
#include <windows.h>
// clang-format on

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/messages.h"
#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "platform/service_host.hpp"
#include "platform/service_registry_win32.hpp"
#include "platform/win32_text.hpp"

namespace platform {
namespace {

using service_host::State;
using service_host::Status;
using win32::ExecutablePath;
using win32::LastError;
using win32::Utf8;
using win32::Wide;

// A pending start or stop that has not ended after this long stops
// advancing its checkpoint: the service manager then sees it hang.
constexpr auto kLongestPending = std::chrono::seconds(60);

// EnterLocked offers these only in the Running state, so the manager sends no stop while a start
// or an earlier stop is still pending.
constexpr DWORD kStopControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

// The one service this process runs, while it runs.
struct Runtime {
  // Guards the fields down to pendingSince. It is not recursive, and the reporter is called with
  // it held, so a reporter must not call NotifyServiceManager or HandleControl.
  std::mutex mutex;
  // Notified only when hosting ends, so that Host does not wait out the rest of a pulse before it
  // joins the thread.
  std::condition_variable changed;
  // True from Host's first status until serve has returned. While it is false,
  // NotifyServiceManager does nothing and HandleControl changes and reports no status.
  bool hosting = false;
  service_host::Reporter report;
  Status status;
  // When the current state was entered; Pulse measures kLongestPending from here.
  std::chrono::steady_clock::time_point pendingSince;

  // Separate from mutex, so that writing an event does not hold up status reports. Where both are
  // needed, as at the end of Host, mutex is taken first; keep that order, or two threads can
  // deadlock.
  std::mutex eventMutex;
  // Null outside Host and when the source could not be opened; events are then dropped silently.
  HANDLE eventSource = nullptr;
};

// Constructed on the first call, which the language makes thread-safe: the control handler, the
// pulse thread and the service's own threads all reach the state through here.
Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

bool IsPending(State state) { return state == State::StartPending || state == State::StopPending; }

// Moves to the state and reports it; the caller holds the runtime's lock.
void EnterLocked(Runtime& runtime, State state) {
  Status& status = runtime.status;
  status.state = state;
  // The exit codes are left as they are: Host zeroes them at the start and sets them once serve
  // has returned.
  status.controlsAccepted = state == State::Running ? kStopControls : 0;
  // Each pending phase counts from 1 again, and Pulse raises it from there. A state that is not
  // pending has to report 0 for both the checkpoint and the wait hint.
  status.checkPoint = IsPending(state) ? 1 : 0;
  status.waitHintMs = IsPending(state) ? service_host::kWaitHintMs : 0;
  runtime.pendingSince = std::chrono::steady_clock::now();
  if (runtime.report) runtime.report(status);
}

// Advances the checkpoint of a pending start or stop, so that the service
// manager sees it progress, until the service is running or stopped.
void Pulse(Runtime& runtime) {
  // The lock is held except during the wait, so a checkpoint cannot slip in between another
  // thread's change of state and its report.
  std::unique_lock lock(runtime.mutex);
  while (runtime.hosting) {
    // No predicate is needed: waking early merely advances the checkpoint sooner, and each
    // continue below leads back to the test of hosting.
    runtime.changed.wait_for(lock, std::chrono::milliseconds(service_host::kPulseMs));
    // While the service is running, the thread wakes once a second and reports nothing; it has to
    // stay alive for the stop that is still to come.
    if (!runtime.hosting || !IsPending(runtime.status.state)) continue;
    // For example, a stop begun at 0 s reports checkpoints 2, 3, 4 and so on about once a second.
    // Past 60 s the number stands still, and the wait hint of the last report runs out.
    if (std::chrono::steady_clock::now() - runtime.pendingSince > kLongestPending) continue;
    ++runtime.status.checkPoint;
    if (runtime.report) runtime.report(runtime.status);
  }
}

DWORD EventId(ServiceEvent event) {
  switch (event) {
    case ServiceEvent::Started:
      return MSG_SERVICE_STARTED;
    case ServiceEvent::Error:
      return MSG_SERVICE_ERROR;
    case ServiceEvent::Stopped:
      return MSG_SERVICE_STOPPED;
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can warn when a new event is not handled.
  return MSG_SERVICE_ERROR;
}

WORD EventType(ServiceEvent event) {
  return event == ServiceEvent::Error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

void ReportServiceEvent(ServiceEvent event, std::span<const std::string_view> inserts) {
  Runtime& runtime = TheRuntime();
  // Held until the event is written, so that Host cannot close the source in the middle of the
  // call.
  std::lock_guard lock(runtime.eventMutex);
  if (runtime.eventSource == nullptr) return;
  std::vector<std::wstring> wide;
  std::vector<LPCWSTR> strings;
  wide.reserve(inserts.size());
  for (std::string_view insert : inserts) wide.push_back(Wide(insert));
  // The pointers are taken only once wide is complete. Growing a vector can move its strings, and
  // a short string keeps its text inside itself, so a pointer taken earlier could dangle.
  for (const std::wstring& text : wide) strings.push_back(text.c_str());
  // The event log has nowhere to report its own failure; the console line
  // was written already.
  ::ReportEventW(runtime.eventSource, EventType(event), 0, EventId(event), nullptr,
                 static_cast<WORD>(strings.size()), 0, strings.data(), nullptr);
}

void NotifyServiceManager(std::string_view state) {
  Runtime& runtime = TheRuntime();
  std::lock_guard lock(runtime.mutex);
  if (!runtime.hosting) return;
  // Only a pending start becomes Running. A READY that arrives after a stop was requested is
  // ignored, so the service does not go from StopPending back to Running.
  if (state == "READY=1" && runtime.status.state == State::StartPending) {
    EnterLocked(runtime, State::Running);
  } else if (state == "STOPPING=1" && runtime.status.state != State::StopPending) {
    // Entered once per stop: entering it again would set the checkpoint back to 1 and start the 60
    // s of kLongestPending anew.
    EnterLocked(runtime, State::StopPending);
  }
}

namespace service_host {

ServiceOutcome Host(const std::string& name, const Reporter& report,
                    const std::function<ServiceOutcome()>& serve) {
  // Runs serve on the calling thread, with a second thread beside it that only advances
  // checkpoints. The state moves through StartPending, Running and StopPending by way of
  // NotifyServiceManager and HandleControl; Stopped is set here alone, after that thread has
  // ended.
  Runtime& runtime = TheRuntime();
  {
    std::lock_guard events(runtime.eventMutex);
    // Opened before serve starts, so that the first events find it. The name has to be the one
    // InstallService registered under EventSourceKey for the log to find the message texts.
    runtime.eventSource = ::RegisterEventSourceW(nullptr, Wide(name).c_str());
  }
  {
    std::lock_guard lock(runtime.mutex);
    runtime.hosting = true;
    runtime.report = report;
    // Clears what an earlier run in this process left behind, its exit codes above all.
    runtime.status = Status{};
    EnterLocked(runtime, State::StartPending);
  }
  // Started after hosting is set; otherwise the loop could find it false and end at once.
  std::thread pulse([&runtime] { Pulse(runtime); });
  ServiceOutcome outcome = serve();
  const std::array<std::string_view, 1> how{outcome.text};
  // Written while the pulse still runs and the source is still open; after Stopped is reported
  // there may be no time left for it.
  ReportServiceEvent(ServiceEvent::Stopped, how);
  {
    std::lock_guard lock(runtime.mutex);
    // From here on neither a control nor a notification can report a state, so none can follow
    // Stopped.
    runtime.hosting = false;
    runtime.changed.notify_all();
  }
  // Joined without the lock, because Pulse has to take the mutex again to leave its wait; joining
  // while holding it would deadlock.
  pulse.join();
  {
    std::lock_guard lock(runtime.mutex);
    Status& status = runtime.status;
    // Set directly and not through EnterLocked, which would report at once, before the exit codes
    // are filled in and the event source is closed.
    status.state = State::Stopped;
    status.controlsAccepted = 0;
    status.checkPoint = 0;
    status.waitHintMs = 0;
    // The manager reads the service's own code only beside ERROR_SERVICE_SPECIFIC_ERROR. An
    // outcome of 3 is reported as that error with 3; an outcome of 0 as NO_ERROR with 0.
    status.win32ExitCode = outcome.code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.serviceExitCode = outcome.code;
    // Once this is reported the process may be ended at any moment.
    std::lock_guard events(runtime.eventMutex);
    if (runtime.eventSource != nullptr) ::DeregisterEventSource(runtime.eventSource);
    runtime.eventSource = nullptr;
    // Uses the parameter, which is the same function as runtime.report. The stored copy is dropped
    // afterwards, so that nothing it captured is kept beyond the run.
    report(status);
    runtime.report = nullptr;
  }
  return outcome;
}

std::uint32_t HandleControl(std::uint32_t control) {
  Runtime& runtime = TheRuntime();
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      // The same stop as Ctrl-C's: no new connections, and every one
      // stores what it was sent.
      std::lock_guard lock(runtime.mutex);
      // The pending stop is reported before RequestStop, so the manager hears of it before the
      // service begins to wind down. A repeated control reports nothing new but still requests the
      // stop.
      if (runtime.hosting && runtime.status.state != State::StopPending) {
        EnterLocked(runtime, State::StopPending);
      }
      RequestStop();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(runtime.mutex);
      // Repeats the last status unchanged; the checkpoint does not advance, since being asked is
      // no progress.
      if (runtime.hosting && runtime.report) runtime.report(runtime.status);
      return NO_ERROR;
    }
    default:
      // The documented answer for a control that the service does not handle.
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

}  // namespace service_host

namespace {

// ServiceMain's signature is fixed by the system and leaves no room for a context, so RunService
// hands the function over here. It is set before the dispatcher starts and points to the caller's
// object.
const std::function<ServiceOutcome(const std::string&)>* theServe = nullptr;

// Called by the system on the dispatcher's thread, not on the one that runs serve, hence the lock
// in HandleControl.
DWORD WINAPI OnServiceControl(DWORD control, DWORD /*type*/, LPVOID /*data*/, LPVOID /*context*/) {
  return service_host::HandleControl(control);
}

void WINAPI ServiceMain(DWORD count, LPWSTR* arguments) {
  const std::wstring name = count > 0 && arguments[0] != nullptr ? arguments[0] : L"";
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(name.c_str(), OnServiceControl, nullptr);
  if (handle == nullptr) return;
  auto report = [handle](const Status& status) {
    SERVICE_STATUS manager{};
    manager.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    manager.dwCurrentState = static_cast<DWORD>(status.state);
    manager.dwControlsAccepted = status.controlsAccepted;
    manager.dwWin32ExitCode = status.win32ExitCode;
    manager.dwServiceSpecificExitCode = status.serviceExitCode;
    manager.dwCheckPoint = status.checkPoint;
    manager.dwWaitHint = status.waitHintMs;
    ::SetServiceStatus(handle, &manager);
  };
  const std::string directory = win32::RegisteredDirectory(name);
  service_host::Host(Utf8(name), report, [&directory] { return (*theServe)(directory); });
}

}  // namespace

std::error_code RunService(const std::function<ServiceOutcome(const std::string&)>& serve) {
  // Keeping the address is enough: the dispatcher call below blocks until the service has stopped,
  // so serve outlives its use.
  theServe = &serve;
  // A service of its own process: the manager ignores the name here.
  wchar_t anyName[] = L"";
  // The empty entry marks the end of the table for the system.
  const SERVICE_TABLE_ENTRYW table[] = {{anyName, ServiceMain}, {nullptr, nullptr}};
  // Fails at once when the process was started from a console. Success means only that the service
  // was dispatched and has ended; how it ended went to the manager.
  if (!::StartServiceCtrlDispatcherW(table)) return LastError();
  return {};
}

namespace win32 {

// The working directory kept with the service's registration; the
// executable's folder when it names none.
std::string RegisteredDirectory(const std::wstring& name) {
  DWORD bytes = 0;
  const std::wstring key = ParametersKey(name);
  // The first call asks only for the size, in bytes and with the terminator: "C:\logs" gives 16,
  // so room for 8 characters. A missing value or one of another type fails here and leads to the
  // executable's folder.
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), kDirectoryValue, RRF_RT_REG_SZ, nullptr,
                     nullptr, &bytes) == ERROR_SUCCESS &&
      bytes > 0) {
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), kDirectoryValue, RRF_RT_REG_SZ, nullptr,
                       value.data(), &bytes) == ERROR_SUCCESS) {
      // Cuts the string at the terminator, which the size had counted: 8 characters become 7 in
      // the example.
      value.resize(wcsnlen(value.c_str(), value.size()));
      if (!value.empty()) return Utf8(value);
    }
  }
  std::wstring executable = ExecutablePath();
  const auto slash = executable.find_last_of(L"\\/");
  // "C:\app\server.exe" gives "C:\app". A path without any separator gives an empty string.
  return slash == std::wstring::npos ? std::string() : Utf8(executable.substr(0, slash));
}

}  // namespace win32

}  // namespace platform
