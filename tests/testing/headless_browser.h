// Headless Chromium driven through its DevTools protocol on a pipe, for tests that open pages.
//
// With --remote-debugging-pipe the browser reads commands on its descriptor 3 and writes answers and
// events on its descriptor 4, each message a JSON text followed by a NUL. Here both are the browser's
// end of one socket pair, so a write to a browser that has gone fails instead of raising SIGPIPE,
// and a browser whose test has gone reads the end of its commands and quits.
//
// The browser runs in a process group of its own, with a fresh profile (also its HOME) in a folder of
// its own under the test's temporary folder, its output in `log()`. It reaches nothing beyond the
// loopback address: no proxy, every host name but 127.0.0.1 fails to resolve, and the background
// services that would call out are off. Every wait is bounded by `kLimit`, and once one has run out
// the others fail at once. The destructor kills the whole group, reaps the browser and removes its
// folder. One thread uses a browser.
#pragma once

#include "support/result.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::testing {

// A JSON text's characters; "" for any other value.
inline std::string_view text_of(const boost::json::value& v) {
  return v.is_string() ? std::string_view(v.get_string().data(), v.get_string().size()) : std::string_view();
}

class HeadlessBrowser {
 public:
  static constexpr const char* kProgram = "/usr/bin/chromium";
  // Far above what any one wait needs, so that a loaded machine does not fail a test.
  static constexpr std::chrono::seconds kLimit{20};

  static bool installed() { return ::access(kProgram, X_OK) == 0; }

  static Result<std::unique_ptr<HeadlessBrowser>> start() {
    std::string dir = ::testing::TempDir() + "headless-browser-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return fail("mkdtemp " + dir + ": " + std::strerror(errno));
    std::unique_ptr<HeadlessBrowser> self(new HeadlessBrowser(dir));
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail(std::string("socketpair: ") + std::strerror(errno));
    self->fd_ = ends[0];
    // The browser's end out of the way of the descriptors it is given, so that each is a real copy.
    const int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    if (theirs < 0) return fail(std::string("fcntl: ") + std::strerror(errno));

    const std::string profile = "--user-data-dir=" + dir + "/profile";
    std::vector<std::string> args = {kProgram,
                                     "--headless",
                                     "--remote-debugging-pipe",
                                     profile,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     "--disable-extensions",
                                     "--disable-sync",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-default-apps",
                                     "--no-proxy-server",
                                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                     "about:blank"};
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");  // its sandbox refuses root
    const std::vector<std::string> env = {"HOME=" + dir, "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + dir + "/config",
                                          "XDG_CACHE_HOME=" + dir + "/cache", "LANG=C.UTF-8"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, self->log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawn_file_actions_adddup2(&files, theirs, 3);
    posix_spawn_file_actions_adddup2(&files, theirs, 4);
    posix_spawn_file_actions_addclosefrom_np(&files, 5);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, kProgram, &files, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ::close(theirs);
    if (spawned != 0) return fail(std::string("posix_spawn ") + kProgram + ": " + std::strerror(spawned));
    self->pid_ = pid;
    return self;
  }

  ~HeadlessBrowser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Sends `method` with `params`, to the page attached as `session` or else to the browser, and
  // waits for its answer: the result, or the error's message.
  Result<boost::json::object> call(std::string_view method, boost::json::object params = {},
                                   std::string_view session = {}) {
    const std::int64_t id = next_id_++;
    boost::json::object message;
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    if (!session.empty()) message["sessionId"] = session;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    TRY(write(boost::json::serialize(message) + '\0', deadline));
    auto it = answers_.end();
    while ((it = answers_.find(id)) == answers_.end()) TRY(with_context(read(deadline), std::string(method)));
    const boost::json::object answer = std::move(it->second);
    answers_.erase(it);
    if (const auto* error = answer.if_contains("error")) return fail(std::string(method) + ": " + boost::json::serialize(*error));
    if (const auto* result = answer.if_contains("result"); result != nullptr && result->is_object()) return result->get_object();
    return boost::json::object{};
  }

  // How many events have come so far; a wait looks at those from a position on.
  std::size_t events() const { return events_.size(); }
  // The parameters of the first event at or after position `from` called `method` (of the page
  // attached as `session`, when given) for which `match` holds, waiting for it.
  Result<boost::json::object> wait_for(std::size_t from, std::string_view method,
                                       const std::function<bool(const boost::json::object&)>& match = {},
                                       std::string_view session = {}) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (std::size_t i = from;; ++i) {
      while (i >= events_.size()) TRY(with_context(read(deadline), "waiting for " + std::string(method)));
      const boost::json::object& event = events_[i];
      if (text_of(event.at("method")) != method) continue;
      if (!session.empty() && (!event.contains("sessionId") || text_of(event.at("sessionId")) != session)) continue;
      const auto* params = event.if_contains("params");
      const boost::json::object empty;
      const boost::json::object& p = params != nullptr && params->is_object() ? params->get_object() : empty;
      if (!match || match(p)) return p;
    }
  }

