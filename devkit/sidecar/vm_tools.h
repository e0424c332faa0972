// One devkit VM's host tool commands: a folder of this host that the VM's sandbox shows at
// /usr/local/bin (kToolsPath of sandbox.h, on the guest's default PATH), made with the VM and filled when its
// toolkits are registered, holding `velkor-dev-tool` (devkit/tool) under each command name, and the
// socket through which those programs reach the sidecar.
//
// Each connection to the socket carries one run of a command (devkit/tool/wire.h: the name, the
// working directory, the arguments), at most `max_request_bytes`; it goes to the relay, and the
// relay's answer goes back on the connection, which is then closed. A request that does not read, or
// is too large, is answered with an error and relayed nowhere. A run whose program goes away before
// its answer is given up (the answer, when it comes, is dropped).
//
// Threads: one accepts connections, and each connection has one of its own, which waits for its
// answer, so a relay that takes long holds back nothing else. The relay is called on a connection's
// thread and may call `done` from any thread, once. The destructor stops accepting, gives up the
// runs still waiting, joins every thread and removes the folder.
#pragma once

#include "devkit/tool/wire.h"
#include "support/result.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace velkor::devkit {

inline constexpr std::string_view kToolProgramName = "velkor-dev-tool";
inline constexpr std::string_view kToolSocketName = ".velkor-dev-tool.socket";

// `velkor-dev-tool` beside this process's own program.
std::string default_tool_program();

using ToolRelay = std::function<void(tool::Run run, std::function<void(tool::Answer)> done)>;

class VmToolFolder {
 public:
  // Makes the folder under `parent` (readable by everyone, as a sandbox of another account must read
  // it), with the socket listening in it, accessible to the sidecar alone until `allow`.
  static Result<std::unique_ptr<VmToolFolder>> make(const std::string& parent, std::string tool_program, ToolRelay relay,
                                                    std::size_t max_request_bytes);
  ~VmToolFolder();
  VmToolFolder(const VmToolFolder&) = delete;
  VmToolFolder& operator=(const VmToolFolder&) = delete;

  const std::string& path() const;
  // Lets the account `uid`/`gid` (the VM's sandbox on this host) connect to the socket.
  Result<void> allow(uid_t uid, gid_t gid);
  // Puts the program in the folder under each name it does not hold yet. A name that is no plain file
  // name (empty, ".", "..", with a "/" or a NUL) or is the socket's is skipped.
  Result<void> add(const std::set<std::string>& names);

  struct State;

 private:
  explicit VmToolFolder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velkor::devkit
