// Program lookup, quote stripping, descriptor-number words and whole-file
// locks, against real files under QUORVANE_TMPDIR.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "device/qvfileutils.h"
#include "support/qvtest.h"

namespace {

// Tests the file helpers against real files made under the private test root: quote stripping,
// taking the program out of a command line, PATH search, directory listing, digit-word checks,
// whole-file locks and closing descriptors. Helpers that build text take Allocate and Release as
// their allocator pair. NoMemory fails every allocation, so each such helper is also checked for
// its null or -1 answer. Owned takes over the returned text, frees it and turns null into
// "<null>", so a failing case prints instead of crashing. Lock and descriptor cases run in a child
// process from qvtest::RunInChild, so the lock is seen by another process and closing descriptors
// leaves the test runner alone.
void* Allocate(uint64_t size) { return std::malloc(size); }
void Release(void* block) { std::free(block); }
void* NoMemory(uint64_t) { return nullptr; }

std::string Owned(char* text) {
  std::string copy = text == nullptr ? "<null>" : text;
  std::free(text);
  return copy;
}

TEST(ClearQuotes, StripsOnePairOfMatchingQuotes) {
  // Only one outer pair is removed, so "\"\"x\"\"" gives "\"x\"". Unmatched quotes such as "\"x'"
  // stay, and so does a lone "\"", which cannot be both ends.
  struct Case { const char* in; const char* out; } cases[] = {
      {"\"/bin/a b\"", "/bin/a b"}, {"'x'", "x"},   {"\"", "\""},         {"\"x'", "\"x'"},
      {"\"\"", ""},                 {"plain", "plain"}, {"\"\"x\"\"", "\"x\""}, {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Owned(qvfile_clear_quotes(c.in, static_cast<long>(std::strlen(c.in)), Allocate, Release)), c.out)
        << c.in;
  }
  EXPECT_EQ(qvfile_clear_quotes("ab", 2, NoMemory, Release), nullptr);
}

TEST(ProgramOfCommandLine, QuotesAndBackslashes) {
  // Quoted or backslash-escaped spaces stay inside the program name. A backslash before any other
  // character is kept. A quoted middle piece is joined to its neighbours, so "/opt/a/\"b c\"/d e"
  // gives "/opt/a/b c/d". An unclosed quote gives an empty name.
  struct Case { const char* in; const char* out; } cases[] = {
      {"/usr/bin/prog -a b", "/usr/bin/prog"},
      {"\"/opt/my dir/prog\" -x", "/opt/my dir/prog"},
      {"/opt/my\\ dir/prog -x", "/opt/my dir/prog"},
      {"'/opt/my dir/prog' -x", "/opt/my dir/prog"},
      {"/opt/a\\bc -x", "/opt/a\\bc"},
      {"/opt/a/\"b c\"/d e", "/opt/a/b c/d"},
      {"  /bin/lead", "/bin/lead"},
      {"/bin/end\\", "/bin/end\\"},
      {"\"/bin/never closed", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Owned(qvfile_get_exe_name_from_command(c.in, Allocate, Release)), c.out) << c.in;
  }
  EXPECT_EQ(qvfile_get_exe_name_from_command("/bin/x", NoMemory, Release), nullptr);
}

class PathSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("PATH");
    savedPath_ = saved == nullptr ? "" : saved;
    dirA_ = qvtest::PrivateRoot() + "/a";
    dirB_ = qvtest::PrivateRoot() + "/b";
    mkdir(dirA_.c_str(), 0700);
    mkdir(dirB_.c_str(), 0700);
    // The four files differ only in their execute bits: owner, none, group only, others only.
    Make(dirB_ + "/tool", 0700);
    Make(dirB_ + "/plain", 0600);
    Make(dirB_ + "/groupx", 0610);
    Make(dirB_ + "/otherx", 0601);
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    qvtest::RemoveTree(dirA_);
    qvtest::RemoveTree(dirB_);
  }
  static void Make(const std::string& path, mode_t mode) {
    // The file is opened with 0600 and the mode is set afterwards with chmod, because open applies
    // the umask and chmod sets the bits exactly.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // A failed ASSERT here returns only from Make, not from the test.
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string savedPath_, dirA_, dirB_;
};

