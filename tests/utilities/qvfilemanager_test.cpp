/*
 * Tests QVFileManager against the real file system, environment and processes: path parents, PATH
 * splitting, taking the program name from a command line, stat-based object tests, the access
 * rule, directory creation and its exceptions, PATH search, directory listing, deletion, and file
 * locks across threads, processes and forks. Touch, ToVector, ScopedPath and Catch are small
 * helpers that build files, make lists comparable, swap PATH for one test and turn a thrown
 * QVException into a value. All tests share the one manager fm, including children forked from the
 * test process. Each lock test releases every lock it takes, so no lock carries into the next
 * test.
 */
#include "utilities/qvfilemanager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/qvtest.h"
#include "tests/utilities/qvtestprocesses.h"
#include "utilities/qvdata.h"
#include "utilities/qvexception.h"
#include "utilities/qvfilehandle.h"
#include "utilities/qvfiletest.h"

using Quorvane::QVData;
using Quorvane::QVException;
using Quorvane::qvexceptiontype;
using Quorvane::QVFileHandle;
using Quorvane::QVFileManager;
using Quorvane::QVFilePermissions;
using Quorvane::QVString;
using Quorvane::QVStringList;

namespace {

using qvfiletest::ModeOf;
using qvfiletest::Q;

// Makes a one-byte file and then sets its mode with chmod, because the mode an ofstream creates
// with is reduced by the umask; neither call's result is checked.
void Touch(const std::string& path, mode_t mode) {
  std::ofstream(path) << "x";
  chmod(path.c_str(), mode);
}

// Copies each string with its explicit size, so the whole length is kept, and yields a std::vector
// that EXPECT_EQ can compare with a braced list.
std::vector<std::string> ToVector(const QVStringList& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.emplace_back(s.c_str(), s.size());
  return out;
}

// Sets or unsets PATH for one test and puts it back.
class ScopedPath {
 public:
  // Saves the old PATH before changing it; a null value unsets PATH instead of setting it to an
  // empty string.
  explicit ScopedPath(const char* value) {
    const char* old = getenv("PATH");
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      setenv("PATH", value, 1);
    } else {
      unsetenv("PATH");
    }
  }
  // Puts the saved value back, or unsets PATH again if it was absent when the object was made.
  ~ScopedPath() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  // Empty when PATH was unset, which is kept apart from a PATH set to "", since the two split
  // differently.
  std::optional<std::string> old_;
};

// Runs f and returns the QVException it throws, or nullopt if it returns normally; exceptions of
// other types pass through to the test.
template <typename F>
std::optional<QVException> Catch(F f) {
  try {
    f();
  } catch (const QVException& e) {
    return e;
  }
  return std::nullopt;
}

// One manager shared by every test; forked children work on their own copy of it.
QVFileManager fm;

}  // namespace

