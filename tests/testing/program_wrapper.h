// A program path for a sidecar that must be started with arguments or an environment of its own: a
// generated shell script (sidecars are started without arguments).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace velkor::testing {

// Writes "<tmp>/velkor-<name>-<pid>.sh" holding `body` and returns its path.
inline std::string program_wrapper(const std::string& name, const std::string& body) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") + "/velkor-" + name + "-" + std::to_string(::getpid()) + ".sh";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

}  // namespace velkor::testing
