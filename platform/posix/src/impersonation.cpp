// Impersonation on POSIX: the calling thread takes the file-system identity
// of a RAVLIN_ACCESS_TOKEN (platform/isapi.h), and gives it back.
//
// Linux keeps credentials per thread in the kernel; the C library makes
// setuid(), setgid() and setgroups() act on every thread of the process.
// So the switch uses the raw system calls setfsgid, setgroups and setfsuid,
// which change the calling thread alone and only the identity used for file
// access, exactly what replication needs. setfsuid and setfsgid report no
// error: each switch is verified by asking the kernel again (an invalid id
// changes nothing and returns the current one). A switch that did not take
// fails as a whole, with what was already done undone: a replication must
// never run as the server when the user's identity could not be taken.
//
// A worker that is not root switches with CAP_SETUID and CAP_SETGID, which
// its host keeps in the thread's permitted set only: they are raised into
// the effective set just for the switch and for the revert, and lowered
// right after, so that between requests nothing in the worker holds them.
//
// A revert that did not take leaves the thread marked as switched: a later
// RevertToSelf tries again, and a later impersonation still returns to the
// identity the thread started from.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/isapi.h"
#include "platform/winapi.h"

namespace {

struct identity {
  uid_t fsuid;
  gid_t fsgid;
  std::vector<gid_t> groups;
};

// The identity to return to, while the thread is switched.
thread_local bool switched = false;
thread_local bool groups_switched = false;
thread_local identity saved;

uid_t current_fsuid() { return static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

bool set_fsuid(uid_t uid) {
  syscall(SYS_setfsuid, uid);
  return current_fsuid() == uid;
}

bool set_fsgid(gid_t gid) {
  syscall(SYS_setfsgid, gid);
  return current_fsgid() == gid;
}

bool set_groups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// The calling thread's supplementary groups (the system call, not a cache).
bool current_groups(std::vector<gid_t>& groups) {
  long count = syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return false;
  groups.resize(static_cast<std::size_t>(count));
  count = syscall(SYS_getgroups, groups.size(), groups.data());
  if (count < 0) return false;
  groups.resize(static_cast<std::size_t>(count));
  return true;
}

bool same_groups(std::vector<gid_t> a, std::vector<gid_t> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

// CAP_SETUID and CAP_SETGID in the calling thread's effective set for the
// object's lifetime, raised from its permitted set where they were not
// effective already. Only what was raised is lowered again: a switch of the
// file-system user changes the effective file capabilities of a root
// thread, and those are the kernel's to keep.
class identity_capabilities {
 public:
  identity_capabilities() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    const unsigned wanted = (1u << CAP_SETUID) | (1u << CAP_SETGID);
    const unsigned missing = wanted & data[0].permitted & ~data[0].effective;
    if (missing == 0) return;
    data[0].effective |= missing;
    if (syscall(SYS_capset, &header, data) == 0) raised_ = missing;
  }
  ~identity_capabilities() {
    if (raised_ == 0) return;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    data[0].effective &= ~raised_;
    syscall(SYS_capset, &header, data);
  }
  identity_capabilities(const identity_capabilities&) = delete;
  identity_capabilities& operator=(const identity_capabilities&) = delete;

 private:
  unsigned raised_ = 0;
};

// Takes target, changing only what differs from the current identity (an
// unprivileged thread can still "switch" to its own identity). On failure
// everything already changed is put back and false is returned.
bool switch_to(const identity& from, const identity& target) {
  const bool change_gid = target.fsgid != from.fsgid;
  const bool change_groups = !same_groups(target.groups, from.groups);
  const bool change_uid = target.fsuid != from.fsuid;
  if (!change_gid && !change_groups && !change_uid) return true;
  identity_capabilities raised;
  // Groups first: dropping the user id may drop the right to change them.
  if (change_gid && !set_fsgid(target.fsgid)) {
    set_fsgid(from.fsgid);
    return false;
  }
  if (change_groups && !set_groups(target.groups)) {
    if (change_gid) set_fsgid(from.fsgid);
    return false;
  }
  if (change_uid && !set_fsuid(target.fsuid)) {
    set_fsuid(from.fsuid);
    if (change_groups) set_groups(from.groups);
    if (change_gid) set_fsgid(from.fsgid);
    return false;
  }
  return true;
}

// Back to from, in the reverse order of switch_to.
bool restore(const identity& from, bool groups_changed) {
  identity_capabilities raised;
  bool ok = set_fsuid(from.fsuid);
  if (groups_changed) ok = set_groups(from.groups) && ok;
  ok = set_fsgid(from.fsgid) && ok;
  return ok;
}

}  // namespace

extern "C" BOOL ImpersonateLoggedOnUser(HANDLE token) {
  const RAVLIN_ACCESS_TOKEN* user = static_cast<const RAVLIN_ACCESS_TOKEN*>(token);
  if (user == nullptr || user->group_count > RAVLIN_TOKEN_MAX_GROUPS) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  try {
    identity current;
    current.fsuid = current_fsuid();
    current.fsgid = current_fsgid();
    if (!current_groups(current.groups)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    identity target;
    target.fsuid = static_cast<uid_t>(user->uid);
    target.fsgid = static_cast<gid_t>(user->gid);
    target.groups.assign(user->groups, user->groups + user->group_count);
    // Everything that can fail to allocate happens before the switch. A
    // second impersonation keeps the identity the thread started from.
    identity previous = switched ? saved : current;
    const bool groups_differ =
        (switched && groups_switched) || !same_groups(target.groups, previous.groups);
    if (!switch_to(current, target)) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
    saved = std::move(previous);
    groups_switched = groups_differ;
    switched = true;
    return TRUE;
  } catch (...) {  // allocation failure: nothing has been switched
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

extern "C" BOOL RevertToSelf(void) {
  if (!switched) return TRUE;
  if (!restore(saved, groups_switched)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  switched = false;
  groups_switched = false;
  return TRUE;
}
