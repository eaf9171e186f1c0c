// The Windows service's registration: install (the service, its account's
// access to the working directory, the event log's source, the manager's
// settings) and uninstall. How it runs is in service_win32.cpp.

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/owned.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "platform/service_registry_win32.hpp"
#include "platform/win32_text.hpp"

namespace platform {

using win32::EventSourceKey;
using win32::ExecutablePath;
using win32::kDirectoryValue;
using win32::LastError;
using win32::ParametersKey;
using win32::RegisteredDirectory;
using win32::Utf8;
using win32::Wide;

namespace {

using Say = std::function<void(std::string_view)>;

using ServiceHandle = logcollector::Owned<SC_HANDLE__, ::CloseServiceHandle>;

// What a system call hands out through a pointer to it, freed with the
// function that goes with it.
template <class Handle, auto Free>
struct Handed {
  Handle value = nullptr;
  ~Handed() {
    if (value != nullptr) Free(value);
  }
};
using LocalMemory = Handed<HLOCAL, ::LocalFree>;
using SidMemory = Handed<PSID, ::FreeSid>;

std::error_code Failed(const Say& say, std::string_view what) {
  const std::error_code error = LastError();
  say(std::string(what) + ": " + error.message());
  return error;
}

std::error_code Failed(const Say& say, std::string_view what, LSTATUS status) {
  const std::error_code error{static_cast<int>(status), std::system_category()};
  say(std::string(what) + ": " + error.message());
  return error;
}

std::string Quoted(const std::wstring& path) {
  std::string quoted = Utf8(path);
  quoted.insert(quoted.begin(), '"');
  quoted.push_back('"');
  return quoted;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The SID of the virtual account "NT SERVICE\<name>": S-1-5-80 followed by
// the SHA-1 of the name in capitals (UTF-16), as five numbers. Computed
// here, because the system resolves the account's name only once the
// service exists, and not under every emulation of it.
std::error_code ServiceSid(const std::wstring& name, SidMemory& out) {
  std::wstring upper = name;
  ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(upper.data(), upper.size() * sizeof(wchar_t), digest.data(), &length, EVP_sha1(),
                 nullptr) != 1 ||
      length != 20) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::array<DWORD, 5> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parts[i] = static_cast<DWORD>(digest[4 * i]) | static_cast<DWORD>(digest[4 * i + 1]) << 8 |
               static_cast<DWORD>(digest[4 * i + 2]) << 16 |
               static_cast<DWORD>(digest[4 * i + 3]) << 24;
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!::AllocateAndInitializeSid(&nt, 6, SECURITY_SERVICE_ID_BASE_RID, parts[0], parts[1],
                                  parts[2], parts[3], parts[4], 0, 0, &out.value)) {
    return LastError();
  }
  return {};
}

std::error_code AccountSid(const std::wstring& account, const std::wstring& name,
                           std::vector<BYTE>& sid) {
  SidMemory computed;
  if (EqualsNoCase(account, L"NT SERVICE\\" + name)) {
    if (auto error = ServiceSid(name, computed)) return error;
    sid.assign(static_cast<BYTE*>(computed.value),
               static_cast<BYTE*>(computed.value) + ::GetLengthSid(computed.value));
    return {};
  }
  DWORD sidBytes = 0;
  DWORD domainChars = 0;
  SID_NAME_USE use{};
  ::LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidBytes, nullptr, &domainChars, &use);
  if (sidBytes == 0) return LastError();
  sid.resize(sidBytes);
  std::wstring domain(domainChars, L'\0');
  if (!::LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidBytes, domain.data(),
                            &domainChars, &use)) {
    return LastError();
  }
  return {};
}

