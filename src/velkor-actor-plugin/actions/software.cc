#include "velkor-actor-plugin/actions/software.h"

#include "client/provided_commands.h"
#include "codec/json.h"
#include "support/log.h"
#include "support/utf8.h"
#include "velkor-actor-plugin/actions/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velkor::actions::software {

using runtime::Task;

namespace {

constexpr const char* kTarget = "velkor_actor_plugin::actions";

// The system would take such a path only up to its NUL, which names another file.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// The whole file as UTF-8 text; nothing when it cannot be opened or read, or is not UTF-8. Opened
// without waiting for a writer, so that a FIFO in a package's place cannot hold the actor.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  if (has_nul(path)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0 || !utf8::is_valid(text)) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The file parsed as one JSON document, or nothing.
std::optional<boost::json::value> read_json_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool names_regular_file(const std::filesystem::path& path) {
  struct ::stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<SoftwareInfoDto> read_vlkpkg_software_info(const std::filesystem::path& path) {
  auto manifest = package_file::read_manifest_chunk_from_file(path);
  if (!manifest) {
    VLOG_WARN(kTarget, "skipping unreadable .vlkpkg in listSoftware",
              {"path", utf8::lossy(std::string_view(path.native()))}, {"error", manifest.error().text()});
    return std::nullopt;
  }
  return SoftwareInfoDto{
      .package = std::move(manifest->name),
      .kind = manifest->agent ? "agent" : "wasm-commands",
      .version = std::move(manifest->version),
      .commands = {},
  };
}

std::optional<SoftwareInfoDto> read_package_dir_software_info(const std::filesystem::path& path) {
  const auto description = read_json_file(path / "velkor-package.json");
  const boost::json::object* object = description ? description->if_object() : nullptr;
  const boost::json::value* name = object ? object->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const boost::json::value* agent = object->if_contains("agent");

  std::optional<std::string> version;
  if (const auto package = read_json_file(path / "package.json"))
    if (const boost::json::object* o = package->if_object())
      if (const boost::json::value* v = o->if_contains("version"); v != nullptr && v->is_string())
        version = std::string(v->get_string());

  return SoftwareInfoDto{
      .package = std::string(name->get_string()),
      .kind = agent != nullptr && agent->is_object() ? "agent" : "wasm-commands",
      .version = std::move(version),
      .commands = {},
  };
}

Task<Result<std::vector<MountInfoDto>>> list_mounts(ActionContext cx) {
  std::vector<MountInfoDto> out;
  out.reserve(cx.config.mounts.size());
  for (const plugin::NativeMountJson& mount : cx.config.mounts)
    out.push_back({mount.path, mount.plugin.id, mount.plugin.config, mount.read_only});
  co_return out;
}

Task<Result<std::vector<SoftwareInfoDto>>> list_software(ActionContext cx) {
  std::vector<SoftwareInfoDto> listed;
  for (const plugin::PackageJson& package : cx.config.packages) {
    const std::filesystem::path path(package.package_path);
    auto info = names_regular_file(path) ? read_vlkpkg_software_info(path) : read_package_dir_software_info(path);
    if (info) listed.push_back(std::move(*info));
  }
  auto provided = co_await client::Packages(cx.vm).provided_commands();
  if (!provided) co_return fail(provided.error().into_error());
  for (SoftwareInfoDto& entry : listed)
    if (const auto found = provided->find(entry.package); found != provided->end()) entry.commands = found->second;
  co_return listed;
}

}  // namespace velkor::actions::software
