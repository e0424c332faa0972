// velkor-dev-host as a child process of the test, its standard output read line by line (each line a
// JSON object with a "type"). The including test defines DEV_HOST_PATH.
#pragma once

#include "devkit/child_exit.h"
#include "codec/json.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace velkor::devkit::test {

inline std::string_view type_of(const boost::json::object& line) {
  const auto* type = line.if_contains("type");
  return type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";
}

// velkor-dev-host with `arguments`, its standard output read line by line.
class DevHost {
 public:
  explicit DevHost(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    out_ = out[0];
    std::vector<std::string> args = {DEV_HOST_PATH};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) pid_ = -1;
  }
  ~DevHost() {
    ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line; none at the end of the output or when nothing comes for 5 s.
  std::optional<std::string> line() {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      char chunk[4096];
      const ssize_t n = ::poll(&p, 1, 5000) == 1 ? ::read(out_, chunk, sizeof chunk) : -1;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads up to the first line of `type`; none when it does not come.
  std::optional<boost::json::object> until(std::string_view type) {
    while (auto text = line()) {
      auto value = json::parse(*text);
      if (value && value->is_object() && type_of(value->as_object()) == type) return value->as_object();
    }
    return std::nullopt;
  }

  // The lines up to the end of the output, of the given types.
  std::vector<std::string> rest(std::initializer_list<std::string_view> types) {
    std::vector<std::string> lines;
    while (auto text = line()) {
      auto value = json::parse(*text);
      if (value && value->is_object() && std::ranges::find(types, type_of(value->as_object())) != types.end())
        lines.push_back(*text);
    }
    return lines;
  }

  // The exit status once the program has ended (none when it is still running after 5 s).
  std::optional<int> exit_status() { return wait_for_exit(pid_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace velkor::devkit::test
