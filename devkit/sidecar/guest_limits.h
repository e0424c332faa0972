// Who a VM's programs are on this host, and how many processes they may have.
//
// GuestAccount: for a sidecar running as root, a host uid (and the gid of the same number) of the VM's
// own, which owns nothing: taken from kFirstGuestUid onwards, skipping ids that have an account, and
// held by a lock (a file under kLockDir, locked while the account lives), so that two VMs, also of two
// sidecars, never share one. A sidecar that is not root runs its programs as itself.
//
// ProcessBound: a pids cgroup of the VM's own under the sidecar's (v1, or v2 where the sidecar's cgroup
// lets pids be limited beneath it), made with its limit; where there is none, the sandbox sets
// RLIMIT_NPROC instead, which under a uid of the VM's own bounds that VM alone (and, for a sidecar that
// is not root, its own uid's processes as a whole). The cgroup directory is removed when the bound
// goes, once the processes in it have ended.
#pragma once

#include "support/result.h"

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace velkor::devkit {

inline constexpr uid_t kFirstGuestUid = 0x60000000;
inline constexpr uid_t kGuestUids = 1 << 16;
inline constexpr const char* kLockDir = "/run/velkor-dev-sidecar";

// Where a VM's mount points are made: the temporary directory, when every user may pass through it
// (the sandbox is set up as the VM's account, which must reach its tree), else a directory of the
// sidecar's own under kLockDir that they may pass through but not read.
std::string vm_mount_parent();

class GuestAccount {
 public:
  static Result<GuestAccount> claim();

  GuestAccount(GuestAccount&& other) noexcept;
  GuestAccount& operator=(GuestAccount&& other) noexcept;
  GuestAccount(const GuestAccount&) = delete;
  GuestAccount& operator=(const GuestAccount&) = delete;
  ~GuestAccount();

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Whether the programs run under an id of their own (else under the sidecar's).
  bool separate() const { return lock_ >= 0; }

 private:
  GuestAccount(uid_t uid, gid_t gid, int lock) : uid_(uid), gid_(gid), lock_(lock) {}
  uid_t uid_;
  gid_t gid_;
  int lock_;
};

class ProcessBound {
 public:
  // A cgroup named `name` with `max` processes, where this host offers one; else none.
  static ProcessBound make(const std::string& name, std::size_t max);

  ProcessBound(ProcessBound&& other) noexcept;
  ProcessBound& operator=(ProcessBound&& other) = delete;
  ProcessBound(const ProcessBound&) = delete;
  ProcessBound& operator=(const ProcessBound&) = delete;
  // Removes the cgroup; waits a little for processes still leaving it.
  ~ProcessBound();

  std::size_t max() const { return max_; }
  // The cgroup's directory, "" without one.
  const std::string& cgroup() const { return dir_; }
  // Its cgroup.procs opened for writing (a process writes "0" there to join), or -1 without one.
  int procs_fd() const { return procs_; }

 private:
  ProcessBound(std::size_t max, std::string dir, int procs) : max_(max), dir_(std::move(dir)), procs_(procs) {}
  std::size_t max_;
  std::string dir_;
  int procs_;
};

}  // namespace velkor::devkit