  // A new tab attached to this connection, with the page, network and lifecycle events on and the
  // cache off: its session id.
  Result<std::string> new_page() {
    const auto target = TRY(call("Target.createTarget", {{"url", "about:blank"}}));
    const auto attached = TRY(call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}));
    std::string session(text_of(attached.at("sessionId")));
    if (session.empty()) return fail("no session in " + boost::json::serialize(attached));
    TRY(call("Page.enable", {}, session));
    TRY(call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session));
    TRY(call("Network.enable", {}, session));
    TRY(call("Network.setCacheDisabled", {{"cacheDisabled", true}}, session));
    return session;
  }

  // Evaluates `expression` in the page, awaiting a promise it gives: the value, or the exception.
  Result<boost::json::value> evaluate(std::string_view session, std::string_view expression) {
    const auto answer = TRY(call("Runtime.evaluate",
                                 {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session));
    if (const auto* thrown = answer.if_contains("exceptionDetails")) return fail("thrown: " + boost::json::serialize(*thrown));
    const auto* value = answer.at("result").as_object().if_contains("value");
    return value != nullptr ? *value : boost::json::value();
  }

  // What the browser wrote on its standard output and error, at most the last `bytes`, less its
  // complaints that this machine has no desktop bus.
  std::string log(std::size_t bytes = 4000) const {
    std::string text, line;
    std::ifstream file(log_path());
    while (std::getline(file, line))
      if (line.find(":ERROR:dbus/") == std::string::npos) text += line + '\n';
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
  }

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit HeadlessBrowser(std::string dir) : dir_(std::move(dir)) {}
  std::string log_path() const { return dir_ + "/browser.log"; }

  static int millis_until(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

  Result<void> write(const std::string& bytes, Deadline deadline) {
    for (std::size_t done = 0; done < bytes.size();) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, millis_until(deadline)) <= 0) return fail("the browser takes no commands: " + log());
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return fail(std::string("the browser has gone: ") + std::strerror(errno) + "\n" + log());
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Waits for the browser's next bytes, until `deadline`, and files every whole message in them.
  // Once one wait has run out, later ones fail at once, so that a test ends soon after.
  Result<void> read(Deadline deadline) {
    if (timed_out_) return fail("an earlier wait on the browser ran out");
    pollfd p{fd_, POLLIN, 0};
    const int ready = std::chrono::steady_clock::now() < deadline ? ::poll(&p, 1, millis_until(deadline)) : 0;
    if (ready == 0) {
      timed_out_ = true;
      return fail("not there within " + std::to_string(kLimit.count()) + " s; the browser's log:\n" + log());
    }
    if (ready < 0) return errno == EINTR ? Result<void>() : fail(std::string("poll: ") + std::strerror(errno));
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return fail("the browser has gone\n" + log());
    if (n < 0) return errno == EINTR ? Result<void>() : fail(std::string("recv: ") + std::strerror(errno));
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\0')) != std::string::npos; pending_.erase(0, end + 1)) {
      boost::system::error_code ec;
      boost::json::value message = boost::json::parse(std::string_view(pending_).substr(0, end), ec);
      if (ec || !message.is_object()) return fail("the browser wrote no JSON object: " + pending_.substr(0, std::min<std::size_t>(end, 200)));
      auto& object = message.get_object();
      if (const auto* id = object.if_contains("id"); id != nullptr && id->is_int64()) answers_.emplace(id->get_int64(), std::move(object));
      else if (object.contains("method")) events_.push_back(std::move(object));
    }
    return {};
  }

  std::string dir_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::int64_t next_id_ = 1;
  bool timed_out_ = false;
  std::string pending_;  // bytes of a message not yet whole
  std::map<std::int64_t, boost::json::object> answers_;
  std::vector<boost::json::object> events_;
};

}  // namespace velkor::testing
