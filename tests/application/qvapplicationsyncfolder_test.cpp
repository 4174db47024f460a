// The program's sync folder, named by QUORVANE_TMPDIR, where it cannot be
// made: the program ends with status 1 and says why on standard error, as it
// says of a link it cannot open. Where it can be made, it is, and the program
// goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/qvtest.h"
#include "tests/application/qvprogramprocess.h"

namespace {

using namespace std::chrono_literals;

struct FolderCase {
  const char* label;
  // Made in a fresh folder: a regular file of this path (empty: none), and
  // the path QUORVANE_TMPDIR names.
  const char* file;
  const char* given;
  // The alert's text after the sync folder's path, with the fresh folder for
  // %; empty for no output at all.
  const char* told;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

std::string Filled(std::string text, const std::string& folder) {
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + folder.size())) {
    text.replace(at, 1, folder);
  }
  return text;
}

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

class SyncFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SyncFolder, ThatCannotBeMadeIsSaid) {
  const FolderCase c = GetParam();
  const qvtest::TempDir fresh;
  if (*c.file != '\0') std::ofstream(Filled(c.file, fresh.path())) << "not a folder\n";
  const std::string given = Filled(c.given, fresh.path());
  const std::string sync = given + "/org.quorvane.sync";

  // A loopback link opens, carries no call and ends the program with status
  // 1, saying nothing.
  qvtest::ProgramProcess program({"-linkmode", "Loopback"}, given);
  ASSERT_GT(program.pid(), 0);
  const int status = program.Reap(20s);
  ASSERT_NE(status, -1) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  // Without a terminal the alert says what it is, unless a remote login asks
  // for the console's words.
  const std::string alert = std::getenv("SSH_CLIENT") != nullptr ? "" : "Quorvane Alert: ";
  const std::string expected =
      *c.told != '\0' ? alert + "Cannot make the sync folder " + sync + ": " + Filled(c.told, fresh.path()) + "\n" : "";
  EXPECT_EQ(program.Said(), expected);
  EXPECT_EQ(IsFolder(sync), *c.told == '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Given, SyncFolder,
    ::testing::Values(FolderCase{"ARegularFile", "%/file", "%/file", "%/file is not a folder."},
                      FolderCase{"AFolderBelowARegularFile", "%/file", "%/file/below", "%/file is not a folder."},
                      FolderCase{"ASyncFolderThatIsARegularFile", "%/org.quorvane.sync", "%",
                                 "%/org.quorvane.sync is not a folder."},
                      FolderCase{"AMissingPath", "", "%/missing/below", ""}),
    [](const ::testing::TestParamInfo<FolderCase>& row) { return std::string(row.param.label); });

// The program run on a loopback link, with QUORVANE_TMPDIR given, in a child
// that prepare makes ready first (exit status 125 when it cannot): what it
// said on its error output and its wait status (-1 when it did not end in
// time).
struct RunAsNobody {
  std::string said;
  int status = -1;
};

RunAsNobody RunProgramAfter(const std::string& given, const std::function<bool()>& prepare) {
  RunAsNobody result;
  int says[2];
  if (pipe2(says, O_CLOEXEC) != 0) return result;
  const std::string setting = "QUORVANE_TMPDIR=" + given;
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(says[1], 2) < 0) _exit(126);
    if (!prepare()) _exit(125);
    const char* argv[] = {QV_BINARY_DIR "/application/quorvane-algorithm3", "-linkmode", "Loopback", nullptr};
    const char* envp[] = {setting.c_str(), "PATH=/usr/bin:/bin", nullptr};
    execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    _exit(127);
  }
  close(says[1]);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{says[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[256];
    const ssize_t n = read(says[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.said.append(buffer, static_cast<size_t>(n));
  }
  close(says[0]);
  if (child > 0 && !qvtest::WaitUntil([&] { return waitpid(child, &result.status, WNOHANG) == child; }, 20s)) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    result.status = -1;
  }
  return result;
}

// The same as a user who owns nothing of the test's folders (nobody).
RunAsNobody RunProgramAsNobody(const std::string& given) {
  constexpr uid_t kNobody = 65534;
  return RunProgramAfter(given, [] { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; });
}

struct UnwritableCase {
  const char* label;
  bool syncFolderThere;  // else only the folder QUORVANE_TMPDIR names is
  const char* told;      // the alert, with the sync folder for %s and the given folder for %g
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.label; }

class UnwritableSyncFolder : public ::testing::TestWithParam<UnwritableCase> {};

// Folders another user made (mode 0755), where the program's user may look but
// not write: the program ends with status 1 and says which folder and why,
// whether the sync folder is there already or would have to be made.
TEST_P(UnwritableSyncFolder, IsSaid) {
  const UnwritableCase c = GetParam();
  // The way down to the test's folders must be open to every user; those
  // above its own it cannot open itself.
  const std::string root = qvtest::PrivateRoot();
  for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
    struct stat above {};
    const std::string folder = root.substr(0, slash);
    if (stat(folder.c_str(), &above) != 0 || (above.st_mode & S_IXOTH) == 0) {
      GTEST_SKIP() << "another user cannot pass " << folder << " on the way to the test's folder";
    }
  }
  const qvtest::TempDir fresh;
  for (const std::string& folder : {root, fresh.path()}) ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const std::string given = fresh.path() + "/given";
  const std::string sync = given + "/org.quorvane.sync";
  // Made one by one, each then given its mode whatever the umask.
  const std::vector<std::string> made = c.syncFolderThere ? std::vector<std::string>{given, sync}
                                                          : std::vector<std::string>{given};
  for (const std::string& folder : made) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  }

  const RunAsNobody run = RunProgramAsNobody(given);
  ASSERT_NE(run.status, -1) << "the program did not end";
  ASSERT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) >= 125) << "could not run as nobody: status "
                                                                        << WEXITSTATUS(run.status);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << "wait status " << run.status;
  std::string expected = std::string(std::getenv("SSH_CLIENT") != nullptr ? "" : "Quorvane Alert: ") + c.told + "\n";
  for (const auto& [mark, path] : {std::pair<std::string, std::string>{"%s", sync}, {"%g", given}}) {
    for (size_t at = expected.find(mark); at != std::string::npos; at = expected.find(mark, at + path.size())) {
      expected.replace(at, mark.size(), path);
    }
  }
  EXPECT_EQ(run.said, expected);
  // Nothing was made in them.
  EXPECT_EQ(qvtest::FolderEntries(given), c.syncFolderThere ? std::vector<std::string>{"org.quorvane.sync"}
                                                            : std::vector<std::string>{});
  if (c.syncFolderThere) {
    EXPECT_EQ(qvtest::FolderEntries(sync), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    AsNobody, UnwritableSyncFolder,
    ::testing::Values(UnwritableCase{"ASyncFolderThatIsThere", true,
                                     "Cannot write in the sync folder %s: Permission denied."},
                      UnwritableCase{"AFolderWhereItWouldBeMade", false,
                                     "Cannot make the sync folder %s: %g: Permission denied."}),
    [](const ::testing::TestParamInfo<UnwritableCase>& row) { return std::string(row.param.label); });

// From here on the system answers EPERM to faccessat2, as a container's
// filter that predates the call does; false where that cannot be set up.
bool AccessQuestionsRefused() {
#if defined(__NR_faccessat2) && (defined(__x86_64__) || defined(__aarch64__))
#if defined(__x86_64__)
  constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#else
  constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#endif
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_faccessat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
  return false;
#endif
}

// A sync folder the program can write in is used, also where the system
// will not say whether it could (it is tried, not asked about): the program
// goes on as anywhere else, saying nothing.
TEST(WritableSyncFolder, IsUsedWhereTheSystemRefusesToAnswerAccessQuestions) {
  const qvtest::TempDir fresh;
  const std::string sync = fresh.path() + "/org.quorvane.sync";
  for (const bool syncFolderThere : {false, true}) {
    SCOPED_TRACE(syncFolderThere ? "the sync folder there" : "the sync folder to be made");
    if (syncFolderThere) {
      ASSERT_TRUE(IsFolder(sync));
    }
    const RunAsNobody run = RunProgramAfter(fresh.path(), AccessQuestionsRefused);
    ASSERT_NE(run.status, -1) << "the program did not end";
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 125) GTEST_SKIP() << "no system call filter here";
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << "wait status " << run.status;
    EXPECT_EQ(run.said, "");
    EXPECT_TRUE(IsFolder(sync));
    // The file it tried with is gone.
    EXPECT_EQ(qvtest::FolderEntries(sync), std::vector<std::string>{});
  }
}

}  // namespace
