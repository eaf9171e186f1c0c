#include "common/util/util.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/error.hpp"
#include "common/logger/logger.hpp"
#include "platform/platform.hpp"

namespace common::util {

std::string RootPath() { return platform::WorkingDirectory(); }

FileText ReadFile(const std::string& path) {
  FileText result;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    result.error = Failure::FromCode("open " + path, {errno, std::generic_category()});
    return result;
  }
  result.opened = true;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get())) {
    result.text.append(buffer, got);
  }
  if (std::ferror(file.get())) result.error = Failure("read " + path + ": failed");
  return result;
}

void SaveFile(const std::string& path, std::string_view bytes) {
  if (bytes.empty()) return;
  platform::AppendFile file;
  if (auto ec = platform::AppendFile::Open(path, 0644, file)) {
    logger::Error(Failure::FromCode("open " + path, ec));
    return;
  }
  // A chunk that cannot be written in full must leave a trace in the log.
  if (auto ec = file.WriteAll(bytes)) {
    logger::Error(Failure::FromCode("write " + path, ec));
  }
  if (auto ec = file.Close()) {
    logger::Error(Failure::FromCode("close " + path, ec));
  }
}

}  // namespace common::util
