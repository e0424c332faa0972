/*
 * Serves a Unix stream socket inside a freshly made folder and links one copied program there
 * under many command names. The acceptor thread gives each connection a thread that reads a
 * request up to end of file, hands it to the relay and sleeps in poll until an answer, a hang-up
 * or the stop signal. That signal is an eventfd which the threads poll but do not read, so one
 * write stays visible to all of them. Shutdown depends on order: signal, join the acceptor, join
 * the connections, then close the descriptors they polled.
 */
#include "devkit/sidecar/vm_tools.h"

#include "devkit/sidecar/mount_keeper.h"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::devkit {
namespace {

std::unexpected<Error> fail_errno(int error, const std::string& what) {
  return fail(fmt::format("EIO {}: {}", what, std::system_category().message(error)));
}

// One run's answer, handed over by the relay from whichever thread gives it.
struct Pending {
  // Both the serving thread and the relay's callback own this through a shared_ptr, so an answer
  // that comes after the connection was given up still finds a live mutex and an open eventfd.
  std::mutex mutex;
  std::optional<tool::Answer> answer;
  int ready = -1;  // an eventfd, written once the answer is there

  Pending() : ready(::eventfd(0, EFD_CLOEXEC)) {}
  ~Pending() {
    if (ready >= 0) ::close(ready);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
};

void write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Without MSG_NOSIGNAL, sending to a program that has closed its end would raise SIGPIPE,
    // which by default ends the whole process.
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program has gone
    // A send may take only part of the bytes: if 4 of 10 go out, the next round starts at offset 4
    // with 6 left.
    at += static_cast<std::size_t>(n);
  }
}

// Accepted names become single path components under the folder. A slash would place the link
// elsewhere, and a NUL would cut the name at c_str(), so the link would differ from the name
// recorded.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != kToolSocketName;
}

}  // namespace

