/*
 * Answers questions about paths by reading stat results, makes directories with an exact mode
 * (optionally with their missing parents), deletes and locks whole files, and searches the PATH
 * environment variable. A system call's failure other than "not there" is thrown as a QVException
 * carrying its errno, through Fail. ENOENT reads as a plain false, and so do ENOTDIR and EACCES
 * for the queries that ask for it. The mkdir callers share MakeDirectory and differ only in mode
 * and message table. Deleting a file takes the whole-file lock through LockOrFail and holds it in
 * a HeldFileLock until the unlink is over.
 */
#include "utilities/qvfilemanager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "utilities/platform/qvcwd_linux.h"
#include "utilities/platform/qvfilelock_linux.h"
#include "utilities/qvexception.h"
#include "utilities/qvsyncobject.h"

namespace Quorvane {

namespace {
constexpr char kSourceFile[] = "utilities/qvfilemanager";

// Fail never returns, so the switch cases below that call it need no break.
[[noreturn]] void Fail(const char* message, unsigned int line, qvexceptiontype type, int code) {
  throw QVException(message, kSourceFile, line, type, code);
}

// The umask is process-wide: it is 0 only for the one call it brackets.
class ZeroUmask {
 public:
  // umask returns the mask it replaces; the destructor puts that mask back, so the mask is
  // restored whichever way the scope is left.
  ZeroUmask() : old_(umask(0)) {}
  ~ZeroUmask() { umask(old_); }
  ZeroUmask(const ZeroUmask&) = delete;
  ZeroUmask& operator=(const ZeroUmask&) = delete;