TEST_F(PathSearch, EveryComponentIsSearchedTheLastOneIncluded) {
  ASSERT_EQ(mkdir((dirB_ + "/folder").c_str(), 0700), 0);
  // A name containing a slash is checked as it stands rather than searched for. A directory counts
  // as existing but not as a program.
  struct Case { std::string path; std::string name; int exists; int executable; } cases[] = {
      {dirB_, "tool", 1, 1},                 // no ':' at all
      {dirA_ + ":" + dirB_, "tool", 1, 1},   // found in the last component
      {dirA_ + ":" + dirB_, "plain", 1, 0},
      {dirA_ + ":" + dirB_, "groupx", 1, 1},  // group-execute counts
      {dirA_ + ":" + dirB_, "otherx", 1, 0},  // others-execute does not
      {dirA_, "tool", 0, 0},
      {dirA_, dirB_ + "/tool", 1, 1},  // the name itself
      {dirA_ + ":" + dirB_, "missing", 0, 0},
      {dirA_ + ":" + dirB_, "folder", 1, 0},   // found, and no program
      {dirA_, dirB_ + "/folder", 1, 0},
  };
  for (const Case& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(qvfile_exists_q(c.name.c_str(), Allocate, Release), c.exists) << c.path << " " << c.name;
    EXPECT_EQ(qvfile_executable_q(c.name.c_str(), Allocate, Release), c.executable) << c.path << " " << c.name;
  }
  setenv("PATH", dirB_.c_str(), 1);
  // A failed allocation during the search answers -1, not 0.
  EXPECT_EQ(qvfile_exists_q("tool", NoMemory, Release), -1);
}

TEST_F(PathSearch, DirectoryNamesAreListed) {
  // The "stale" entry shows the map is cleared before listing. A missing directory still answers 0
  // with an empty map.
  std::map<std::string, int> names{{"stale", 1}};
  EXPECT_EQ(qvfile_load_dir_names(dirB_.c_str(), &names), 0);
  std::map<std::string, int> expected{{".", 1}, {"..", 1}, {"groupx", 1}, {"otherx", 1}, {"plain", 1}, {"tool", 1}};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(qvfile_load_dir_names((dirA_ + "/none").c_str(), &names), 0);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(qvfile_load_dir_names(nullptr, &names), -1);
}

TEST(AllNumeric, Words) {
  const char* digits[] = {"0", "12"};
  const char* letters[] = {"1", "1a"};
  const char* empty[] = {"3", ""};
  const char* missing[] = {"3", nullptr};
  // Digits only give 1, a letter gives 0, and an empty or null word gives back the third argument.
  // Zero words give 1.
  EXPECT_EQ(qvu_allnumeric(2, digits, 7), 1);
  EXPECT_EQ(qvu_allnumeric(2, letters, 7), 0);
  EXPECT_EQ(qvu_allnumeric(2, empty, 7), 7);
  EXPECT_EQ(qvu_allnumeric(2, missing, 5), 5);
  EXPECT_EQ(qvu_allnumeric(0, nullptr, 7), 1);
}

TEST(FileLock, AnotherProcessSeesTheHolder) {
  const std::string path = qvtest::PrivateRoot() + "/locked";
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(qvfile_lock(fd), 1);
  const pid_t self = getpid();
  // The child asks about the lock this process holds, then about a free one.
  int status = qvtest::RunInChild([&] {
    int own = open(path.c_str(), O_RDWR);
    // The check answers the holder's process id; this child is another process, so it must see the
    // parent's id.
    if (qvfile_is_locked(own) != self) return 1;
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(qvfile_unlock(fd), 1);
  status = qvtest::RunInChild([&] {
    int own = open(path.c_str(), O_RDWR);
    return qvfile_is_locked(own) == 0 ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(qvfile_is_locked(-1), -1);
  close(fd);
  unlink(path.c_str());
}

TEST(CloseDescriptors, KeepsOnlyTheListed) {
  int status = qvtest::RunInChild([] {
    int keepA = open("/dev/null", O_RDONLY);
    int gone = open("/dev/null", O_RDONLY);
    // Descriptor 900 lies far above the others, and it is listed before keepA, so the exception
    // list is not in order.
    int keepB = dup2(keepA, 900);
    const int keep[] = {keepB, keepA};
    qvfile_close_open_file_references_except(keep, 2);
    if (fcntl(keepA, F_GETFD) < 0 || fcntl(keepB, F_GETFD) < 0) return 1;
    if (fcntl(gone, F_GETFD) >= 0) return 2;
    qvfile_close_open_file_references();
    // With no exceptions keepA is closed, yet descriptor 0 must stay open.
    return fcntl(keepA, F_GETFD) < 0 && fcntl(0, F_GETFD) >= 0 ? 0 : 3;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