// Lets the account create, write and remove files in the directory and
// below (log/ and the spool), beside what others may do there.
std::error_code GrantWriteAccess(const std::wstring& directory, std::vector<BYTE>& sid) {
  PACL current = nullptr;
  LocalMemory descriptor;
  DWORD status = ::GetNamedSecurityInfoW(
      directory.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
      nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&descriptor.value));
  if (status != ERROR_SUCCESS) return {static_cast<int>(status), std::system_category()};
  EXPLICIT_ACCESSW grant{};
  grant.grfAccessPermissions =
      FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_USER;
  grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  LocalMemory updated;
  status = ::SetEntriesInAclW(1, &grant, current, reinterpret_cast<PACL*>(&updated.value));
  if (status != ERROR_SUCCESS) return {static_cast<int>(status), std::system_category()};
  std::wstring path = directory;
  status = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, static_cast<PACL>(updated.value), nullptr);
  if (status != ERROR_SUCCESS) return {static_cast<int>(status), std::system_category()};
  return {};
}

LSTATUS SetText(HKEY key, const wchar_t* value, const std::wstring& text, DWORD type = REG_SZ) {
  return ::RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LSTATUS WriteKey(const std::wstring& path, const std::function<LSTATUS(HKEY)>& write) {
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = write(key);
  ::RegCloseKey(key);
  return status;
}

// Stops the service and waits for it, at most the bound.
std::error_code StopAndWait(SC_HANDLE service, const Say& say) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  auto query = [&] {
    return ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<LPBYTE>(&status), sizeof status, &needed);
  };
  if (!query()) return Failed(say, "cannot ask how the service is");
  if (status.dwCurrentState == SERVICE_STOPPED) return {};
  SERVICE_STATUS ignored{};
  if (status.dwCurrentState != SERVICE_STOP_PENDING &&
      !::ControlService(service, SERVICE_CONTROL_STOP, &ignored) &&
      ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    return Failed(say, "cannot stop the service");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (query() && status.dwCurrentState != SERVICE_STOPPED) {
    if (std::chrono::steady_clock::now() > deadline) {
      say("the service did not stop within 30 s");
      return std::make_error_code(std::errc::timed_out);
    }
    ::Sleep(200);
  }
  say("stopped the service");
  return {};
}

// Removes the key with its values and subkeys.
LSTATUS DeleteKey(const std::wstring& path) {
  return ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
}

void RemoveRegistration(SC_HANDLE service, const std::wstring& name) {
  DeleteKey(ParametersKey(name));
  ::DeleteService(service);
  DeleteKey(EventSourceKey(name));
}

constexpr wchar_t kDescription[] =
    L"Receives log text over TCP and keeps it in per-minute files or a database.";
// Restarts after a failure: three, then none; the count starts again after
// a day without one.
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;
constexpr std::array<DWORD, 3> kRestartDelaysMs{5000, 10000, 30000};
// At a shutdown: the whole stop (at most 8 s: the connections' drain, then
// the syslog receiver's share), with room to spare.
constexpr DWORD kPreshutdownTimeoutMs = 15000;

// Sets one of the service's settings that CreateService takes none of.
// Every Windows since Vista takes each of them: only an emulation refuses
// one as unknown (ERROR_INVALID_LEVEL), which is said and passed over.
std::error_code ConfigureOne(SC_HANDLE service, DWORD level, void* info, std::string_view what,
                             std::string_view done, const Say& say) {
  if (::ChangeServiceConfig2W(service, level, info)) {
    if (!done.empty()) say(done);
    return {};
  }
  if (::GetLastError() == ERROR_INVALID_LEVEL) {
    say("this system does not take " + std::string(what) + " (error 124): left unset");
    return {};
  }
  return Failed(say, "cannot set " + std::string(what));
}

