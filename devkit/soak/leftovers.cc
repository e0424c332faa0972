/*
 * Reads /proc and the file system to find processes, mounts, folder entries and cgroups that are
 * still there, and reaps ended children. Functions that take a process list judge the snapshot
 * they are given, which may be out of date by then. A place that cannot be opened gives an empty
 * result and no error, so empty can also mean unreadable.
 */
#include "devkit/soak/leftovers.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

namespace velkor::devkit::soak {
namespace {

std::string read_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  // Reads to the end instead of asking for the size, which /proc files commonly give as 0.
  // Appending by count keeps the NULs that separate the arguments in cmdline.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

template <class T>
T number(std::string_view text) {
  // from_chars leaves this 0 when the text does not start with a number, and it stops at the first
  // character that does not belong to one.
  T value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The kernel keeps 15 bytes of a program's name.
std::string comm_of_path(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  // For example, /opt/velkor-dev-sidecar gives "velkor-dev-side".
  return name.substr(0, 15);
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// mountinfo writes blanks, tabs, line breaks and backslashes in paths as octal escapes.
std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three more characters must follow the backslash; otherwise it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1])) != 0) {
      // "\040" is read in base 8 as 32, a blank. The index then moves on by 3 here and by 1 in the
      // loop.
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Process `pid` as /proc shows it; none when it has ended meanwhile.
std::optional<HostProcess> process_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = read_text(dir + "/stat");
  // "pid (comm) state ppid pgrp session ...": the name may hold anything, so read after its last ')'.
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  // The state begins two characters after the last ')', past the blank.
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  const auto fields = words_of(stat.substr(close + 2));
  // The words start at stat's third field, so an index is the field's number less 3: parent 4 is
  // at 1, session 6 at 3 and the thread count 20 at 17, which takes 18 words.
  if (fields.size() < 18) return std::nullopt;
  HostProcess p;
  p.pid = pid;
  p.comm = stat.substr(open + 1, close - open - 1);
  p.state = fields[0].empty() ? '?' : fields[0][0];
  p.parent = number<pid_t>(fields[1]);
  p.session = number<pid_t>(fields[3]);
  p.threads = number<int>(fields[17]);
  std::string command = read_text(dir + "/cmdline");
  while (!command.empty() && command.back() == '\0') command.pop_back();
  // Once the closing NULs are gone, the rest separate arguments, so "a", NUL, "b", NUL becomes "a
  // b". A zombie's command line reads as empty.
  std::ranges::replace(command, '\0', ' ');
  p.command = std::move(command);
  return p;
}

}  // namespace

std::vector<HostProcess> host_processes() {
  std::vector<HostProcess> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only entries that begin with a digit are processes; /proc also holds names such as "self"
    // and "meminfo".
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) == 0) continue;
    if (auto p = process_of(number<pid_t>(name))) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<HostProcess> own_children() {
  std::vector<HostProcess> out;
  std::error_code ec;
  // The kernel lists children by the thread they belong to, so the main thread's list alone would
  // miss those started by other threads.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::istringstream in(read_text((task.path() / "children").string()));
    for (pid_t pid = 0; in >> pid;)
      if (auto p = process_of(pid)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<HostProcess> live_descendants(const std::vector<HostProcess>& all) {
  // The pointers lead into `all`, which outlives the walk.
  std::multimap<pid_t, const HostProcess*> children;
  for (const auto& p : all) children.emplace(p.parent, &p);
  std::vector<HostProcess> out;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // A process shown as its own parent would otherwise be queued again without end.
      if (it->second->pid == parent) continue;
      todo.push_back(it->second->pid);
      // Zombies are left out of the result but still walked through, as the snapshot was not taken
      // in one instant and may list children under them.
      if (it->second->state != 'Z') out.push_back(*it->second);
    }
  }
  return out;
}

// The command line must equal `sidecar` exactly, so a process started with further arguments does
// not match.
std::vector<pid_t> running_sidecars(const std::vector<HostProcess>& all, const std::string& sidecar) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  const pid_t session = ::getsid(0);
  for (const auto& p : all)
    if (p.parent == self && p.session == session && p.state != 'Z' && p.command == sidecar) out.push_back(p.pid);
  return out;
}

int reap_adopted(const std::vector<HostProcess>& all, const std::string& sidecar) {
  const pid_t self = ::getpid();
  const pid_t session = ::getsid(0);
  const std::string comm = comm_of_path(sidecar);
  int reaped = 0;
  for (const auto& p : all) {
    if (p.parent != self || p.state != 'Z') continue;
    // Recognised by its short name because a zombie has no command line left. Reaping it here
    // would take the exit status away from the code that waits for it.
    if (p.comm == comm && p.session == session) continue;  // the plug-in's own child
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when nothing has ended and leaves si_pid 0, so the pid
    // is compared before counting.
    if (::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == p.pid) ++reaped;
  }
  return reaped;
}

// Takes any ended child, including those reap_adopted leaves alone, so nothing else may still need
// their exit status. The loop ends on 0 (children still running) and on -1 (none left or an
// error).
int reap_all() {
  int reaped = 0;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) ++reaped;
  return reaped;
}

std::vector<std::string> mounts_under(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  // "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT ...": the fifth field is where it is mounted.
  for (std::string line; std::getline(in, line);) {
    const auto words = words_of(line);
    if (words.size() < 5) continue;
    const std::string at = unescaped(words[4]);
    // The added slash keeps /tmp/ab from counting as under /tmp/a. `dir` must come without a
    // closing slash, or nothing would match.
    if (at == dir || at.starts_with(dir + "/")) out.push_back(at);
  }
  return out;
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting lets two listings be compared.
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> sidecar_cgroups(const std::vector<pid_t>& sidecars) {
  // Where this process's pids can be limited beneath it: its pids cgroup (v1), else its unified one.
  std::string v1, v2;
  {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      const auto words = words_of(line);
      // The number of optional fields before "-" varies, so the type and options are found from
      // the dash. If there is none, the index equals the word count and the line is skipped.
      const auto dash = static_cast<std::size_t>(std::ranges::find(words, "-") - words.begin());
      if (words.size() < 5 || dash + 3 >= words.size()) continue;
      const std::string& type = words[dash + 1];
      // Commas on both ends let ",pids," match a whole option, even the first or last.
      const std::string options = "," + words[dash + 3] + ",";
      if (type == "cgroup" && options.find(",pids,") != std::string::npos) v1 = words[4];
      if (type == "cgroup2" && v2.empty()) v2 = words[4];
    }
  }
  std::string parent;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line) && parent.empty();) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
      const std::string path = line.substr(second + 1);
      // For "5:pids:/a" the parent is the v1 mount point plus "/a". A path of "/" adds nothing,
      // which avoids a doubled slash later.
      if (!v1.empty() && controllers.find(",pids,") != std::string::npos) parent = v1 + (path == "/" ? "" : path);
      else if (v1.empty() && !v2.empty() && line.starts_with("0::")) parent = v2 + (path == "/" ? "" : path);
    }
  }
  std::vector<std::string> out;
  if (parent.empty()) return out;
  std::vector<std::string> prefixes;
  prefixes.reserve(sidecars.size());
  // The hyphen after the pid keeps 12 from matching the cgroups of 123.
  for (const pid_t pid : sidecars) prefixes.push_back(fmt::format("velkor-dev-{}-", pid));
  for (const std::string& name : entries_of(parent))
    for (const std::string& prefix : prefixes)
      if (name.starts_with(prefix)) out.push_back(fmt::format("{}/{}", parent, name));
  return out;
}

}  // namespace velkor::devkit::soak
