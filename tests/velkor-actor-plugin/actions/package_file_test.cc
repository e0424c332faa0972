// The ".vlkpkg" reader over package files written here: every header and manifest failure with its
// code and exact text, the edges of the header's lengths, and the manifest's byte layout.

#include "velkor-actor-plugin/actions/package_file.h"

#include "codec/bare.h"
#include "testing/hex.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace velkor::actions::package_file {
namespace {

using velkor::testing::hex;

std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Header {
  std::uint32_t manifest_len = 0;
  std::uint32_t index_len = 0;
  std::uint16_t version = 1;
  std::uint16_t flags = 0;
  std::string magic = "\x89VLK";
};
std::string header(const Header& h) {
  std::string out = h.magic;
  put_u16(out, h.version);
  put_u16(out, h.flags);
  put_u32(out, h.manifest_len);
  put_u32(out, h.index_len);
  return out;
}

// A package file: the header with the manifest chunk's and index's true lengths, then both.
std::string package(const std::string& chunk, const std::string& index = "idx", const std::string& data = "") {
  return header({.manifest_len = static_cast<std::uint32_t>(chunk.size()),
                 .index_len = static_cast<std::uint32_t>(index.size())}) +
         chunk + index + data;
}
std::string chunk_of(const PackageManifest& m) { return std::string("\x01\x00", 2) + text_of(bare::encode(m)); }

const PackageManifest kPlain{.name = "tools", .version = "0.1.0"};

class PackageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vlkpkg-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(PackageFileTest, EveryFailureHasItsCodeAndMessage) {
  const std::string big = header({.manifest_len = 0xffffffff, .index_len = 0xffffffff});
  const struct {
    std::string bytes;
    std::string code;
    std::string message;  // "{}" stands for the path
  } cases[] = {
      {"", "EIO", "read {} header: failed to fill whole buffer"},
      {header({}).substr(0, 15), "EIO", "read {} header: failed to fill whole buffer"},
      {header({.magic = "\x89VLJ"}), "EINVAL", "invalid .vlkpkg magic"},
      {header({.version = 2, .flags = 1, .magic = "PK\x03\x04"}), "EINVAL", "invalid .vlkpkg magic"},
      {header({.version = 2, .flags = 1}), "EINVAL", "unsupported .vlkpkg format version: 2"},
      {header({.version = 0}), "EINVAL", "unsupported .vlkpkg format version: 0"},
      {header({.flags = 1}), "EINVAL", "unsupported .vlkpkg flags: 1"},
      {header({.manifest_len = 5, .index_len = 3}) + "1234567", "EINVAL",
       ".vlkpkg chunks exceed file size: header 16 bytes + manifest 5 bytes + index 3 bytes > 23 bytes"},
      // The largest lengths do not overflow, and nothing is allocated for them.
      {big, "EINVAL",
       ".vlkpkg chunks exceed file size: header 16 bytes + manifest 4294967295 bytes + index 4294967295 bytes > 16 "
       "bytes"},
      {package(""), "EINVAL", "decode package manifest in {}: decode package manifest"},
      {package("\x01"), "EINVAL", "decode package manifest in {}: decode package manifest"},
      {package(std::string("\x00\x00", 2) + "x"), "EINVAL", "decode package manifest in {}: decode package manifest"},
      {package(std::string("\x02\x00", 2) + text_of(bare::encode(kPlain))), "EINVAL",
       "decode package manifest in {}: decode package manifest"},
      {package(chunk_of(kPlain).substr(0, 8)), "EINVAL", "decode package manifest in {}: decode package manifest"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = write("case" + std::to_string(n++) + ".vlkpkg", c.bytes);
    std::string want = c.message;
    if (const auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path.string());
    const auto got = read_manifest_chunk_from_file(path);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error(), (VfsError{c.code, want}));
    EXPECT_EQ(got.error().text(), c.code + ": " + want);
  }
}

TEST_F(PackageFileTest, SystemFailuresAreEioWithTheSystemsTextAndAReadablePath) {
  const auto missing = dir_ / "gone\xff.vlkpkg";
  const std::string shown = (dir_ / "gone\xEF\xBF\xBD.vlkpkg").string();
  EXPECT_EQ(read_manifest_chunk_from_file(missing).error(),
            (VfsError{"EIO", "open " + shown + ": No such file or directory"}));
  // A path with a NUL is refused, not cut short to the file before it.
  const std::string cut = write("real.vlkpkg", package(chunk_of(kPlain))).string();
  EXPECT_EQ(read_manifest_chunk_from_file(cut + std::string(1, '\0') + "x").error(),
            (VfsError{"EIO", "open " + cut + std::string(1, '\0') + "x: Invalid argument"}));
  // A directory opens, and fails at its first read.
  EXPECT_EQ(read_manifest_chunk_from_file(dir_).error(),
            (VfsError{"EIO", "read " + dir_.string() + " header: Is a directory"}));
}

TEST_F(PackageFileTest, TheHeaderMayFillTheFileExactlyAndMoreDataFollowsUnread) {
  const std::string chunk = chunk_of(kPlain);
  const auto exact = write("exact.vlkpkg", package(chunk, "index"));
  EXPECT_EQ(read_manifest_chunk_from_file(exact).value(), kPlain);
  const auto extra = write("extra.vlkpkg", package(chunk, "index", std::string(70'000, '\xff')));
  EXPECT_EQ(read_manifest_chunk_from_file(extra).value(), kPlain);
  // One byte more of manifest than the file holds.
  std::string longer = package(chunk, "index");
  longer[8] = static_cast<char>(longer[8] + 1);
  const auto failed = read_manifest_chunk_from_file(write("longer.vlkpkg", longer));
  EXPECT_EQ(failed.error().message,
            fmt::format(".vlkpkg chunks exceed file size: header 16 bytes + manifest {} bytes + index 5 bytes > {} "
                        "bytes",
                        chunk.size() + 1, longer.size()));
}

TEST(PackageHeader, ChecksRunInOrderAndTheChunksAreWhereTheLengthsSay) {
  const Bytes full(std::string_view(header({.manifest_len = 10, .index_len = 20})));
  EXPECT_EQ(parse_vlkpkg_header_from_prefix(full.span().first(15), 100).error(),
            (VfsError{"EINVAL", ".vlkpkg header truncated: 15 bytes < 16 bytes"}));
  // The file's length is checked before the magic.
  EXPECT_EQ(parse_vlkpkg_header_from_prefix(hex("00000000 0000 0000 00000000 00000000").span(), 10).error(),
            (VfsError{"EINVAL", ".vlkpkg file truncated: 10 bytes < 16 bytes"}));
  EXPECT_EQ(parse_vlkpkg_header_from_prefix(full.span(), 46).value(),
            (VlkpkgHeader{.header_len = 16,
                          .manifest_start = 16,
                          .manifest_end = 26,
                          .index_start = 26,
                          .index_end = 46,
                          .file_len = 46,
                          .manifest_len = 10,
                          .index_len = 20}));
  EXPECT_FALSE(parse_vlkpkg_header_from_prefix(full.span(), 45));
}

TEST(PackageManifestDecoding, FailuresNameTheirCauseUnderOneContext) {
  const struct {
    std::string chunk;  // hexadecimal
    std::string cause;
  } cases[] = {
      {"", "payload too short for embedded version"},
      {"01", "payload too short for embedded version"},
      {"0000", "invalid package manifest version: 0"},
      {"0200 00 00 00 00 00 00 00", "invalid package manifest version: 2"},
      {"0100", "unexpected end of input"},
      {"0100 05 6162", "unexpected end of input"},                 // a text longer than what is left
      {"0100 02 fffe 00", "invalid utf-8 in string"},              // the name is not UTF-8
      {"0100 80808080808080808002", "continuation bit indicated an invalid variable-length integer"},
      {"0100 00 00 00 00 ffffffff0f", "unexpected end of input"},  // a list of 2^32-1 records, none there
      {"0100 00 00 01 00 00 ffffffff0f", "unexpected end of input"},  // the agent's env, likewise
  };
  for (const auto& c : cases) {
    const auto got = versioned::decode_package_manifest(hex(c.chunk).span());
    ASSERT_FALSE(got) << c.chunk;
    EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"decode package manifest", c.cause})) << c.chunk;
  }
  EXPECT_EQ(versioned::deserialize_version({}, 7).error().text(), "invalid package manifest version: 7");
}

TEST(PackageManifestDecoding, TheVersionOneLayoutByteByByte) {
  const Bytes chunk = hex(
      "0100"
      "05 616c706861"                 // name "alpha"
      "00"                            // version ""
      "01 03 72756e 02"               // agent: "run", a flag byte of 2
      "   02 014b 0131 014b 0132"     //   env {K: 1, K: 2}: the repeated key replaces
      "   01 012d"                    //   args ["-"]
      "01 01 0178 0179 01 0173 0164"  // provides: {x: y}, [(s, d)]
      "01 0163 0174"                  // [(c, t)]
      "00"                            // []
      "01 026869"                     // "hi"
      "7a7a7a");                      // ignored
  const PackageManifest want{
      .name = "alpha",
      .version = "",
      .agent = AgentBlock{.entrypoint = "run", .interactive = true, .env = {{"K", "2"}}, .args = {"-"}},
      .provides = ProvidesBlock{.aliases = {{"x", "y"}}, .files = {{"s", "d"}}},
      .commands = {{"c", "t"}},
      .man_pages = {},
      .description = "hi",
  };
  EXPECT_EQ(versioned::decode_package_manifest(chunk.span()).value(), want);
  // Without the blocks, and with no bytes after the body.
  EXPECT_EQ(versioned::decode_package_manifest(hex("0100 0161 0162 00 00 00 00 00").span()).value(),
            (PackageManifest{.name = "a", .version = "b"}));
}

}  // namespace
}  // namespace velkor::actions::package_file
