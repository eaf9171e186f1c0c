#pragma once

// Where the Windows service's registration lives in the registry: written
// by its install, read when it runs.

#include <string>

namespace platform::win32 {

inline std::wstring ParametersKey(const std::wstring& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + name + L"\\Parameters";
}

inline std::wstring EventSourceKey(const std::wstring& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}

// The value of the parameters key that names the working directory.
inline constexpr wchar_t kDirectoryValue[] = L"WorkingDirectory";

// The working directory kept with the service's registration; the
// executable's folder when it names none.
std::string RegisteredDirectory(const std::wstring& name);

}  // namespace platform::win32
