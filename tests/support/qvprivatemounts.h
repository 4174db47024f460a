// Files of the test's own in place of the machine's (a hosts file, say), in
// a mount namespace the process has just entered: its mounts made private,
// then each file bound over the one it replaces. What keeps a step from
// working is said as what is missing, not as the system call's bare error.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qvtest {

// Whether the root folder is known not to be a mount point (a chroot into a
// plain folder): the system then refuses to make the mounts private.
inline bool RootIsNoMountPoint() {
  struct statx root {};
  if (statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &root) != 0) return false;
  return (root.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (root.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
}

// Makes every mount private, so that what the process binds stays its own;
// empty, or why not.
inline std::string MakeMountsPrivate() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
  const int error = errno;
  if (error == EINVAL && RootIsNoMountPoint()) {
    return "the root folder is no mount point (a chroot into a plain folder?), so the test's mounts cannot be "
           "made its own: bind the folder on itself before the chroot";
  }
  return std::string("the mounts cannot be made private: ") + std::strerror(error);
}

// Binds the test's file over target; empty, or why not.
inline std::string BindOver(const std::string& file, const char* target) {
  if (mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0) return "";
  const int error = errno;
  if (access(target, F_OK) != 0) return std::string("this machine has no ") + target + " for the test to put its own in place of";
  return "bind " + file + " over " + target + ": " + std::strerror(error);
}

}  // namespace qvtest
