// The keeper of launched children against real children of this process,
// with SIGCHLD blocked as a host that takes its signals with sigwait has it:
// each kept child is reaped as it ends and how it ended is kept for the table
// that asks; a child the host reaped first, or one the host started itself,
// confuses nothing; a forked process counts none of its parent's children
// its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "support/qvtest.h"
#include "tests/utilities/qvtestprocesses.h"
#include "utilities/platform/qvchildend.h"
#include "utilities/qvchildreaper.h"

namespace {

using Quorvane::QVChildReaper;

constexpr auto kDeadline = std::chrono::seconds(10);

// A child that exits with code once a byte comes on release (or is killed
// first), and its process descriptor, the caller's to close.
struct Held {
  explicit Held(int code) {
    int go[2];
    EXPECT_EQ(pipe(go), 0);
    pid = fork();
    if (pid == 0) {
      char byte = 0;
      _exit(read(go[0], &byte, 1) == 1 ? code : 99);
    }
    close(go[0]);
    release = go[1];
    int err = 0;
    descriptor = Quorvane::platform::OpenChildEndDescriptor(pid, &err);
  }
  ~Held() {
    if (release >= 0) close(release);
    if (descriptor >= 0) close(descriptor);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void LetEnd() {
    EXPECT_EQ(write(release, "x", 1), 1);
    close(release);
    release = -1;
  }
  pid_t pid = -1;
  int release = -1;
  int descriptor = -1;
};

// The state letter the system shows for a process ('t' while a trace holds
// it), '?' when it cannot be read.
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool EndedQ(pid_t pid, QVChildReaper::End* end) { return QVChildReaper::endOf(pid, end) && end->ended; }

bool ExitedUnreapedQ(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

struct Ending {
  const char* name;
  int code;    // the exit code, when not killed
  int signal;  // 0: it exits
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

const Ending kEndings[] = {
    {"ExitsWithNought", 0, 0},
    {"ExitsWithSeven", 7, 0},
    {"KilledByTerm", 0, SIGTERM},
    {"KilledByKill", 0, SIGKILL},
};

class KeptChild : public testing::TestWithParam<Ending> {};

TEST_P(KeptChild, IsReapedAsItEndsAndHowItEndedIsKeptUntilForgotten) {
  const Ending& ending = GetParam();
  const qvtest::ChildEndsBlocked blocked;
  Held child(ending.code);
  ASSERT_GE(child.descriptor, 0) << "no process descriptors here";
  const int owner = 0;
  ASSERT_TRUE(QVChildReaper::keep(child.pid, child.descriptor, &owner, true));
  QVChildReaper::End end;
  ASSERT_TRUE(QVChildReaper::endOf(child.pid, &end));
  EXPECT_FALSE(end.ended);
  if (ending.signal != 0) {
    ASSERT_EQ(kill(child.pid, ending.signal), 0);
  } else {
    child.LetEnd();
  }
  EXPECT_TRUE(qvtest::WaitUntil([&] { return qvtest::ReapedQ(child.pid); }, kDeadline)) << "left a zombie";
  ASSERT_TRUE(qvtest::WaitUntil([&] { return EndedQ(child.pid, &end); }, kDeadline));
  EXPECT_EQ(end.killed, ending.signal != 0);
  EXPECT_EQ(end.value, ending.signal != 0 ? ending.signal : ending.code);
  QVChildReaper::forget(child.pid);
  EXPECT_FALSE(QVChildReaper::endOf(child.pid, &end));
}

INSTANTIATE_TEST_SUITE_P(Endings, KeptChild, testing::ValuesIn(kEndings),
                         [](const auto& row) { return std::string(row.param.name); });

// The children of a keeper that goes are handed over: the settle that
// follows returns once they are reaped, and their records go.
TEST(ChildKeeper, TheSettleAfterAHandOverWaitsForTheReap) {
  const qvtest::ChildEndsBlocked blocked;
  Held child(0);
  ASSERT_GE(child.descriptor, 0) << "no process descriptors here";
  const int owner = 0;
  ASSERT_TRUE(QVChildReaper::keep(child.pid, child.descriptor, &owner, true));
  child.LetEnd();
  QVChildReaper::handOverAll(&owner);
  QVChildReaper::settle(QVChildReaper::kEndingBound);
  EXPECT_TRUE(qvtest::ReapedQ(child.pid)) << "the settle returned before the reap";
  QVChildReaper::End end;
  EXPECT_FALSE(QVChildReaper::endOf(child.pid, &end));
}

// The host reaps the child itself before the launch could give it here (its
// own SIGCHLD handler came first): it counts as ended (how, unknown), and a
// child of the host's own that ended meanwhile is left to the host.
TEST(ChildKeeper, AChildTheHostReapedCountsEndedAndTheHostsOwnChildIsLeft) {
  const qvtest::ChildEndsBlocked blocked;
  Held child(5);
  ASSERT_GE(child.descriptor, 0) << "no process descriptors here";
  const pid_t own = fork();
  ASSERT_GE(own, 0);
  if (own == 0) _exit(7);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return ExitedUnreapedQ(own); }, kDeadline));
  child.LetEnd();
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  const int owner = 0;
  ASSERT_TRUE(QVChildReaper::keep(child.pid, child.descriptor, &owner, true));
  QVChildReaper::End end;
  ASSERT_TRUE(qvtest::WaitUntil([&] { return EndedQ(child.pid, &end); }, kDeadline));
  EXPECT_FALSE(end.killed);
  EXPECT_EQ(end.value, 0);
  QVChildReaper::forget(child.pid);
  ASSERT_EQ(waitpid(own, &status, 0), own) << "the host's own child was reaped by the keeper";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

// A process forked while the keeper holds a child knows none of it, and
// keeps (and reaps) its own children with a thread of its own.
TEST(ChildKeeper, AForkedProcessCountsNoneOfItsParentsChildrenItsOwn) {
  const qvtest::ChildEndsBlocked blocked;
  Held child(0);
  ASSERT_GE(child.descriptor, 0) << "no process descriptors here";
  const int owner = 0;
  ASSERT_TRUE(QVChildReaper::keep(child.pid, child.descriptor, &owner, true));
  // The keeper's thread has named itself: a fork in the middle of that first
  // naming would leave its one-time set-up unfinished in the child for good.
  ASSERT_TRUE(qvtest::WaitUntil([] { return qvtest::ThreadsNamed("QV-ChildReaper") == 1; }, kDeadline));
  const pid_t forked = fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    QVChildReaper::End end;
    if (QVChildReaper::endOf(child.pid, &end)) _exit(1);
    QVChildReaper::handOverAll(&owner);
    const auto started = std::chrono::steady_clock::now();
    QVChildReaper::settle(QVChildReaper::kEndingBound);
    if (std::chrono::steady_clock::now() - started >= QVChildReaper::kEndingBound) _exit(2);
    // The sanitizer starts no thread in a child forked from a threaded process.
    if (qvtest::kThreadSanitizer) _exit(0);
    Held own(3);
    if (own.descriptor < 0 || !QVChildReaper::keep(own.pid, own.descriptor, &owner, true)) _exit(3);
    own.LetEnd();
    if (!qvtest::WaitUntil([&] { return EndedQ(own.pid, &end); }, kDeadline)) _exit(4);
    QVChildReaper::forget(own.pid);
    _exit(end.value == 3 && !end.killed ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(forked, &status, 0), forked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  QVChildReaper::End end;
  ASSERT_TRUE(QVChildReaper::endOf(child.pid, &end)) << "the fork took the parent's child away";
  EXPECT_FALSE(end.ended);
  child.LetEnd();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return EndedQ(child.pid, &end); }, kDeadline));
  EXPECT_EQ(end.value, 0);
  QVChildReaper::forget(child.pid);
}

