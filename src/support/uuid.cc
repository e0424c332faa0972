#include "support/uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>

namespace velkor {
namespace {

// Fills `out` from the kernel's generator: getrandom(2), or /dev/urandom where the system call is
// refused (old kernels, seccomp filters). False when neither can be read.
bool fill_secure(std::span<std::uint8_t> out) noexcept {
  auto fill = [&](auto read_some) {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t r = read_some(out.data() + done, out.size() - done);
      if (r > 0) done += static_cast<std::size_t>(r);
      else if (r < 0 && errno == EINTR) continue;
      else return false;
    }
    return true;
  };
  if (fill([](std::uint8_t* p, std::size_t n) { return ::getrandom(p, n, 0); })) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fill([fd](std::uint8_t* p, std::size_t n) { return ::read(fd, p, n); });
  ::close(fd);
  return ok;
}

}  // namespace

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  // Identifiers double as unguessable tokens, so there is no weaker fallback.
  if (!fill_secure(b)) throw std::system_error(errno, std::generic_category(), "read the kernel's random generator");

  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace velkor
