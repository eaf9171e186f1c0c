// A test's way into the Windows service's side of the service manager's
// protocol, run under Wine by the Windows service tests
// (windows_service_test.cpp), where the manager itself cannot send every
// control:
//
//   service_host_test.exe host CONTROL
//     runs the service in the working directory as the service
//     "logcollector-test", printing each status it reports to the service
//     manager on standard error ("status STATE ..."). Once the file
//     "deliver" appears, it hands the service INTERROGATE, a control it does
//     not take, and then CONTROL (STOP, SHUTDOWN or PRESHUTDOWN) twice, as
//     the manager's control handler would, and prints each result.
//   service_host_test.exe messages EXE
//     prints each event's text from EXE's message table, as an event log
//     viewer formats it ("message ID: TEXT").

#include "platform/service_host.hpp"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "forwarding/setup.hpp"
#include "main/serve.hpp"
#include "platform/messages.h"
#include "platform/platform.hpp"
#include "platform/win32_text.hpp"

namespace {

const char* StateName(platform::service_host::State state) {
  using platform::service_host::State;
  switch (state) {
    case State::Stopped:
      return "STOPPED";
    case State::StartPending:
      return "START_PENDING";
    case State::StopPending:
      return "STOP_PENDING";
    case State::Running:
      return "RUNNING";
  }
  return "?";
}

void Print(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void Report(const platform::service_host::Status& status) {
  Print("status " + std::string(StateName(status.state)) +
        " accepts=" + std::to_string(status.controlsAccepted) + " checkpoint=" +
        std::to_string(status.checkPoint) + " wait=" + std::to_string(status.waitHintMs) +
        " win32=" + std::to_string(status.win32ExitCode) +
        " service=" + std::to_string(status.serviceExitCode));
}

int Host(const std::string& controlName) {
  DWORD control = 0;
  if (controlName == "STOP") {
    control = SERVICE_CONTROL_STOP;
  } else if (controlName == "SHUTDOWN") {
    control = SERVICE_CONTROL_SHUTDOWN;
  } else if (controlName == "PRESHUTDOWN") {
    control = SERVICE_CONTROL_PRESHUTDOWN;
  } else {
    Print("unknown control " + controlName);
    return 2;
  }
  // The process's start-up, as the executable's when it runs as a service:
  // no console stop handler, the service manager's controls stop it.
  platform::EnsureStandardDescriptors();
  platform::IgnoreBrokenPipes();
  logcollector::forwarding::RegisterConsole();
  std::thread deliverer([control, controlName] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::GetFileAttributesW(L"deliver") == INVALID_FILE_ATTRIBUTES) {
      if (std::chrono::steady_clock::now() > deadline) {
        Print("no \"deliver\" file within 60 s");
        break;
      }
      ::Sleep(20);
    }
    using platform::service_host::HandleControl;
    Print("control INTERROGATE -> " + std::to_string(HandleControl(SERVICE_CONTROL_INTERROGATE)));
    Print("control PARAMCHANGE -> " + std::to_string(HandleControl(SERVICE_CONTROL_PARAMCHANGE)));
    for (int time = 0; time < 2; ++time) {
      Print("control " + controlName + " -> " + std::to_string(HandleControl(control)));
    }
  });
  const platform::ServiceOutcome outcome = platform::service_host::Host(
      "logcollector-test", Report,
      [] { return logcollector::entry::ServiceOutcomeOf(logcollector::entry::Serve()); });
  deliverer.join();
  return static_cast<int>(outcome.code);
}

int Messages(const std::string& executable) {
  HMODULE module = ::LoadLibraryExW(platform::win32::Wide(executable).c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    Print("cannot load " + executable + ": " + std::to_string(::GetLastError()));
    return 1;
  }
  struct Event {
    DWORD id;
    const char* name;
    std::initializer_list<const wchar_t*> inserts;
  };
  const Event events[] = {
      {MSG_SERVICE_STARTED, "started", {L"3000", L"2"}},
      {MSG_SERVICE_ERROR, "error", {L"fail to bind address to 3000"}},
      {MSG_SERVICE_STOPPED, "stopped", {L"on request"}},
  };
  int failed = 0;
  for (const Event& event : events) {
    std::vector<DWORD_PTR> arguments;
    for (const wchar_t* insert : event.inserts)
      arguments.push_back(reinterpret_cast<DWORD_PTR>(insert));
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
            FORMAT_MESSAGE_ALLOCATE_BUFFER,
        module, event.id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<LPWSTR>(&text), 0, reinterpret_cast<va_list*>(arguments.data()));
    if (length == 0) {
      Print(std::string("message ") + event.name + " missing: " + std::to_string(::GetLastError()));
      ++failed;
      continue;
    }
    std::wstring wide(text, length);
    ::LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
    Print(std::string("message ") + event.name + " severity=" + std::to_string(event.id >> 30) +
          ": " + platform::win32::Utf8(wide));
  }
  ::FreeLibrary(module);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "host") == 0) return Host(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "messages") == 0) return Messages(argv[2]);
  Print("usage: service_host_test.exe host STOP|SHUTDOWN|PRESHUTDOWN | messages EXE");
  return 2;
}
