#include "support/uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>

namespace velkor {
namespace {

// Each returns how many bytes from the front of `out` it filled.

std::size_t fill_getrandom(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t r = ::getrandom(out.data() + done, out.size() - done, 0);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

std::size_t fill_urandom(std::span<std::uint8_t> out) noexcept {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t r = ::read(fd, out.data() + done, out.size() - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return done;
}

std::size_t fill_random_device(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  try {
    std::random_device device;
    while (done < out.size()) {
      const unsigned int v = device();
      const std::size_t n = std::min(sizeof v, out.size() - done);
      std::memcpy(out.data() + done, &v, n);
      done += n;
    }
  } catch (...) {
  }
  return done;
}

void fill_clock_mix(std::span<std::uint8_t> out) noexcept {
  static constinit std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(::getpid()) << 32) ^
                    counter.fetch_add(0x9E3779B97F4A7C15, std::memory_order_relaxed);
  for (std::size_t done = 0; done < out.size();) {
    // splitmix64
    std::uint64_t z = (x += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    z ^= z >> 31;
    const std::size_t n = std::min(sizeof z, out.size() - done);
    std::memcpy(out.data() + done, &z, n);
    done += n;
  }
}

}  // namespace

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::span<std::uint8_t> rest(b);
  rest = rest.subspan(fill_getrandom(rest));
  if (!rest.empty()) rest = rest.subspan(fill_urandom(rest));
  if (!rest.empty()) rest = rest.subspan(fill_random_device(rest));
  if (!rest.empty()) fill_clock_mix(rest);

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
