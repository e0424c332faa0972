// What runs on this host, read from /proc as the tests look at it: a file's text (empty when it cannot
// be read, as for a process that has just ended), and how many processes have a given command line.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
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

// The host's processes whose command line is exactly `argv`.
inline std::size_t host_processes(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec))
    if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])) != 0 &&
        read_text(entry.path() / "cmdline") == wanted)
      ++n;
  return n;
}

}  // namespace velkor::testing