// An exit hook of the program's that runs after the keeper's own, which
// stopped its thread, asks it to keep a child: the keeper refuses (the
// caller reaps on SIGCHLD) rather than start a thread that no one joins.
TEST(ChildKeeper, RefusesAChildOnceTheProgramExits) {
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    execl(QV_KEEPER_AT_EXIT_CHILD, QV_KEEPER_AT_EXIT_CHILD, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace

// A kept child that a thread of this process holds still by a trace (a close
// holding its launched family) reports its stop to every wait here: the
// keeper, woken by another child's end meanwhile, counts it running, and
// reaps it once it is killed.
TEST(ChildKeeper, AChildHeldByATraceIsRunningUntilItsEnd) {
  const qvtest::ChildEndsBlocked blocked;
  Held traced(0);
  Held other(0);
  ASSERT_GE(traced.descriptor, 0) << "no process descriptors here";
  const int owner = 0;
  ASSERT_TRUE(QVChildReaper::keep(traced.pid, traced.descriptor, &owner, true));
  if (ptrace(PTRACE_SEIZE, traced.pid, nullptr, nullptr) != 0) GTEST_SKIP() << "this machine refuses a trace";
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, traced.pid, nullptr, nullptr), 0);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return StateOf(traced.pid) == 't'; }, kDeadline));
  ASSERT_TRUE(QVChildReaper::keep(other.pid, other.descriptor, &owner, true));
  other.LetEnd();
  QVChildReaper::End end;
  ASSERT_TRUE(qvtest::WaitUntil([&] { return EndedQ(other.pid, &end); }, kDeadline));
  ASSERT_TRUE(QVChildReaper::endOf(traced.pid, &end)) << "the keeper forgot a living child";
  EXPECT_FALSE(end.ended) << "a stop taken for an end (killed " << end.killed << ", value " << end.value << ")";
  ASSERT_EQ(kill(traced.pid, SIGKILL), 0);
  EXPECT_TRUE(qvtest::WaitUntil([&] { return qvtest::ReapedQ(traced.pid); }, kDeadline)) << "left a zombie";
  ASSERT_TRUE(qvtest::WaitUntil([&] { return EndedQ(traced.pid, &end); }, kDeadline));
  EXPECT_TRUE(end.killed);
  EXPECT_EQ(end.value, SIGKILL);
  QVChildReaper::forget(traced.pid);
  QVChildReaper::forget(other.pid);
}