 private:
  mode_t old_;
};

// stat that reports ENOENT (and the extra errors given) as a plain "no".
bool StatOrMissing(const QVString& path, struct stat* st, const char* message, unsigned int line,
                   bool missingOnNotDirOrAccess = false) {
  if (::stat(path.c_str(), st) == 0) return true;
  int err = errno;
  if (err == ENOENT) return false;
  // Only callers passing true get this: "notes.txt/x" under a regular file gives ENOTDIR, and a
  // directory that may not be searched gives EACCES, both read as missing.
  if (missingOnNotDirOrAccess && (err == ENOTDIR || err == EACCES)) return false;
  Fail(message, line, qvexceptiontype::systemCallFailed, err);
}

// The owner bit counts for the real user, the group bit for the real group,
// and the bit for all for everybody.
bool AccessRule(const struct stat& st, mode_t user, mode_t group, mode_t all) {
  // Any one of the three tests suffices, and the ids are the real ones, not the effective ones.
  // With mode 0604 and a file owned by another user in another group, read is allowed through the
  // bit for all, while write is refused.
  return ((st.st_mode & user) != 0 && st.st_uid == getuid()) ||
         ((st.st_mode & group) != 0 && st.st_gid == getgid()) || (st.st_mode & all) != 0;
}

QVString BaseName(const QVString& name) {
  // "/usr/bin/ls" gives "ls", a name with no slash comes back whole, and "dir/" gives an empty
  // name.
  auto slash = name.rfind('/');
  return slash == QVString::npos ? name : name.substr(slash + 1);
}

// The name itself, then its base name in each directory of the path, passes
// the test. A path entry that is no directory, or that may not be searched,
// holds nothing: it does not end the search with a failure.
bool NameOrOnPathQ(const QVString& name, const QVStringList& path, bool (*test)(const struct stat&)) {
  struct stat st;
  // The name is tried as given first, so an absolute or relative path that exists wins. Only then
  // is its base tried in each directory: "/opt/x/tool" is looked for in each directory as "tool".
  if (StatOrMissing(name, &st, "stat failed in QVFileManager::NameOrOnPathQ", __LINE__, true) && test(st)) return true;
  const QVString base = BaseName(name);
  for (const QVString& directory : path) {
    if (StatOrMissing(directory + getPathSeparator() + base, &st, "stat failed in QVFileManager::NameOrOnPathQ",
                      __LINE__, true) &&
        test(st)) {
      return true;
    }
  }
  return false;
}

// The exception texts for one family of mkdir callers; MakeDirectory picks one by errno.
struct MkdirMessages {
  const char* permission;
  const char* exists;
  const char* missing;
  const char* readOnly;  // null: reported as the general failure
  const char* other;
};

constexpr MkdirMessages kPlainMkdir = {
    "Permission error from mkdir in QVFileManager::createDirectoryAtPath",
    "Object exists error from mkdir in QVFileManager::createDirectoryAtPath",
    "The path or a component of the path does not exist in QVFileManager::createDirectoryAtPath",
    nullptr, "mkdir failed in QVFileManager::createDirectoryAtPath"};

constexpr MkdirMessages kPermissionsMkdir = {
    "Permission error from mkdir in QVFileManager::createDirectoryWithPermissions",
    "Object exists error from mkdir in QVFileManager::createDirectoryWithPermissions",
    "The path or a component of the path does not exist in "
    "QVFileManager::createDirectoryWithPermissions",
    "mkdir(): The path or a component of the path exists in a read only file system",
    "Mkdir error"};

void MakeDirectory(const QVFileManager& manager, const QVString& path, mode_t mode,
                   const MkdirMessages& messages) {
  // A directory already there is success. A non-directory of that name goes on to mkdir, which
  // then fails with EEXIST.
  if (manager.objectAtPathIsDirectory(path)) return;
  int rc;
  {
    // With the mask at 0 the mode is applied as given: 0775 stays 0775 instead of becoming 0755
    // under a mask of 022.
    ZeroUmask zero;
    rc = ::mkdir(path.c_str(), mode);
  }
  if (rc == 0) return;
  int err = errno;
  // Another thread or process may have made it since the test above.
  if (err == EEXIST && manager.objectAtPathIsDirectory(path)) return;
  // With kPlainMkdir, readOnly is null, so EROFS falls through and is reported with the general
  // message.
  switch (err) {
    case EACCES:
      Fail(messages.permission, __LINE__, qvexceptiontype::permissionDenied, err);
    case EEXIST:
      Fail(messages.exists, __LINE__, qvexceptiontype::alreadyExists, err);
    case ENOENT:
      Fail(messages.missing, __LINE__, qvexceptiontype::noSuchPath, err);
    case EROFS:
      if (messages.readOnly != nullptr) {
        Fail(messages.readOnly, __LINE__, qvexceptiontype::readOnlyFileSystem, err);
      }
      [[fallthrough]];
    default:
      Fail(messages.other, __LINE__, qvexceptiontype::systemCallFailed, err);
  }
}

// Recurses toward the root until a parent is already a directory or there is no parent, then makes
// each level on the way back, parent before child, all with the same mode. For "/a/b/c" with only
// "/a" present, "/a/b" is made, then "/a/b/c".
void MakeDirectoryWithParents(const QVFileManager& manager, const QVString& path, mode_t mode,
                              const MkdirMessages& messages) {
  std::optional<QVString> parent = manager.filePathParent(path);  // type 26 when empty
  if (parent && !manager.objectAtPathIsDirectory(*parent)) {
    MakeDirectoryWithParents(manager, *parent, mode, messages);
  }
  MakeDirectory(manager, path, mode, messages);
}

// Takes the whole-file lock; deleting a file takes it the same way.
platform::FileLockKey LockOrFail(const QVString& path) {
  platform::FileLockKey key;
  int err = 0;
  switch (platform::LockWholeFile(path, &key, &err)) {
    case platform::FileLockResult::ok:
      break;
    case platform::FileLockResult::openFailed:
      Fail("Open failed in QVFileManager::lockFileAtPath", __LINE__,
           qvexceptiontype::systemCallFailed, err);
    case platform::FileLockResult::lockFailed:
      Fail("Fcntl F_SETLKW failed in QVFileManager::lockFileAtPath", __LINE__,
           qvexceptiontype::systemCallFailed, err);
  }
  return key;
}

// Unlinks the file while its lock is held; the lock goes in every case.
class HeldFileLock {
 public:
  explicit HeldFileLock(const platform::FileLockKey& key) : key_(key) {}
  // The unlock's error is dropped: this may run while an exception from the unlink is leaving, and
  // a destructor that threw then would end the program.
  ~HeldFileLock() {
    int err = 0;
    platform::UnlockWholeFile(key_, &err);
  }
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;

