#include "common/util/util.hpp"

#include "common/error.hpp"
#include "common/logger/logger.hpp"
#include "platform/platform.hpp"

namespace common::util {

std::string RootPath() { return platform::WorkingDirectory(); }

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
