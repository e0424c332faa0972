// Any bytes as a ".vlkpkg" file. The header and manifest read from memory must agree with the same
// bytes read back as a file; a header that is accepted must lie within the input; a manifest that is
// accepted must have been read from within its chunk and survive re-encoding; every refusal carries
// its code and the messages the reader promises.
#include "codec/bare.h"
#include "velkor-actor-plugin/actions/package_file.h"

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

using namespace velkor::actions::package_file;

constexpr std::size_t kMaxInput = 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

// What the file reader must answer for these bytes, worked out from memory; `path` as it shows.
VfsResult<PackageManifest> expected(std::span<const std::uint8_t> in, const std::string& path) {
  if (in.size() < kHeaderBytes)
    return std::unexpected(VfsError{"EIO", fmt::format("read {} header: failed to fill whole buffer", path)});
  const auto header = parse_vlkpkg_header_from_prefix(in.first(kHeaderBytes), in.size());
  if (!header) {
    check(header.error().code == "EINVAL" && !header.error().message.empty());
    return std::unexpected(header.error());
  }
  check(header->header_len == kHeaderBytes && header->manifest_start == kHeaderBytes &&
        header->manifest_end == kHeaderBytes + header->manifest_len && header->index_start == header->manifest_end &&
        header->index_end == header->index_start + header->index_len && header->index_end <= in.size() &&
        header->file_len == in.size());
  const auto chunk = in.subspan(kHeaderBytes, header->manifest_len);
  const auto manifest = versioned::decode_package_manifest(chunk);
  if (!manifest) {
    check(manifest.error().chain().size() == 2 && manifest.error().chain().front() == "decode package manifest");
    return std::unexpected(
        VfsError{"EINVAL", fmt::format("decode package manifest in {}: decode package manifest", path)});
  }
  // Read from within the chunk; written again it reads back the same, in no more bytes.
  velkor::bare::Reader body(chunk.subspan(2));
  check(body.read<PackageManifest>().has_value() && body.offset() <= chunk.size() - 2);
  const velkor::Bytes again = velkor::bare::encode(*manifest);
  check(again.size() <= body.offset());
  velkor::bare::Reader back(again.span());
  const auto reread = back.read<PackageManifest>();
  check(reread && back.at_end() && *reread == *manifest);
  return *manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::span<const std::uint8_t> in(data, size);

  const int fd = ::memfd_create("vlkpkg", MFD_CLOEXEC);
  check(fd >= 0);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    check(n > 0);
    done += static_cast<std::size_t>(n);
  }
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  const auto want = expected(in, path);
  const auto got = read_manifest_chunk_from_file(path);
  ::close(fd);
  check(got.has_value() == want.has_value());
  if (got) check(*got == *want);
  else check(got.error() == want.error() && got.error().text() == got.error().code + ": " + got.error().message);
  return 0;
}
