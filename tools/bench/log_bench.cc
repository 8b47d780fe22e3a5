// Cost of a log call to the caller, and how many lines a second reach the log file.
//
//   log_bench [paced-calls] [burst-lines]
//
// Both sinks are attached, as in the daemon; the console goes to /dev/null and the log file to
// a scratch directory that is removed at the end. The latency run paces its calls so that no
// queue fills: it measures the caller's own work (format, time stamp, queueing), not the disk.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace log = zorlin::log;

double Percentile(std::vector<double>& values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

std::size_t CountLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int paced = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 200000;

  std::string tmpl = (std::filesystem::temp_directory_path() / "log-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;

  // Results go to the original standard output; the console sink writes to /dev/null.
  const int report_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
  FILE* report = ::fdopen(report_fd, "w");

  log::LogPaths paths;
  paths.directory = dir;
  paths.rotation.file = dir / "connector.log";
  log::setupLogging(true, paths);

  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(paced));
  for (int i = 0; i < paced; ++i) {
    const auto start = Clock::now();
    log::Info("sent status report for %s: %d peers, rtt %v", "connector-bench", i, 1234567ns);
    const auto stop = Clock::now();
    latencies.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    // Well below the writers' pace, so the queues stay short.
    std::this_thread::sleep_for(50us);
  }

  const auto burst_start = Clock::now();
  for (int i = 0; i < burst; ++i) {
    log::Info("sent status report for %s: %d peers, rtt %v", "connector-bench", i, 1234567ns);
  }
  const auto burst_end = Clock::now();
  log::Close();

  const double median = Percentile(latencies, 0.50);
  const double p99 = Percentile(latencies, 0.99);
  const double burst_secs = std::chrono::duration<double>(burst_end - burst_start).count();
  const std::size_t lines = CountLines(paths.rotation.file);

  std::fprintf(report, "paced Info calls:     %d\n", paced);
  std::fprintf(report, "latency median:       %.2f us\n", median);
  std::fprintf(report, "latency p99:          %.2f us\n", p99);
  std::fprintf(report, "burst lines:          %d in %.3f s\n", burst, burst_secs);
  // At the end of the burst at most one queue's worth was still unwritten.
  std::fprintf(report, "file sink throughput: %.0f lines/s\n", burst / burst_secs);
  std::fprintf(report, "lines in log file:    %zu (expected %d)\n", lines, paced + burst);
  std::fclose(report);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return lines == static_cast<std::size_t>(paced + burst) ? 0 : 1;
}