std::error_code ConfigureManagerSettings(SC_HANDLE service, const Say& say) {
  std::wstring description = kDescription;
  SERVICE_DESCRIPTIONW describe{description.data()};
  if (auto error = ConfigureOne(service, SERVICE_CONFIG_DESCRIPTION, &describe, "a description",
                                "set the description", say)) {
    return error;
  }

  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (auto error = ConfigureOne(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed,
                                "delayed automatic start", "set delayed automatic start", say)) {
    return error;
  }

  std::array<SC_ACTION, kRestartDelaysMs.size() + 1> actions{};
  for (std::size_t i = 0; i < kRestartDelaysMs.size(); ++i) {
    actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
  }
  actions.back() = {SC_ACTION_NONE, 0};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (auto error =
          ConfigureOne(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "restarts on failure",
                       "set restarts on failure: after 5 s, 10 s and 30 s, then none "
                       "until a day has passed",
                       say)) {
    return error;
  }
  // A start or a run that ends with an exit code of its own is a failure
  // too, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG onExitCodes{TRUE};
  if (auto error = ConfigureOne(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onExitCodes,
                                "restarts after an exit with an error",
                                "set restarts also after an exit with an error", say)) {
    return error;
  }

  SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownTimeoutMs};
  if (auto error =
          ConfigureOne(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown,
                       "a preshutdown timeout", "set the preshutdown timeout to 15 s", say)) {
    return error;
  }
  return {};
}

// The account's SID, for its access to the working directory; none for
// LocalSystem, which may write anywhere.
std::error_code FindAccount(const std::wstring& account, const std::wstring& name,
                            std::vector<BYTE>& sid, const Say& say) {
  if (EqualsNoCase(account, L"LocalSystem")) return {};
  if (auto error = AccountSid(account, name, sid)) {
    say("cannot find the account \"" + Utf8(account) + "\": " + error.message());
    return error;
  }
  return {};
}

// Lets the account that FindAccount found write in the working directory,
// and says so.
std::error_code GrantAccountAccess(const std::wstring& account, std::vector<BYTE>& sid,
                                   const std::wstring& directory, const Say& say) {
  if (sid.empty()) {
    say("LocalSystem may write anywhere: no access granted");
    return {};
  }
  if (auto error = GrantWriteAccess(directory, sid)) {
    say("cannot grant " + Utf8(account) + " write access to " + Quoted(directory) + ": " +
        error.message());
    return error;
  }
  say("granted " + Utf8(account) + " write access to " + Quoted(directory));
  return {};
}

}  // namespace

std::error_code InstallService(const ServiceRegistration& registration, const Say& say) {
  const std::wstring name = Wide(registration.name);
  const std::wstring account =
      registration.account.empty() ? L"NT SERVICE\\" + name : Wide(registration.account);
  const bool localSystem = EqualsNoCase(account, L"LocalSystem");

  // Kept as a full path: the service starts elsewhere.
  const std::wstring given = Wide(registration.directory);
  std::wstring directory(::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr), L'\0');
  const DWORD length = directory.empty()
                           ? 0
                           : ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(directory.size()),
                                                directory.data(), nullptr);
  if (length == 0 || length >= directory.size()) {
    return Failed(say, "cannot resolve the working directory \"" + registration.directory + "\"");
  }
  directory.resize(length);
  const DWORD attributes = ::GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    say("the working directory " + Quoted(directory) + " is not a directory (or is missing)");
    return std::make_error_code(std::errc::not_a_directory);
  }
  const std::wstring executable = ExecutablePath();
  if (executable.empty()) return Failed(say, "cannot find this executable's path");
  // Quoted: a path with a blank is otherwise read as a program and arguments.
  const std::wstring command = L"\"" + executable + L"\" run-service";

  // An account that does not exist is found before anything is created.
  std::vector<BYTE> sid;
  if (auto error = FindAccount(account, name, sid, say)) return error;

  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return Failed(say, "cannot open the service manager");
  ServiceHandle service(::CreateServiceW(
      manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
      localSystem ? nullptr : account.c_str(), nullptr));
  if (!service) return Failed(say, "cannot create the service \"" + registration.name + "\"");
  say("created the service \"" + registration.name + "\": " + Utf8(command) + ", as " +
      Utf8(account));

  // A later step that fails takes the registration back: a second try
  // starts from nothing.
  auto undo = [&](std::error_code error) {
    RemoveRegistration(service.get(), name);
    say("removed the service \"" + registration.name + "\" again");
    return error;
  };
  LSTATUS status = WriteKey(ParametersKey(name),
                            [&](HKEY key) { return SetText(key, kDirectoryValue, directory); });
  if (status != ERROR_SUCCESS) {
    return undo(Failed(say, "cannot keep the working directory", status));
  }
  say("set the working directory " + Quoted(directory));

  status = WriteKey(EventSourceKey(name), [&](HKEY key) {
    LSTATUS written = SetText(key, L"EventMessageFile", executable, REG_EXPAND_SZ);
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    if (written == ERROR_SUCCESS) {
      written = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&types), sizeof types);
    }
    return written;
  });
  if (status != ERROR_SUCCESS) {
    return undo(Failed(say, "cannot register the event source", status));
  }
  say("registered the event source \"" + registration.name + "\" in the Application log");
  if (auto error = ConfigureManagerSettings(service.get(), say)) return undo(error);
  if (auto error = GrantAccountAccess(account, sid, directory, say)) return undo(error);
  return {};
}

