// Mount points, the VMs' cgroups and their tool folders, which do not outlive the sidecar, however it
// ends (a plug-in that lets go of its sidecar kills it). A keeper process, forked at the start, is told
// of each directory as it is made and as it is let go; when the sidecar has ended (its end of a pipe
// closes), the keeper unmounts what is left (lazily: as root itself, else through `fusermount3 -u -z`),
// empties the folders of files, removes those directories (a cgroup once the processes in it have
// ended, waiting up to 5 s for them) and ends.
//
// `start` must be called while the process has one thread, before anything else is opened. Without
// it, `kept` and `let_go` do nothing (as in tests, whose objects clean up after themselves).
#pragma once

#include "support/result.h"

#include <string>

namespace velkor::devkit::mount_keeper {

Result<void> start();
// `dir` is a mount point of ours from now on.
void kept(const std::string& dir);
// `dir` is a folder of ours from now on, whose own entries (files, links, sockets, never folders) go
// with it; nothing beneath a folder in it is touched.
void kept_folder(const std::string& dir);
// `dir` has been unmounted and removed.
void let_go(const std::string& dir);

}  // namespace velkor::devkit::mount_keeper