 private:
  platform::FileLockKey key_;
};

}  // namespace

// Any kind of object counts; here EACCES and ENOTDIR are thrown rather than read as missing.
bool QVFileManager::objectExistsAtPath(const QVString& path) const {
  struct stat st;
  return StatOrMissing(path, &st, "stat failed in QVFileManager::objectExistsAtPath", __LINE__);
}

bool QVFileManager::objectAtPathIsDirectory(const QVString& path) const {
  struct stat st;
  return StatOrMissing(path, &st, "stat failed in QVFileManager::objectAtPathIsDirectory",
                       __LINE__) &&
         S_ISDIR(st.st_mode);
}

// Only regular files count, and an unreachable path reads as absent rather than throwing.
bool QVFileManager::fileExistsAtPath(const QVString& path) const {
  struct stat st;
  return StatOrMissing(path, &st, "Stat failed in QVFileManager::fileExistsAtPath", __LINE__,
                       true) &&
         S_ISREG(st.st_mode);
}

// Judged from the mode bits through AccessRule; the file is not opened.
bool QVFileManager::isReadableFileAtPath(const QVString& path) const {
  struct stat st;
  return StatOrMissing(path, &st, "stat failed in QVFileManager::isReadableFileAtPath", __LINE__) &&
         AccessRule(st, S_IRUSR, S_IRGRP, S_IROTH);
}

bool QVFileManager::isWriteableFileAtPath(const QVString& path) const {
  struct stat st;
  return StatOrMissing(path, &st, "stat failed in QVFileManager::isWriteableFileAtPath",
                       __LINE__) &&
         AccessRule(st, S_IWUSR, S_IWGRP, S_IWOTH);
}

bool QVFileManager::isExecutableFileAtPath(const QVString& path) const {
  struct stat st;
  return StatOrMissing(path, &st, "stat failed in QVFileManager::isExecutableFileAtPath",
                       __LINE__) &&
         AccessRule(st, S_IXUSR, S_IXGRP, S_IXOTH);
}

// Judges write permission on the containing directory, not on the file, and does not check that
// the file exists. "/tmp/f" tests "/tmp", "/f" tests "/", and "f" tests the current directory.
bool QVFileManager::isDeletableFileAtPath(const QVString& path) const {
  QVString directory;
  auto slash = path.rfind('/');
  if (slash == QVString::npos) {
    int err = 0;
    if (!platform::CurrentDirectory(&directory, &err)) {
      Fail("getcwd failed in QVFileManager::isDeletableFileAtPath", __LINE__,
           qvexceptiontype::systemCallFailed, err);
    }
  } else {
    // A file directly below the root lives in "/".
    directory = slash == 0 ? QVString("/") : path.substr(0, slash);
  }
  struct stat st;
  return StatOrMissing(directory, &st, "stat failed in QVFileManager::isDeletableFileAtPath",
                       __LINE__) &&
         AccessRule(st, S_IWUSR, S_IWGRP, S_IWOTH);
}

// With the mask zeroed, the directory gets exactly 0755.
void QVFileManager::createDirectory(const QVString& path) const {
  MakeDirectory(*this, path, 0755, kPlainMkdir);
}

void QVFileManager::createDirectoryWithPermissions(const QVString& path,
                                                   const QVFilePermissions& permissions) const {
  MakeDirectory(*this, path, permissions.toMode(), kPermissionsMkdir);
}

void QVFileManager::createDirectoryIncludingIntermediates(const QVString& path) const {
  MakeDirectoryWithParents(*this, path, 0755, kPlainMkdir);
}

void QVFileManager::createDirectoryWithPermissionsIncludingIntermediates(
    const QVString& path, const QVFilePermissions& permissions) const {
  MakeDirectoryWithParents(*this, path, permissions.toMode(), kPermissionsMkdir);
}

// "/a/b" gives "/a" and "a/" gives "a". "/a" and "a" give no parent, so the root is never returned
// and the recursion above stops there. An empty path is thrown as emptyPath.
std::optional<QVString> QVFileManager::filePathParent(const QVString& path) const {
  if (path.empty()) Fail("File path is empty", __LINE__, qvexceptiontype::emptyPath, 0);
  auto slash = path.rfind('/');
  if (slash == QVString::npos || slash == 0) return std::nullopt;
  return path.substr(0, slash);
}

// A missing or non-regular path is nothing to delete. The lock is taken before the unlink and
// released after it, whether the unlink returns or throws.
void QVFileManager::deleteFileAtPath(const QVString& path) const {
  if (!fileExistsAtPath(path)) return;
  HeldFileLock held(LockOrFail(path));
  if (::unlink(path.c_str()) == 0) return;
  const int err = errno;
  // Another process removed it between the test and the unlink: the file is gone, as asked.
  if (err == ENOENT) return;
  if (err == EACCES || err == EPERM) {
    Fail("Permission error from unlink in QVFileManager::deleteFileAtPath", __LINE__,
         qvexceptiontype::permissionDenied, err);
  }
  Fail("Unlink error in QVFileManager::deleteFileAtPath", __LINE__,
       qvexceptiontype::systemCallFailed, err);
}

// The key is dropped here, so the lock is given back by path through unlockFileAtPath.
void QVFileManager::lockFileAtPath(const QVString& path) const { LockOrFail(path); }

void QVFileManager::unlockFileAtPath(const QVString& path) const {
  int err = 0;
  switch (platform::UnlockWholeFileAtPath(path, &err)) {
    case platform::FileLockResult::ok:
      return;
    case platform::FileLockResult::openFailed:
      Fail("Open failed in QVFileManager::unlockFileAtPath", __LINE__,
           qvexceptiontype::systemCallFailed, err);
    case platform::FileLockResult::lockFailed:
      Fail("Fcntl F_SETLKW failed in QVFileManager::unlockFileAtPath", __LINE__,
           qvexceptiontype::systemCallFailed, err);
  }
}

bool QVFileManager::isFileAtPathLocked(const QVString& path) const {
  bool locked = false;
  int err = 0;
  switch (platform::WholeFileLockedByAnother(path, &locked, &err)) {
    case platform::FileLockResult::ok:
      return locked;
    case platform::FileLockResult::openFailed:
      Fail("Open failed in QVFileManager::isFileAtPathLocked", __LINE__,
           qvexceptiontype::systemCallFailed, err);
    case platform::FileLockResult::lockFailed:
      Fail("Fcntl F_GETLK failed in QVFileManager::isFileAtPathLocked", __LINE__,
           qvexceptiontype::systemCallFailed, err);
  }
  // Reached only when the result matches none of the cases above.
  return locked;
}

// Splits at every colon and keeps empty pieces: "/bin::/usr/bin" gives "/bin", "", "/usr/bin". A
// PATH set to "" gives one empty part, while an unset PATH gives no parts.
QVStringList QVFileManager::breakSystemPathIntoParts() const {
  QVStringList parts;
  const char* value = getenv("PATH");
  if (value == nullptr) return parts;
  QVString path(value);
  size_t start = 0;
  while (true) {
    size_t colon = path.find(':', start);
    if (colon == QVString::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, colon - start));
    start = colon + 1;
  }
  return parts;
}

