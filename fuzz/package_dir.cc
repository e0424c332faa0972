// Any bytes as the two files of a package directory: "velkor-package.json" up to the first NUL,
// "package.json" after it (none without a NUL). A directory is listed exactly when its description
// is a UTF-8 JSON object with a text "name": the package is that name, of the kind "agent" when an
// object sits under "agent" and "wasm-commands" otherwise, its version the text "version" of a
// UTF-8 JSON object in "package.json", or none. Nothing else in either file matters.
#include "codec/json.h"
#include "support/utf8.h"
#include "velkor-actor-plugin/actions/software.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace bj = boost::json;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

// A directory of this process's own, removed when the process ends normally.
struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velkor-package-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

void put(const std::filesystem::path& file, std::optional<std::string_view> text) {
  if (!text) {
    std::filesystem::remove(file);
    return;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  check(out.good());
}

std::optional<bj::object> object_in(std::optional<std::string_view> text) {
  if (!text || !velkor::utf8::is_valid(*text)) return std::nullopt;
  auto parsed = velkor::json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  static Folder folder;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view description = input.substr(0, nul);
  const std::optional<std::string_view> package =
      nul == std::string_view::npos ? std::nullopt : std::optional(input.substr(nul + 1));
  put(folder.path / "velkor-package.json", description);
  put(folder.path / "package.json", package);

  const auto got = velkor::actions::software::read_package_dir_software_info(folder.path);
  const auto described = object_in(description);
  const bj::value* name = described ? described->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) {
    check(!got);
    return 0;
  }
  check(got.has_value() && got->package == std::string_view(name->get_string()) && got->commands.empty());
  const bj::value* agent = described->if_contains("agent");
  check(got->kind == (agent != nullptr && agent->is_object() ? "agent" : "wasm-commands"));
  std::optional<std::string> version;
  if (const auto manifest = object_in(package))
    if (const bj::value* v = manifest->if_contains("version"); v != nullptr && v->is_string())
      version = std::string(v->get_string());
  check(got->version == version);
  return 0;
}
