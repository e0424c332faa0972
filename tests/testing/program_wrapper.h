// A program path for a sidecar that must be started with arguments or an environment of its own: a
// generated shell script (sidecars are started without arguments).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace velkor::testing {

// Writes "<tmp>/velkor-<name>-<pid>.sh" holding `body` and returns its path. The file goes when the
// test program ends.
inline std::string program_wrapper(const std::string& name, const std::string& body) {
  struct Written {
    std::set<std::string> paths;
    ~Written() {
      for (const auto& p : paths) std::remove(p.c_str());
    }
  };
  static Written written;
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/velkor-" + name + "-" + std::to_string(::getpid()) + ".sh";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  written.paths.insert(path);
  return path;
}

}  // namespace velkor::testing
