// The software and mount listings: what the actor's VM was set up with, from the configuration
// document, neither taking arguments.
//
//   listMounts     [{path, kind, config, readOnly}] per configured mount, in order: `kind` is the
//                  mount plugin's id, `config` its settings or null. Answered at once; cannot fail.
//   listSoftware   [{package, kind, version, commands}] per configured package that can be read, in
//                  order: `kind` is "agent" or "wasm-commands", `version` a text or null, `commands`
//                  what the VM reports for that package name (empty when nothing). The VM is asked
//                  once per call, also without packages; its failure is the action's error.
//
// A package path naming a regular file (after symbolic links) is a ".vlkpkg" package file
// (package_file.h); anything else is taken as a package directory, whose "velkor-package.json" gives
// `name` and, with an object under `agent`, the kind "agent", and whose optional "package.json" gives
// `version`. A package file that cannot be read is left out with a local warning ("skipping
// unreadable .vlkpkg in listSoftware", fields `path` and `error`); a directory without a usable
// description is left out silently. Relative paths are taken from the host process's working
// directory. The host's files are read with blocking calls inside the action, before the VM is asked.
#pragma once

#include "codec/record.h"
#include "runtime/task.h"
#include "support/result.h"
#include "velkor-actor-plugin/actions/action.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkor::actions {

struct SoftwareInfoDto {
  std::string package;
  std::string kind;
  std::optional<std::string> version;
  std::vector<std::string> commands;
  friend bool operator==(const SoftwareInfoDto&, const SoftwareInfoDto&) = default;
};
VELKOR_RECORD(SoftwareInfoDto, (package, kind, version, commands), codec::camel_case)

struct MountInfoDto {
  std::string path;
  std::string kind;
  std::optional<boost::json::value> config;
  bool read_only = false;
  friend bool operator==(const MountInfoDto&, const MountInfoDto&) = default;
};
VELKOR_RECORD(MountInfoDto, (path, kind, config, read_only), codec::camel_case)

namespace software {

runtime::Task<Result<std::vector<MountInfoDto>>> list_mounts(ActionContext cx);
runtime::Task<Result<std::vector<SoftwareInfoDto>>> list_software(ActionContext cx);

// One package, commands left empty; nothing when it cannot be read (see above).
std::optional<SoftwareInfoDto> read_vlkpkg_software_info(const std::filesystem::path& path);
std::optional<SoftwareInfoDto> read_package_dir_software_info(const std::filesystem::path& path);

}  // namespace software
}  // namespace velkor::actions
