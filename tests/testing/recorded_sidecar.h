// The scriptable sidecar as the program a test hands to the plug-in: a wrapper script that starts it
// with the test's options, notes the pid of every process it starts, and has it record every frame
// it receives. The including test defines SCRIPTED_SIDECAR_PATH.
#pragma once

#include "sidecar-protocol/protocol.h"
#include "sidecar-protocol/wire.h"
#include "testing/hex.h"
#include "testing/program_wrapper.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velkor::testing {

inline std::string temp_path(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp ? tmp : "/tmp") + "/velkor-" + name + "-" + std::to_string(::getpid());
}

// Whether `pid` is a live process (not a zombie) whose command line mentions `program`: pids are
// reused, and quickly where they are few.
inline bool alive(int pid, const std::string& program) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string skip, state;
  if (!(stat >> skip >> skip >> state) || state == "Z") return false;
  std::ifstream cmdline(dir + "/cmdline");
  std::string command;
  try {
    command.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return false;  // it ended while its command line was read
  }
  return command.find(program) != std::string::npos;
}

// A sidecar program for one test: the scriptable sidecar with `options`, behind a wrapper that notes
// each process's pid; every frame it receives is recorded.
class RecordedSidecar {
 public:
  // `env` is set for the sidecar; `prelude` is shell text run before it starts.
  explicit RecordedSidecar(const std::string& name, const std::string& options = "", const std::string& env = "",
                           const std::string& prelude = "")
      : record_(temp_path(name + ".frames")), pids_(temp_path(name + ".pids")) {
    std::remove(record_.c_str());
    std::remove(pids_.c_str());
    path_ = program_wrapper(name, prelude + "\necho $$ >> " + pids_ + "\n" + env + " exec " + SCRIPTED_SIDECAR_PATH +
                                      " --record " + record_ + " " + options);
  }
  ~RecordedSidecar() {
    std::remove(record_.c_str());
    std::remove(pids_.c_str());
    std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

  std::vector<Bytes> raw() const {
    std::vector<Bytes> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(hex(line));
    return out;
  }
  std::vector<sidecar::ProtocolFrame> frames() const {
    std::vector<sidecar::ProtocolFrame> out;
    for (const auto& b : raw())
      if (auto f = sidecar::WireFrameCodec{sidecar::kInitialMaxFrameBytes}.decode(b.span())) out.push_back(std::move(*f));
    return out;
  }
  // The request kinds received, in order ("response" for an answer to the sidecar's own request).
  std::vector<std::size_t> kinds() const {
    std::vector<std::size_t> out;
    for (const auto& f : frames()) {
      if (const auto* r = std::get_if<sidecar::RequestFrame>(&f.value)) out.push_back(r->payload.value.index());
      else out.push_back(100 + f.value.index());
    }
    return out;
  }
  std::vector<int> pids() const {
    std::vector<int> out;
    std::ifstream in(pids_);
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  int live() const {
    int n = 0;
    for (const int pid : pids()) n += alive(pid, SCRIPTED_SIDECAR_PATH) || alive(pid, path_);
    return n;
  }
  // Polls the record (a file another process writes) until `condition` holds of its frames.
  template <class F>
  bool wait_for_frames(F condition) const {
    for (int i = 0; i < 4000; ++i) {
      if (condition(frames())) return true;
      ::usleep(5000);
    }
    return false;
  }
  bool wait_until_gone() const {
    for (int i = 0; i < 2000 && live() > 0; ++i) ::usleep(5000);  // a process going is only seen by polling
    return live() == 0;
  }

 private:
  std::string record_, pids_, path_;
};

}  // namespace velkor::testing
