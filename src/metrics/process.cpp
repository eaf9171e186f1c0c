/*
 * Reads the process's figures once and appends a family with one unlabelled sample for each figure
 * that is set.
 */
#include "metrics/process.hpp"

#include <string_view>

#include "platform/platform.hpp"

namespace logcollector::metrics {

void DescribeProcess(ExpositionPage& page) {
  const platform::ProcessFigures figures = platform::ReadProcessFigures();
  // The value is generic because the figures are optional doubles or optional 64-bit integers; the
  // type inside picks the Sample overload.
  auto gauge = [&](std::string_view name, std::string_view type, std::string_view help,
                   auto value) {
    // An unset figure leaves out its whole family, header included, so that it is not mistaken for
    // a measured 0.
    if (!value) return;
    page.Family(name, type, help);
    page.Sample(name, {}, *value);
  };
  gauge("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
        figures.cpuSeconds);
  gauge("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        figures.residentBytes);
  gauge("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
        figures.virtualBytes);
  gauge("process_open_fds", "gauge", "Number of open file descriptors.", figures.openDescriptors);
  gauge("process_max_fds", "gauge", "Maximum number of open file descriptors.",
        figures.maxDescriptors);
  gauge("process_start_time_seconds", "gauge",
        "Start time of the process since unix epoch in seconds.", figures.startTimeSeconds);
}

}  // namespace logcollector::metrics
