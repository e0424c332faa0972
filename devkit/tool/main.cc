// velkor-dev-tool: a host tool command inside a devkit VM. The VM's tool folder holds it under each
// command name its toolkits registered ("velkor", "velkor-web", ...), beside the socket through
// which it reaches the sidecar (devkit/sidecar/vm_tools.h).
//
// Run under a name, it sends that name, its working directory and its arguments, and waits for the
// host's answer: a result is printed on standard output with a line feed, exit 0; an error on
// standard error with a line feed, exit 1. When the sidecar cannot be reached, or its answer does
// not read, it says so on standard error and exits 1.
#include "devkit/tool/wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace tool = velkor::devkit::tool;

constexpr const char* kSocketName = ".velkor-dev-tool.socket";

std::string os_text(int error) { return std::system_category().message(error); }

int fail(const std::string& why) {
  std::fprintf(stderr, "velkor-dev-tool: %s\n", why.c_str());
  return 1;
}

// The folder this program lies in (its links resolved), where the socket is.
std::string own_folder() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string path(buf.data(), static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tool::Run run;
  const std::string self = argc > 0 ? argv[0] : "velkor-dev-tool";
  run.command = self.substr(self.rfind('/') == std::string::npos ? 0 : self.rfind('/') + 1);
  std::vector<char> cwd(PATH_MAX + 1);
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) run.cwd = cwd.data();
  for (int i = 1; i < argc; ++i) run.args.emplace_back(argv[i]);

  const std::string socket_path = own_folder() + "/" + kSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return fail("the socket's path is too long: " + socket_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("no socket: ") + os_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail("the host cannot be reached: " + socket_path + ": " + os_text(errno));
  if (!write_all(fd, tool::encode(run))) return fail(std::string("the request cannot go out: ") + os_text(errno));
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("the answer cannot be read: ") + os_text(errno));
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  const auto decoded = tool::decode_answer({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
  if (!decoded) return fail("the sidecar's answer does not read");
  std::FILE* out = decoded->ok ? stdout : stderr;
  std::fwrite(decoded->text.data(), 1, decoded->text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
  return decoded->ok ? 0 : 1;
}
