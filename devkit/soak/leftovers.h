// What a soak run has on this host outside its own process: the devkit sidecars the plug-in started,
// the processes that descend from the driver, mounts and entries under the run's temporary folder, and
// the sidecars' pids cgroups.
//
// The driver makes itself its descendants' subreaper (PR_SET_CHILD_SUBREAPER), so whatever a killed
// or ended sidecar leaves running stays a descendant of the driver and is found here, however far it
// was orphaned. Such adopted processes are reaped by `reap_adopted`; a sidecar the plug-in started is
// left to the plug-in, which reaps it through its own pidfd.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velkor::devkit::soak {

struct HostProcess {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';  // as /proc shows it: 'Z' for one that has ended and waits to be reaped
  pid_t session = 0;
  int threads = 0;
  std::string comm;     // the kernel's short name
  std::string command;  // the command line, its arguments joined by blanks
};

// Every process of this host, read from /proc; one that ends while it is read is left out.
std::vector<HostProcess> host_processes();

// The children of this process (each of its threads' list), read from /proc as `host_processes` does.
std::vector<HostProcess> own_children();

// Of `all`, the processes other than this one that descend from it and have not ended.
std::vector<HostProcess> live_descendants(const std::vector<HostProcess>& all);

// Of `all`, the running children of this process in its own session whose program is `sidecar` (a
// path): the sidecars the plug-in started.
std::vector<pid_t> running_sidecars(const std::vector<HostProcess>& all, const std::string& sidecar);

// Reaps the children of this process, among `all`, that have ended and that nobody else reaps: every
// one but a sidecar in this process's session. Gives how many it reaped.
int reap_adopted(const std::vector<HostProcess>& all, const std::string& sidecar);

// Reaps every child of this process that has ended (once nothing else reaps any).
int reap_all();

// The mount points at or below `dir` (from /proc/self/mountinfo).
std::vector<std::string> mounts_under(const std::string& dir);

// The names in folder `dir`.
std::vector<std::string> entries_of(const std::string& dir);

// The pids cgroups the devkit sidecars with these pids made for their VMs and left (named
// "velkor-dev-PID-vm-N" beneath this process's pids cgroup).
std::vector<std::string> sidecar_cgroups(const std::vector<pid_t>& sidecars);

}  // namespace velkor::devkit::soak