bool QVFileManager::fileExistsAtPathOrOnSystemPath(const QVString& name) const {
  // Of any kind: a directory is found, and is then no program.
  return NameOrOnPathQ(name, breakSystemPathIntoParts(), [](const struct stat&) { return true; });
}

// Must be a regular file with an execute bit that AccessRule grants, so a directory on the path
// does not count.
bool QVFileManager::isExecutableFileAtPathOrOnSystemPath(const QVString& name) const {
  return NameOrOnPathQ(name, breakSystemPathIntoParts(), [](const struct stat& st) {
    return S_ISREG(st.st_mode) && AccessRule(st, S_IXUSR, S_IXGRP, S_IXOTH);
  });
}

// readdir order is kept and "." and ".." are included. A directory that cannot be opened gives an
// empty list rather than an exception, and the unique_ptr closes the stream on every way out.
QVStringList QVFileManager::entryNamesForDirectoryAtPath(const QVString& path) const {
  QVStringList names;
  if (!objectAtPathIsDirectory(path)) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(path.c_str()), &closedir);
  if (!directory) return names;
  while (dirent* entry = readdir(directory.get())) names.emplace_back(entry->d_name);
  return names;
}

QVString QVFileManager::getExecutableFileNameFromCommandLine(const QVString& command) const {
  QVString name;
  QVString pending;
  bool inQuotes = false;
  bool collectedInQuotes = false;  // ever, since the start of the scan
  const size_t n = command.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = command[i];
    QVString& into = inQuotes ? pending : name;
    // A backslash before a space gives the space; before anything else both characters are kept. A
    // lone final backslash is kept and ends the scan.
    if (c == '\\') {
      if (i + 1 == n) {
        into += '\\';
        break;
      }
      const char next = command[++i];
      if (next == ' ') {
        into += ' ';
      } else {
        into += '\\';
        into += next;
      }
    } else if (c == '"' || c == '\'') {
      if (inQuotes && collectedInQuotes) {
        name += pending;
        pending.clear();
      }
      inQuotes = !inQuotes;
    } else if (c == ' ' && !inQuotes) {
      // An unquoted space ends the first word; the rest of the line is ignored.
      break;
    } else {
      into += c;
      if (inQuotes) collectedInQuotes = true;
    }
  }
  return name;
}

QVFilePermissions QVFileManager::getAccessPermissionsForObjectAtPath(const QVString& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // A missing object is thrown as notFound with code 0; any other failure is thrown as
    // systemCallFailed with its errno.
    if (err == ENOENT) Fail("File does not exist", __LINE__, qvexceptiontype::notFound, 0);
    Fail("stat failed in QVFileManager::getAccessPermissionsForObjectAtPath", __LINE__,
         qvexceptiontype::systemCallFailed, err);
  }
  return QVFilePermissions::fromMode(st.st_mode);
}

bool QVFileManager::setAccessPermissionsForObjectAtPath(
    const QVString& path, const QVFilePermissions& permissions) const {
  // Failure is returned as false rather than thrown, with errno left for the caller; chmod ignores
  // the umask, so the mode is applied as given.
  return ::chmod(path.c_str(), permissions.toMode()) == 0;
}

void QVFileManager::closeFileReferences() const {
  // Descriptors 3 through 1023 are closed and the standard three are left open. Closing one that
  // is not open just fails, and that failure is ignored.
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
}

void QVFileManager::print(std::ostream& os) const { os << "</QVFileManager>"; }

std::ostream& operator<<(std::ostream& os, const QVFileManager& manager) {
  manager.print(os);
  return os;
}

}  // namespace Quorvane