std::error_code ConfigureService(const std::string& name, const Say& say) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Failed(say, "cannot open the service manager");
  const std::wstring wideName = Wide(name);
  ServiceHandle service(::OpenServiceW(manager.get(), wideName.c_str(),
                                       SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG));
  if (!service) return Failed(say, "cannot open the service \"" + name + "\"");
  DWORD bytes = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &bytes);
  std::vector<BYTE> buffer(bytes);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (bytes == 0 || !::QueryServiceConfigW(service.get(), config, bytes, &bytes)) {
    return Failed(say, "cannot read the service's registration");
  }
  // An installer may register the command as the bare path; with a blank
  // in it, the system would try "C:\Program.exe" first.
  const std::wstring registered =
      config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"";
  const std::wstring executable = ExecutablePath();
  if (!registered.empty() && registered.front() != L'"' && !executable.empty() &&
      executable.find(L' ') != std::wstring::npos && registered.size() >= executable.size() &&
      EqualsNoCase(std::wstring_view(registered).substr(0, executable.size()), executable)) {
    const std::wstring quoted = L"\"" + executable + L"\"" + registered.substr(executable.size());
    if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                SERVICE_NO_CHANGE, quoted.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr)) {
      return Failed(say, "cannot quote the service's command");
    }
    say("quoted the service's command: " + Utf8(quoted));
  }
  const std::wstring account =
      config->lpServiceStartName != nullptr && config->lpServiceStartName[0] != L'\0'
          ? config->lpServiceStartName
          : L"LocalSystem";
  // What an installer's own registration leaves out: the service manager's
  // settings that it has no table for, and the account's access to the
  // working directory.
  if (auto error = ConfigureManagerSettings(service.get(), say)) return error;
  std::vector<BYTE> sid;
  if (auto error = FindAccount(account, wideName, sid, say)) return error;
  return GrantAccountAccess(account, sid, Wide(RegisteredDirectory(wideName)), say);
}

std::error_code UninstallService(const std::string& name, const Say& say) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Failed(say, "cannot open the service manager");
  const std::wstring wideName = Wide(name);
  ServiceHandle service(::OpenServiceW(manager.get(), wideName.c_str(),
                                       SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) return Failed(say, "cannot open the service \"" + name + "\"");
  if (auto error = StopAndWait(service.get(), say)) return error;
  DeleteKey(ParametersKey(wideName));
  if (!::DeleteService(service.get())) return Failed(say, "cannot remove the service");
  say("removed the service \"" + name + "\"");
  const LSTATUS status = DeleteKey(EventSourceKey(wideName));
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return Failed(say, "cannot remove the event source", status);
  }
  say("removed the event source \"" + name + "\"; its working directory, settings and logs stay");
  return {};
}

}  // namespace platform
