// What runs on this host, read from /proc as the tests look at it: a file's text (empty when it cannot
// be read, as for a process that has just ended), and how many processes have a given command line.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velkor::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The parent of host process `pid`, or 0.
inline pid_t parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid ...": the command may hold anything, so look after its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

// Whether `pid` descends from this process (whose sidecars' VMs' programs do).
inline bool descends_from_us(pid_t pid) {
  for (int hops = 0; pid > 1 && hops < 64; ++hops) {
    pid = parent_of(pid);
    if (pid == ::getpid()) return true;
  }
  return false;
}

// The host's processes whose command line is exactly `argv`: those this process started (through
// any number of others), so that tests running beside it do not count; with `anywhere`, all.
inline std::size_t host_processes(const std::vector<std::string>& argv, bool anywhere = false) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (std::isdigit(static_cast<unsigned char>(name[0])) == 0 || read_text(entry.path() / "cmdline") != wanted) continue;
    if (anywhere || descends_from_us(static_cast<pid_t>(std::stol(name)))) ++n;
  }
  return n;
}

}  // namespace velkor::testing