struct VmToolFolder::State {
  std::string dir;
  std::string program;
  std::string socket_path;
  ToolRelay relay;
  std::size_t max_request_bytes = 0;
  int listener = -1;
  int stop = -1;  // an eventfd: the destructor's word to every thread

  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  };
  std::thread acceptor;
  std::list<Connection> connections;  // the acceptor's own until it has ended

  std::mutex mutex;
  bool program_there = false;
  std::set<std::string> names;

  // Waits until `fd` has one of `events` (or hangs up) or the folder is going; false for the latter.
  bool wait_for(int fd, short events) const {
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop signal is looked at before `fd`, so shutdown wins when both are ready.
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
      // Any event counts: poll reports POLLHUP and POLLERR unasked, and the caller's next read
      // then finds the end or the error.
      if (fds[0].revents != 0) return true;
    }
  }

  void accept_all() {
    for (;;) {
      if (!wait_for(listener, POLLIN)) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Ended connections are joined here, when the listener next wakes the acceptor. `finished`
      // is a thread's last store, so the join waits for no more than its return.
      connections.remove_if([](Connection& c) {
        if (!c.finished->load()) return false;
        c.thread.join();
        return true;
      });
      if (fd < 0) continue;
      Connection& c = connections.emplace_back();
      try {
        // The thread holds its own share of the flag and takes over closing `fd`; if the
        // constructor throws, the descriptor is still the acceptor's to close.
        c.thread = std::thread([this, fd, finished = c.finished] {
          serve(fd);
          ::close(fd);
          finished->store(true);
        });
      } catch (const std::system_error&) {  // no thread to be had: the program is told at once
        write_all(fd, tool::encode(tool::Answer{false, "the sidecar has no thread for the run"}));
        ::close(fd);
        // An entry without a running thread must not stay in the list, as join() on it would
        // throw, here or in the destructor.
        connections.pop_back();
      }
    }
  }

  void serve(int fd) {
    std::string request;
    char buf[65536];
    for (;;) {
      if (!wait_for(fd, POLLIN)) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      // The request carries no length of its own: end of file ends it, so the program has to shut
      // down its sending side and keep the other open for the answer.
      if (n == 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      // Tested after each read, so the buffer passes the limit by at most one read. With a limit
      // of 100000, 65536 bytes pass and 131072 are refused.
      if (request.size() > max_request_bytes) {
        write_all(fd, tool::encode(tool::Answer{false, fmt::format("the run is larger than {} bytes", max_request_bytes)}));
        return;
      }
    }
    auto run = tool::decode_run({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
    request = std::string();
    if (!run) {
      write_all(fd, tool::encode(tool::Answer{false, "the run does not read"}));
      return;
    }
    auto pending = std::make_shared<Pending>();
    if (pending->ready < 0) {
      write_all(fd, tool::encode(tool::Answer{false, "the sidecar cannot wait for the answer"}));
      return;
    }
    relay(std::move(*run), [pending](tool::Answer answer) {
      std::lock_guard lock(pending->mutex);
      // The first answer stands; a second call must not replace a value that the serving thread
      // may be taking.
      if (pending->answer) return;
      pending->answer = std::move(answer);
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(pending->ready, &one, sizeof one);
    });
    // Until the answer comes, the program goes away (its end of the socket hangs up), or the folder goes.
    pollfd fds[3] = {{pending->ready, POLLIN, 0}, {fd, 0, 0}, {stop, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      // `fd` is polled with no events because it is already at end of file and POLLIN would fire
      // at once; hang-up and error are reported regardless.
      if (n < 0 || fds[2].revents != 0 || (fds[1].revents & (POLLHUP | POLLERR)) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) break;
    }
    tool::Answer answer;
    {
      std::lock_guard lock(pending->mutex);
      // The eventfd is written only after the answer is stored, so the optional holds a value
      // here.
      answer = std::move(*pending->answer);
    }
    write_all(fd, tool::encode(answer));
  }
};

std::string default_tool_program() {
  std::error_code ec;
  // On failure `self` is empty and the result is the bare program name, a relative path.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / kToolProgramName).string();
}

Result<std::unique_ptr<VmToolFolder>> VmToolFolder::make(const std::string& parent, std::string tool_program, ToolRelay relay,
                                                         std::size_t max_request_bytes) {
  auto state = std::make_shared<State>();
  state->program = std::move(tool_program);
  state->relay = std::move(relay);
  state->max_request_bytes = max_request_bytes;
  std::string dir = parent + "/velkor-tools-XXXXXX";
  // mkdtemp replaces the six X in place, hence the writable buffer, and makes the folder with mode
  // 0700; the chmod below opens it to others.
  if (::mkdtemp(dir.data()) == nullptr) return fail_errno(errno, "cannot make the tool folder under " + parent);
  state->dir = dir;
  mount_keeper::kept_folder(dir);
  // From here on the state's end removes the folder (below), also on a failure.
  auto folder = std::unique_ptr<VmToolFolder>(new VmToolFolder(state));
  if (::chmod(dir.c_str(), 0755) != 0) return fail_errno(errno, "chmod " + dir);
  state->socket_path = fmt::format("{}/{}", dir, kToolSocketName);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (state->socket_path.size() >= sizeof address.sun_path) return fail("ENAMETOOLONG the tool socket's path: " + state->socket_path);
  std::memcpy(address.sun_path, state->socket_path.c_str(), state->socket_path.size() + 1);
  state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state->listener < 0) return fail_errno(errno, "socket");
  if (::bind(state->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail_errno(errno, "bind " + state->socket_path);
  // Done between bind and listen, so no connection can succeed while the socket still has the mode
  // the umask gave it.
  if (::chmod(state->socket_path.c_str(), 0600) != 0) return fail_errno(errno, "chmod " + state->socket_path);
  if (::listen(state->listener, SOMAXCONN) != 0) return fail_errno(errno, "listen");
  state->stop = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop < 0) return fail_errno(errno, "eventfd");
  // Started last, when the descriptors it polls exist. The raw pointer holds because the
  // destructor joins this thread before letting the state go.
  state->acceptor = std::thread([raw = state.get()] { raw->accept_all(); });
  return folder;
}

VmToolFolder::~VmToolFolder() {
  if (state_->stop >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->stop, &one, sizeof one);
  }
  if (state_->acceptor.joinable()) state_->acceptor.join();
  for (State::Connection& c : state_->connections) c.thread.join();
  state_->connections.clear();
  if (state_->listener >= 0) ::close(state_->listener);
  if (state_->stop >= 0) ::close(state_->stop);
  std::error_code ignored;
  // On an error remove_all returns the largest count, which is also above 0, so the error code has
  // to be tested as well. A folder that could not be removed stays registered with the keeper.
  if (!state_->dir.empty() && std::filesystem::remove_all(state_->dir, ignored) > 0 && !ignored)
    mount_keeper::let_go(state_->dir);
}

const std::string& VmToolFolder::path() const { return state_->dir; }

Result<void> VmToolFolder::allow(uid_t uid, gid_t gid) {
  // The mode stays 0600, so it is the new owner `uid` that gains access; the group gets none from
  // it.
  if (::chown(state_->socket_path.c_str(), uid, gid) != 0) return fail_errno(errno, "chown " + state_->socket_path);
  return {};
}

Result<void> VmToolFolder::add(const std::set<std::string>& names) {
  std::lock_guard lock(state_->mutex);
  const std::filesystem::path dir(state_->dir);
  // The flag is set only after both copy and chmod succeed. A failed attempt is therefore repeated
  // by the next call, which overwrites a partial copy.
  if (!state_->program_there) {
    std::error_code ec;
    std::filesystem::copy_file(state_->program, dir / kToolProgramName, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail(fmt::format("EIO cannot copy {} into the tool folder: {}", state_->program, ec.message()));
    if (::chmod((dir / kToolProgramName).c_str(), 0755) != 0) return fail_errno(errno, "chmod the tool program");
    state_->program_there = true;
  }
  for (const std::string& name : names) {
    if (!plain_name(name) || name == kToolProgramName || state_->names.contains(name)) continue;
    // A link within the folder, which resolves inside the sandbox as well.
    if (::symlink(std::string(kToolProgramName).c_str(), (dir / name).c_str()) != 0 && errno != EEXIST)
      return fail_errno(errno, "symlink " + name);
    // Recorded one by one, so after a failure the links already made are skipped on the next call.
    state_->names.insert(name);
  }
  return {};
}

}  // namespace velkor::devkit
