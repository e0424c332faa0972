#include "velkor-actor-plugin/actions/package_file.h"

#include "codec/bare.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velkor::actions::package_file {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {0x89, 'V', 'L', 'K'};
constexpr std::uint16_t kFormatVersion = 1;
// The manifest chunk is read at most this much at a time, so that its buffer follows the bytes that
// actually arrive and not the length the header claims.
constexpr std::size_t kReadStep = std::size_t{1} << 20;

VfsError eio(std::string message) { return {"EIO", std::move(message)}; }
VfsError einval(std::string message) { return {"EINVAL", std::move(message)}; }

std::string system_text(int error) { return std::system_category().message(error); }

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills `out` from the file's current offset. Empty on success; otherwise the failure's text.
std::optional<std::string> read_exact(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_text(errno);
    }
    if (n == 0) return "failed to fill whole buffer";
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// `size` bytes from the file's current offset, the buffer growing as they arrive.
std::expected<std::vector<std::uint8_t>, std::string> read_growing(int fd, std::size_t size) {
  std::vector<std::uint8_t> out;
  while (out.size() < size) {
    const std::size_t at = out.size();
    out.resize(at + std::min(size - at, kReadStep));
    if (auto failed = read_exact(fd, std::span(out).subspan(at))) return std::unexpected(std::move(*failed));
  }
  return out;
}

}  // namespace

VfsResult<VlkpkgHeader> parse_vlkpkg_header_from_prefix(std::span<const std::uint8_t> prefix, std::uint64_t file_len) {
  if (prefix.size() < kHeaderBytes)
    return std::unexpected(
        einval(fmt::format(".vlkpkg header truncated: {} bytes < {} bytes", prefix.size(), kHeaderBytes)));
  if (file_len < kHeaderBytes)
    return std::unexpected(einval(fmt::format(".vlkpkg file truncated: {} bytes < {} bytes", file_len, kHeaderBytes)));
  if (!std::equal(kMagic.begin(), kMagic.end(), prefix.begin()))
    return std::unexpected(einval("invalid .vlkpkg magic"));
  const std::uint16_t version = u16_at(prefix, 4);
  if (version != kFormatVersion)
    return std::unexpected(einval(fmt::format("unsupported .vlkpkg format version: {}", version)));
  const std::uint16_t flags = u16_at(prefix, 6);
  if (flags != 0) return std::unexpected(einval(fmt::format("unsupported .vlkpkg flags: {}", flags)));
  const std::uint32_t m = u32_at(prefix, 8);
  const std::uint32_t i = u32_at(prefix, 12);
  // Two 32-bit lengths and 16 cannot overflow 64 bits.
  const std::uint64_t end = kHeaderBytes + std::uint64_t{m} + std::uint64_t{i};
  if (end > file_len)
    return std::unexpected(einval(fmt::format(
        ".vlkpkg chunks exceed file size: header {} bytes + manifest {} bytes + index {} bytes > {} bytes",
        kHeaderBytes, m, i, file_len)));
  return VlkpkgHeader{
      .header_len = kHeaderBytes,
      .manifest_start = kHeaderBytes,
      .manifest_end = kHeaderBytes + std::uint64_t{m},
      .index_start = kHeaderBytes + std::uint64_t{m},
      .index_end = end,
      .file_len = file_len,
      .manifest_len = m,
      .index_len = i,
  };
}

namespace versioned {

Result<PackageManifest> deserialize_version(std::span<const std::uint8_t> body, std::uint16_t version) {
  if (version != 1) return fail(fmt::format("invalid package manifest version: {}", version));
  return bare::decode<PackageManifest>(body);
}

Result<PackageManifest> decode_package_manifest(std::span<const std::uint8_t> chunk) {
  if (chunk.size() < 2) return fail(Error("payload too short for embedded version").context("decode package manifest"));
  return with_context(deserialize_version(chunk.subspan(2), u16_at(chunk, 0)), "decode package manifest");
}

}  // namespace versioned

VfsResult<PackageManifest> read_manifest_chunk_from_file(const std::filesystem::path& path) {
  const std::string shown = utf8::lossy(std::string_view(path.native()));
  // The system would read such a path only up to its NUL, which names another file.
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(eio(fmt::format("open {}: {}", shown, system_text(EINVAL))));
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; regular files ignore the flag.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(eio(fmt::format("open {}: {}", shown, system_text(errno))));
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(eio(fmt::format("stat {}: {}", shown, system_text(errno))));
  const std::uint64_t file_len = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  std::array<std::uint8_t, kHeaderBytes> prefix{};
  if (auto failed = read_exact(fd.get(), prefix))
    return std::unexpected(eio(fmt::format("read {} header: {}", shown, *failed)));
  const VlkpkgHeader header = TRY(parse_vlkpkg_header_from_prefix(prefix, file_len));

  if (::lseek(fd.get(), static_cast<off_t>(header.manifest_start), SEEK_SET) < 0)
    return std::unexpected(eio(fmt::format("seek {} manifest: {}", shown, system_text(errno))));
  auto chunk = read_growing(fd.get(), header.manifest_len);
  if (!chunk) return std::unexpected(eio(fmt::format("read {} manifest: {}", shown, chunk.error())));

  auto manifest = versioned::decode_package_manifest(*chunk);
  if (!manifest)
    return std::unexpected(
        einval(fmt::format("decode package manifest in {}: {}", shown, manifest.error().chain().front())));
  return std::move(*manifest);
}

}  // namespace velkor::actions::package_file