// Worked cases: "/a/b/c" gives "/a/b" and "a/b/" drops the trailing slash first to give "a/b";
// "a//b" cuts only at the last slash, leaving "a/". A top-level or slash-free path has no parent.
TEST(FileManager, FilePathParent) {
  struct Case {
    const char* path;
    const char* parent;  // null: absent
  } cases[] = {
      {"/a", nullptr}, {"name", nullptr}, {"a/b/", "a/b"}, {"/a/b/c", "/a/b"},
      {"a/b", "a"},    {"/", nullptr},    {"a//b", "a/"},
  };
  for (const auto& c : cases) {
    std::optional<QVString> parent = fm.filePathParent(c.path);
    if (c.parent == nullptr) {
      EXPECT_FALSE(parent.has_value()) << c.path;
    } else {
      ASSERT_TRUE(parent.has_value()) << c.path;
      EXPECT_EQ(*parent, c.parent) << c.path;
    }
  }
  // An empty path is an error, not a missing parent: emptyPath with code 0.
  auto e = Catch([] { fm.filePathParent(""); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getType(), qvexceptiontype::emptyPath);
  EXPECT_EQ(e->getWhat(), "File path is empty");
  EXPECT_EQ(e->getCode(), 0);
}

// Splitting is on every colon and keeps empty fields, so "/a::/b:" gives four parts, two of them
// empty. An unset PATH gives no parts, while an empty PATH gives one empty part.
TEST(FileManager, BreakSystemPathIntoParts) {
  struct Case {
    const char* path;  // null: unset
    std::vector<std::string> parts;
  } cases[] = {
      {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
      {nullptr, {}},
      {"/only", {"/only"}},
      {"", {""}},
      {"/a::/b:", {"/a", "", "/b", ""}},
      {":", {"", ""}},
  };
  for (const auto& c : cases) {
    // Made inside the loop, so each case's PATH is restored before the next case sets its own.
    ScopedPath scoped(c.path);
    EXPECT_EQ(ToVector(fm.breakSystemPathIntoParts()), c.parts) << (c.path ? c.path : "(unset)");
  }
}

// The name is the first word. A backslash before a space joins the words, but a backslash before
// another character, or at the end, stays. Quotes are removed and their contents joined to the
// text around them, either kind closing the other. An unclosed quote or a leading space gives an
// empty name.
TEST(FileManager, CommandLineProgramName) {
  struct Case {
    const char* command;
    const char* name;
  } cases[] = {
      {"my\\ prog -x", "my prog"},
      {"\"my prog\" -x", "my prog"},
      {"'my prog' -x", "my prog"},
      {"single", "single"},
      {"/usr/bin/tool --flag value", "/usr/bin/tool"},
      {"", ""},
      {" leading", ""},
      {"a\\b c", "a\\b"},
      {"end\\", "end\\"},
      {"pre\"mid dle\"post x", "premid dlepost"},
      {"\"open quote", ""},
      {"\"a'b\" c", "ab"},  // either quote closes a part opened by either
      {"x\"\"y z", "xy"},
      {"\"a\\ b\" c", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fm.getExecutableFileNameFromCommandLine(c.command), c.name) << c.command;
  }
}

// /dev/null exists but is neither a directory nor a regular file, so fileExistsAtPath answers only
// for regular files.
TEST(FileManager, ObjectTests) {
  qvtest::TempDir dir;
  Touch(dir.file("file"), 0644);
  mkdir(dir.file("sub").c_str(), 0755);
  struct Case {
    std::string path;
    bool exists, isDirectory, isFile;
  } cases[] = {
      {dir.file("file"), true, false, true},
      {dir.file("sub"), true, true, false},
      {dir.file("missing"), false, false, false},
      {"/dev/null", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fm.objectExistsAtPath(Q(c.path)), c.exists) << c.path;
    EXPECT_EQ(fm.objectAtPathIsDirectory(Q(c.path)), c.isDirectory) << c.path;
    EXPECT_EQ(fm.fileExistsAtPath(Q(c.path)), c.isFile) << c.path;
  }
  // A path through a regular file: no file there for fileExistsAtPath, a
  // failure for the plain stat tests.
  const std::string through = dir.file("file") + "/x";
  EXPECT_FALSE(fm.fileExistsAtPath(Q(through)));
  auto e = Catch([&] { fm.objectExistsAtPath(Q(through)); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getType(), qvexceptiontype::systemCallFailed);
  EXPECT_EQ(e->getCode(), ENOTDIR);
  EXPECT_EQ(e->getWhat(), "stat failed in QVFileManager::objectExistsAtPath");
}

// The access rule: owner bits for the real user, group bits for the real
// group, bits for all for everyone. The tests run as root, so files handed
// to another user and group show that root's privilege is not assumed.
TEST(FileManager, AccessRule) {
  // The other user and group are 65534, or 65533 when 65534 is the tester's own id, so a file
  // given to them never stays with the real user or group.
  qvtest::TempDir dir;
  const uid_t me = getuid();
  const gid_t myGroup = getgid();
  const uid_t other = me == 65534 ? 65533 : 65534;
  const gid_t otherGroup = myGroup == 65534 ? 65533 : 65534;
  // Every class that matches grants its bits. For example, 0642 owned by another user but our
  // group is readable through the group bits, writeable through the bits for all, and not
  // executable. 0000 owned by us grants nothing even to root.
  struct Case {
    mode_t mode;
    bool mine, myGroupOwns;
    bool readable, writeable, executable;
  } cases[] = {
      {0400, true, false, true, false, false},
      {0200, true, false, false, true, false},
      {0100, true, false, false, false, true},
      {0700, false, false, false, false, false},
      {0070, false, true, true, true, true},
      {0070, false, false, false, false, false},
      {0007, false, false, true, true, true},
      {0004, true, true, true, false, false},
      {0000, true, true, false, false, false},
      {0642, false, true, true, true, false},
  };
  // Numbers each file, so no case reuses a path left by an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.file("f" + std::to_string(n++));
    Touch(path, c.mode);
    ASSERT_EQ(chown(path.c_str(), c.mine ? me : other, c.myGroupOwns ? myGroup : otherGroup), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(fm.isReadableFileAtPath(Q(path)), c.readable) << std::oct << c.mode;
    EXPECT_EQ(fm.isWriteableFileAtPath(Q(path)), c.writeable) << std::oct << c.mode;
    EXPECT_EQ(fm.isExecutableFileAtPath(Q(path)), c.executable) << std::oct << c.mode;
  }
  // A missing file is simply not readable; no exception is thrown.
  EXPECT_FALSE(fm.isReadableFileAtPath(Q(dir.file("missing"))));
}

// Deletability follows write access to the directory that would hold the file. "closed" keeps mode
// 0755 but belongs to another user and group, so it gives us no write bit. A missing directory
// gives false.
TEST(FileManager, DeletableFollowsTheHoldingDirectory) {
  qvtest::TempDir dir;
  const uid_t other = getuid() == 65534 ? 65533 : 65534;
  const gid_t otherGroup = getgid() == 65534 ? 65533 : 65534;
  mkdir(dir.file("open").c_str(), 0755);
  mkdir(dir.file("closed").c_str(), 0755);
  ASSERT_EQ(chown(dir.file("closed").c_str(), other, otherGroup), 0);
  EXPECT_TRUE(fm.isDeletableFileAtPath(Q(dir.file("open/any"))));
  EXPECT_FALSE(fm.isDeletableFileAtPath(Q(dir.file("closed/any"))));
  EXPECT_FALSE(fm.isDeletableFileAtPath(Q(dir.file("missing/any"))));
  // A file directly below the root is held by "/", not by an empty path.
  struct stat root{};
  ASSERT_EQ(stat("/", &root), 0);
  // The expectation recomputes the same three-way rule from stat of "/" itself, so it holds
  // whoever owns the root.
  EXPECT_EQ(fm.isDeletableFileAtPath("/qv-any"),
            (root.st_uid == getuid() && (root.st_mode & S_IWUSR)) ||
                (root.st_gid == getgid() && (root.st_mode & S_IWGRP)) || (root.st_mode & S_IWOTH));
  // Without a slash the current directory counts.
  char* old = getcwd(nullptr, 0);
  // A name without a slash is judged by the current directory, so changing into "closed" and then
  // "open" flips the answer. getcwd's allocated buffer lets the test return and free it
  // afterwards.
  ASSERT_EQ(chdir(dir.file("closed").c_str()), 0);
  EXPECT_FALSE(fm.isDeletableFileAtPath("any"));
  ASSERT_EQ(chdir(dir.file("open").c_str()), 0);
  EXPECT_TRUE(fm.isDeletableFileAtPath("any"));
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

// A working directory longer than the first 1024-byte buffer.
TEST(FileManager, DeletableInADeepWorkingDirectory) {
  // Adds 200-character components, each mkdir'd, until the path is at least 3000 bytes, so the
  // working directory cannot fit in 1024 bytes.
  qvtest::TempDir dir;
  std::string deep = dir.path();
  const std::string part(200, 'd');
  while (deep.size() < 3000) {
    deep += "/" + part;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  EXPECT_TRUE(fm.isDeletableFileAtPath("file"));
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

// umask 022 makes plain creation give 0755. The permissions variants below give exactly the modes
// asked for, 0777 on every level, despite that umask. The old umask is restored at the end.
TEST(FileManager, CreateDirectories) {
  qvtest::TempDir dir;
  const mode_t old = umask(022);
  fm.createDirectory(Q(dir.file("plain")));
  EXPECT_EQ(ModeOf(dir.file("plain")), 0755u);
  // Creating a directory that already exists throws nothing.
  fm.createDirectory(Q(dir.file("plain")));  // existing: nothing
  mkdir(dir.file("a").c_str(), 0755);
  fm.createDirectoryIncludingIntermediates(Q(dir.file("a/b/c")));
  EXPECT_TRUE(fm.objectAtPathIsDirectory(Q(dir.file("a/b"))));
  EXPECT_EQ(ModeOf(dir.file("a/b/c")), 0755u);
  fm.createDirectoryIncludingIntermediates(Q(dir.file("a/b/c")));
  QVFilePermissions open;
  open.setReadPermissions(true, true, true);
  open.setWritePermissions(true, true, true);
  open.setExecutePermissions(true, true, true);
  fm.createDirectoryWithPermissionsIncludingIntermediates(Q(dir.file("x/y/z")), open);
  for (const char* p : {"x", "x/y", "x/y/z"}) EXPECT_EQ(ModeOf(dir.file(p)), 0777u) << p;
  // User read and execute (0500) plus write for all (0002) give 0502.
  QVFilePermissions odd;
  odd.setUserReadPermission(true);
  odd.setUserExecutePermission(true);
  odd.setAllWritePermission(true);
  fm.createDirectoryWithPermissions(Q(dir.file("odd")), odd);
  EXPECT_EQ(ModeOf(dir.file("odd")), 0502u);
  umask(old);
}

// Two processes making the same directories at once: whoever loses the race
// to mkdir finds a directory there, which is no failure.
TEST(FileManager, ConcurrentCreationIsNoFailure) {
  qvtest::TempDir dir;
  // Returns 1 on any QVException, so the child reports failure through its exit status. _exit
  // avoids running the test framework's exit handlers in the child.
  auto makeAll = [&]() -> int {
    try {
      for (int i = 0; i < 300; ++i) {
        fm.createDirectoryIncludingIntermediates(Q(dir.file("r" + std::to_string(i) + "/a/b")));
      }
    } catch (const QVException&) {
      return 1;
    }
    return 0;
  };
  // Parent and child each create the same 300 nested trees at the same time.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(makeAll());
  EXPECT_EQ(makeAll(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fm.objectAtPathIsDirectory(Q(dir.file("r299/a/b"))));
}

// Every exception names "utilities/qvfilemanager" as its file. Asking for intermediates over a
// regular file reports EEXIST with createDirectoryAtPath in the message. The /proc case checks
// only type and code.
TEST(FileManager, CreateDirectoryFailures) {
  qvtest::TempDir dir;
  Touch(dir.file("file"), 0644);
  struct Case {
    std::function<void()> call;
    qvexceptiontype type;
    int code;
    const char* what;
  } cases[] = {
      {[&] { fm.createDirectoryIncludingIntermediates(Q(dir.file("file"))); },
       qvexceptiontype::alreadyExists, EEXIST,
       "Object exists error from mkdir in QVFileManager::createDirectoryAtPath"},
      {[&] { fm.createDirectoryWithPermissions(Q(dir.file("file")), QVFilePermissions()); },
       qvexceptiontype::alreadyExists, EEXIST,
       "Object exists error from mkdir in QVFileManager::createDirectoryWithPermissions"},
      {[&] { fm.createDirectory(Q(dir.file("no/such"))); }, qvexceptiontype::noSuchPath, ENOENT,
       "The path or a component of the path does not exist in "
       "QVFileManager::createDirectoryAtPath"},
      {[&] { fm.createDirectoryIncludingIntermediates(""); }, qvexceptiontype::emptyPath, 0,
       "File path is empty"},
      {[&] { fm.createDirectoryWithPermissionsIncludingIntermediates("", QVFilePermissions()); },
       qvexceptiontype::emptyPath, 0, "File path is empty"},
      {[&] { fm.createDirectory("/proc/qv-no-directory-here"); }, qvexceptiontype::noSuchPath,
       ENOENT, nullptr},
  };
  for (auto& c : cases) {
    auto e = Catch(c.call);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getType(), c.type);
    EXPECT_EQ(e->getCode(), c.code);
    EXPECT_EQ(e->getFile(), "utilities/qvfilemanager");
    if (c.what != nullptr) {
      EXPECT_EQ(e->getWhat(), c.what);
    }
  }
}

// Each single permission bit and some mixed modes must survive fromMode, setting, stat and toMode
// unchanged.
TEST(FileManager, Permissions) {
  qvtest::TempDir dir;
  const std::string path = dir.file("p");
  Touch(path, 0644);
  const mode_t modes[] = {0000, 0001, 0002, 0004, 0010, 0020, 0040, 0100, 0200, 0400, 0777, 0751, 0624};
  for (mode_t mode : modes) {
    QVFilePermissions p = QVFilePermissions::fromMode(mode);
    EXPECT_TRUE(fm.setAccessPermissionsForObjectAtPath(Q(path), p));
    EXPECT_EQ(ModeOf(path), mode) << std::oct << mode;
    EXPECT_EQ(fm.getAccessPermissionsForObjectAtPath(Q(path)).toMode(), mode) << std::oct << mode;
  }
  // On a missing file, setting answers false, while getting throws notFound with code 0.
  EXPECT_FALSE(fm.setAccessPermissionsForObjectAtPath(Q(dir.file("missing")), QVFilePermissions()));
  auto e = Catch([&] { fm.getAccessPermissionsForObjectAtPath(Q(dir.file("missing"))); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getType(), qvexceptiontype::notFound);
  EXPECT_EQ(e->getWhat(), "File does not exist");
  EXPECT_EQ(e->getCode(), 0);

  // The three arguments are user, group and all, as the getters and the dump below confirm. The
  // dump lists write, then read, then execute bits, each as 0 or 1.
  QVFilePermissions p;
  p.setWritePermissions(true, false, true);
  p.setExecutePermissions(false, true, false);
  EXPECT_TRUE(p.userWritePermissionQ());
  EXPECT_FALSE(p.groupWritePermissionQ());
  EXPECT_TRUE(p.groupExecutePermissionQ());
  p.setUserWritePermission(false);
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(),
            "<QVFilePermissions><userWrite>0</userWrite><groupWrite>0</groupWrite><allWrite>1"
            "</allWrite><userRead>0</userRead><groupRead>0</groupRead><allRead>0</allRead>"
            "<userExecute>0</userExecute><groupExecute>1</groupExecute><allExecute>0"
            "</allExecute></QVFilePermissions>");
}

// PATH starts with a regular file, which is skipped without ending the search.
TEST(FileManager, SearchOnThePath) {
  qvtest::TempDir dir;
  mkdir(dir.file("bin1").c_str(), 0755);
  mkdir(dir.file("bin2").c_str(), 0755);
  Touch(dir.file("bin1/plain"), 0644);
  Touch(dir.file("bin2/tool"), 0755);
  Touch(dir.file("notadir"), 0644);
  Touch(dir.file("local"), 0644);
  mkdir(dir.file("bin2/folder").c_str(), 0755);
  // An entry that is a file comes first: it holds nothing and stops nothing.
  const std::string path = dir.file("notadir") + ":" + dir.file("bin1") + ":" + dir.file("bin2");
  ScopedPath scoped(path.c_str());
  // A name with a slash that is missing at its own path is looked up on PATH by its base name. A
  // directory found by name counts as existing but never as executable.
  struct Case {
    std::string name;
    bool exists, executable;
  } cases[] = {
      {"tool", true, true},
      {"/some/dir/tool", true, true},  // the base name is looked for on the path
      {"plain", true, false},
      {dir.file("local"), true, false},
      {"missing", false, false},
      {"folder", true, false},  // found, and no program
      {dir.file("bin2"), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fm.fileExistsAtPathOrOnSystemPath(Q(c.name)), c.exists) << c.name;
    EXPECT_EQ(fm.isExecutableFileAtPathOrOnSystemPath(Q(c.name)), c.executable) << c.name;
  }
}

TEST(FileManager, EntryNames) {
  qvtest::TempDir dir;
  Touch(dir.file("one"), 0644);
  mkdir(dir.file("two").c_str(), 0755);
  // Sorted, since directory order is not fixed. The list includes "." and "..".
  auto names = ToVector(fm.entryNamesForDirectoryAtPath(Q(dir.path())));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "one", "two"}));
  // A regular file or a missing path yields an empty list rather than an exception.
  EXPECT_TRUE(fm.entryNamesForDirectoryAtPath(Q(dir.file("one"))).empty());
  EXPECT_TRUE(fm.entryNamesForDirectoryAtPath(Q(dir.file("missing"))).empty());
}

TEST(FileManager, DeleteFile) {
  qvtest::TempDir dir;
  Touch(dir.file("f"), 0644);
  // Deletion ignores a missing path and a directory without throwing.
  fm.deleteFileAtPath(Q(dir.file("f")));
  EXPECT_FALSE(fm.objectExistsAtPath(Q(dir.file("f"))));
  fm.deleteFileAtPath(Q(dir.file("f")));  // missing: nothing
  mkdir(dir.file("d").c_str(), 0755);
  fm.deleteFileAtPath(Q(dir.file("d")));  // no regular file: nothing
  EXPECT_TRUE(fm.objectAtPathIsDirectory(Q(dir.file("d"))));
  // Asking about a lock on a missing file answers false and leaves no file behind.
  EXPECT_FALSE(fm.isFileAtPathLocked(Q(dir.file("f"))));
  EXPECT_FALSE(fm.objectExistsAtPath(Q(dir.file("f")))) << "the lock test made no file";
}

// The lock lasts from lockFileAtPath to unlockFileAtPath, even while other
// descriptors of the file are opened and closed, and the holder never sees
// its own lock as another's.
TEST(FileManager, LockIsHeldUntilUnlock) {
  qvtest::TempDir dir;
  const std::string path = dir.file("record");
  // The lock creates the file. With umask 022 the mode is still 0666, so the umask does not narrow
  // it. The umask is restored at once so later files are unaffected.
  const mode_t old = umask(022);
  fm.lockFileAtPath(Q(path));
  umask(old);
  EXPECT_EQ(ModeOf(path), 0666u) << "made by the lock";
  // Read and rewrite it through other descriptors while holding the lock.
  QVFileHandle::fileHandleForWritingAtPath(Q(path))->writeData(QVData("1", 1));
  QVFileHandle::fileHandleForReadingAtPath(Q(path))->readToEndOfFile();
  // The holder does not see its own lock; only another process does, checked in a child whose exit
  // status carries the answer.
  EXPECT_FALSE(fm.isFileAtPathLocked(Q(path))) << "own lock";
  int status = qvtest::RunInChild([&] { return fm.isFileAtPathLocked(Q(path)) ? 0 : 1; });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another process sees the lock";
  fm.unlockFileAtPath(Q(path));
  status = qvtest::RunInChild([&] { return fm.isFileAtPathLocked(Q(path)) ? 1 : 0; });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "released";
}

TEST(FileManager, LockIsReentrantPerThreadAndExcludesOtherThreads) {
  qvtest::TempDir dir;
  const std::string path = dir.file("record");
  fm.lockFileAtPath(Q(path));
  // Locking is counted per thread: after two locks and one unlock, a child still sees the file
  // locked.
  fm.lockFileAtPath(Q(path));  // the same thread again: no deadlock
  fm.unlockFileAtPath(Q(path));
  int status = qvtest::RunInChild([&] { return fm.isFileAtPathLocked(Q(path)) ? 0 : 1; });
  EXPECT_EQ(WEXITSTATUS(status), 0) << "still held once";
  std::atomic<bool> taken{false};
  std::thread other([&] {
    fm.lockFileAtPath(Q(path));
    taken = true;
    fm.unlockFileAtPath(Q(path));
  });
  // The other thread is blocked until the lock goes (it cannot get it early).
  EXPECT_FALSE(qvtest::WaitUntil([&] { return taken.load(); }, std::chrono::milliseconds(200)));
  fm.unlockFileAtPath(Q(path));
  EXPECT_TRUE(qvtest::WaitUntil([&] { return taken.load(); }));
  other.join();
}

// Two processes increment a counter kept in the file, 500 times each, under
// the lock; the file is reread and rewritten through fresh descriptors each
// time. Any lapse of exclusion loses an increment.
TEST(FileManager, LocksExcludeAcrossProcesses) {
  qvtest::TempDir dir;
  const QVString path = Q(dir.file("counter"));
  // The counter starts at "0". With exclusion, the final value is 2 × 500 = 1000; any overlap
  // between the processes loses at least one increment.
  QVData("0", 1).writeToFileAtPath(path);
  constexpr int kRounds = 500;
  auto increment = [&] {
    for (int i = 0; i < kRounds; ++i) {
      fm.lockFileAtPath(path);
      auto contents = QVFileHandle::fileHandleForReadingAtPath(path)->readToEndOfFile();
      std::string text(static_cast<const char*>(contents->bytes()), contents->length());
      std::string next = std::to_string(std::stol(text) + 1);
      QVFileHandle::fileHandleForWritingAtPath(path)->writeData(QVData(next.data(), next.size()));
      fm.unlockFileAtPath(path);
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child writes any error to stderr and exits 2 for a QVException, 3 for a standard
  // exception, or 0 on success, so the parent's assertion shows the cause.
  if (child == 0) {
    try {
      increment();
    } catch (const QVException& e) {
      std::cerr << "child: " << e;
      _exit(2);
    } catch (const std::exception& e) {
      std::cerr << "child: " << e.what() << "\n";
      _exit(3);
    }
    _exit(0);
  }
  increment();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  QVData final(path);
  EXPECT_EQ(std::string(static_cast<const char*>(final.bytes()), final.length()),
            std::to_string(2 * kRounds));
}

// A child forked while the parent holds a lock neither keeps nor releases
// the parent's lock through the inherited table.
TEST(FileManager, ForkedChildDoesNotReleaseTheParentsLock) {
  qvtest::TempDir dir;
  const std::string path = dir.file("record");
  fm.lockFileAtPath(Q(path));
  // The child's unlock must not drop the parent's lock, and a later child still sees it held after
  // the first one ends.
  int status = qvtest::RunInChild([&] {
    fm.unlockFileAtPath(Q(path));  // not the child's lock
    return fm.isFileAtPathLocked(Q(path)) ? 0 : 1;
  });
  EXPECT_EQ(WEXITSTATUS(status), 0);
  status = qvtest::RunInChild([&] { return fm.isFileAtPathLocked(Q(path)) ? 0 : 1; });
  EXPECT_EQ(WEXITSTATUS(status), 0) << "still held by the parent";
  fm.unlockFileAtPath(Q(path));
}

// A child forked while another thread of the parent takes and gives up file
// locks can lock files itself: it never inherits the lock table half-used.
TEST(FileManager, AChildForkedWhileAnotherThreadLocksCanLockToo) {
  // Skipped under ThreadSanitizer for the reason given in the message.
  if (qvtest::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer allocates inside its own open and close, where no guard of the library's "
                    "reaches, and its allocator is not made safe for fork: a child may find it locked for ever";
  }
  qvtest::TempDir dir;
  const QVString busy = Q(dir.file("busy"));
  const QVString own = Q(dir.file("own"));
  std::atomic<bool> stop{false};
  // Takes and gives up the lock on "busy" in a loop while children are forked. Each child locks
  // its own file, and returns 2 if that throws.
  std::thread locker([&] {
    while (!stop.load()) {
      fm.lockFileAtPath(busy);
      fm.unlockFileAtPath(busy);
    }
  });
  const qvtest::ForkedInTurn ended = qvtest::ForkInTurn(200, [&] {
    try {
      fm.lockFileAtPath(own);
      fm.unlockFileAtPath(own);
    } catch (...) {
      return 2;
    }
    return 0;
  }, std::chrono::seconds(5));
  stop = true;
  locker.join();
  // No child may hang or fail.
  EXPECT_EQ(ended.hung, 0) << "a child hung taking its first lock";
  EXPECT_EQ(ended.failed, 0);
}

TEST(FileManager, LockFailures) {
  qvtest::TempDir dir;
  struct Case {
    std::function<void()> call;
    const char* what;
  } cases[] = {
      {[&] { fm.lockFileAtPath(Q(dir.file("no/dir"))); }, "Open failed in QVFileManager::lockFileAtPath"},
      {[&] { fm.unlockFileAtPath(Q(dir.file("no/dir"))); },
       "Open failed in QVFileManager::unlockFileAtPath"},
      {[&] { fm.isFileAtPathLocked(Q(dir.path())); },
       "Open failed in QVFileManager::isFileAtPathLocked"},
  };
  for (auto& c : cases) {
    auto e = Catch(c.call);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->getType(), qvexceptiontype::systemCallFailed);
    EXPECT_EQ(e->getWhat(), c.what);
    EXPECT_NE(e->getCode(), 0);
  }
  // A missing file is reported as not locked, not as an error.
  EXPECT_FALSE(fm.isFileAtPathLocked(Q(dir.file("missing"))));
}

TEST(FileManager, CloseFileReferencesInAChild) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int status = qvtest::RunInChild([&] {
    // In the child, closeFileReferences closes both pipe ends (F_GETFD then fails) but leaves
    // standard output, descriptor 1, open.
    fm.closeFileReferences();
    return (fcntl(fds[0], F_GETFD) < 0 && fcntl(fds[1], F_GETFD) < 0 && fcntl(1, F_GETFD) >= 0)
               ? 0
               : 1;
  });
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Only the child's descriptors are closed; the parent's pipe ends stay valid and are closed
  // here.
  EXPECT_GE(fcntl(fds[0], F_GETFD), 0) << "the parent's descriptors stay";
  close(fds[0]);
  close(fds[1]);
  std::ostringstream os;
  // The manager's stream form is just "</QVFileManager>".
  os << fm;
  EXPECT_EQ(os.str(), "</QVFileManager>");
}
