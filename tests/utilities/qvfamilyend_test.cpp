// Ending a launched child with the processes it started, when memory runs
// out midway through the search for them: none may be left stopped, and
// the child goes all the same. The search takes its room from the global allocation functions,
// which this program replaces so that any one of its requests can be
// refused (not under ThreadSanitizer, which owns those functions).
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/qvreplacednew.h"
#include "support/qvtest.h"
#include "utilities/platform/qvfamilyend.h"
#include "utilities/platform/qvprocessend.h"

namespace {

// Counting down: the request that brings it from 1 to 0 is refused.
std::atomic<int> gRefuseIn{0};

}  // namespace

bool qvtest::RefuseAllocation(std::size_t) noexcept {
  return gRefuseIn.load() > 0 && gRefuseIn.fetch_sub(1) == 1;
}

namespace {

using namespace std::chrono_literals;

constexpr int kGrandchildren = 3;

// A child waiting with three waiting children of its own; this process is
// their reaper once the child has gone.
struct Family {
  pid_t child = 0;
  std::vector<pid_t> members;  // the child first
  int descriptor = -1;

  bool Make() {
    int told[2];
    if (pipe(told) != 0) return false;
    child = fork();
    if (child == 0) {
      close(told[0]);
      for (int i = 0; i < kGrandchildren; ++i) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
          for (;;) pause();
        }
        (void)!write(told[1], &grandchild, sizeof grandchild);
      }
      for (;;) pause();
    }
    close(told[1]);
    members.push_back(child);
    for (int i = 0; i < kGrandchildren; ++i) {
      pid_t grandchild = 0;
      if (read(told[0], &grandchild, sizeof grandchild) != sizeof grandchild) break;
      members.push_back(grandchild);
    }
    close(told[0]);
    descriptor = static_cast<int>(syscall(SYS_pidfd_open, child, 0U));
    return members.size() == kGrandchildren + 1 && descriptor >= 0;
  }

  // The members left stopped (those found before the memory ran out go,
  // the others may run on as the family of a process that left); every
  // member is ended and reaped here.
  int LeftStopped() {
    int stopped = 0;
    for (const pid_t member : members) {
      char state = 0;
      long parent = 0;
      if (Quorvane::platform::ReadProcessStat(member, 1, &state, &parent) && (state == 'T' || state == 't')) {
        // Given time to take the kill that may be on its way.
        const bool ended = qvtest::WaitUntil([&] { return waitpid(member, nullptr, WNOHANG) == member; }, 2s);
        if (!ended) ++stopped;
      }
      kill(member, SIGKILL);
      waitpid(member, nullptr, 0);
    }
    if (descriptor >= 0) close(descriptor);
    return stopped;
  }
};

// Each request of the search refused in turn, until a search makes fewer
// requests than the one refused.
TEST(FamilyEnd, MemoryRunningOutMidwayLeavesNoProcessStopped) {
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "the allocation functions are the sanitizer's here";
  const int status = qvtest::RunInChild([] {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
    for (int refused = 1; refused < 200; ++refused) {
      Family family;
      if (!family.Make()) return 11;
      gRefuseIn.store(refused);
      Quorvane::platform::EndChildAndDescendants(family.descriptor, family.child, 2000);
      const bool reached = gRefuseIn.exchange(0) == 0;
      if (family.LeftStopped() != 0) {
        ADD_FAILURE() << "with request " << refused << " refused, processes of the family were left stopped";
        return 12;
      }
      if (!reached) return 0;
    }
    return 13;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child whose child dies with it (PR_SET_PDEATHSIG) and has a child of its
// own, which runs a second thread: the close's end takes all three, and each
// can be reaped at once (a thread of a held process left uncollected would keep
// that process from ever being reaped). This process reaps what is handed
// to it.
TEST(FamilyEnd, AMemberThatDiesWithItsParentTakesNoneOfItsChildrenOut) {
  const int status = qvtest::RunInChild([] {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
    int told[2];
    if (pipe(told) != 0) return 11;
    const pid_t child = fork();
    if (child < 0) return 12;
    if (child == 0) {
      const pid_t parent = getpid();
      if (fork() == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
        const pid_t grandchild = fork();
        if (grandchild == 0) {
          std::thread([] {
            for (;;) pause();
          }).detach();
          for (;;) pause();
        }
        const pid_t ids[2] = {getpid(), grandchild};
        (void)!write(told[1], ids, sizeof ids);
        for (;;) pause();
      }
      for (;;) pause();
    }
    close(told[1]);
    pid_t ids[2] = {0, 0};
    const bool heard = read(told[0], ids, sizeof ids) == sizeof ids;
    close(told[0]);
    const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, child, 0U));
    const bool ended = heard && descriptor >= 0 && Quorvane::platform::EndChildAndDescendants(descriptor, child, 2000);
    if (descriptor >= 0) close(descriptor);
    int code = heard ? 0 : 13;
    // Reaped here, or (the close may meet one that has come to this process
    // already) gone.
    const auto goneQ = [](pid_t member) {
      return waitpid(member, nullptr, WNOHANG) == member || (errno == ECHILD && kill(member, 0) != 0);
    };
    for (const pid_t member : {child, ids[0], ids[1]}) {
      if (member <= 0) continue;
      if (!qvtest::WaitUntil([&] { return goneQ(member); }, 2s)) {
        ADD_FAILURE() << "process " << member << " of the family outlived its end, or could not be reaped";
        code = 14;
        kill(member, SIGKILL);
        waitpid(member, nullptr, 0);
      }
    }
    if (code == 0 && !ended) code = 15;
    return code;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child that runs its family in a process-id namespace of its own (with a
// user namespace, so no privilege is needed): the namespace's first process
// waits, as it ends, until every other process in the namespace has been
// collected: the close must end it within its bound all the same. Skipped where
// the system makes no such namespace for an unprivileged process, or for a
// process of several threads (a sanitizer's runtime runs one of its own).
constexpr int kNoUserNamespace = 77;
constexpr int kNoProcessIdNamespace = 78;

TEST(FamilyEnd, AFamilyInANamespaceOfItsOwnEndsWithinTheClose) {
  const int status = qvtest::RunInChild([] {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
    int told[2];
    if (pipe(told) != 0) return 11;
    const pid_t child = fork();
    if (child < 0) return 12;
    if (child == 0) {
      close(told[0]);
      // Privileged, the namespace alone; else inside a user namespace.
      if (unshare(CLONE_NEWPID) != 0) {
        if (unshare(CLONE_NEWUSER) != 0) _exit(kNoUserNamespace);
        if (unshare(CLONE_NEWPID) != 0) _exit(kNoProcessIdNamespace);
      }
      const pid_t first = fork();
      if (first == 0) {
        if (fork() == 0) {
          const char word = 1;
          (void)!write(told[1], &word, 1);
          for (;;) pause();
        }
        while (wait(nullptr) >= 0 || errno == EINTR) {
        }
        _exit(0);
      }
      close(told[1]);
      waitpid(first, nullptr, 0);
      _exit(0);
    }
    close(told[1]);
    char word = 0;
    const bool heard = read(told[0], &word, 1) == 1;
    close(told[0]);
    if (!heard) {
      int childStatus = 0;
      waitpid(child, &childStatus, 0);
      const bool refused = WIFEXITED(childStatus) && (WEXITSTATUS(childStatus) == kNoUserNamespace ||
                                                       WEXITSTATUS(childStatus) == kNoProcessIdNamespace);
      return refused ? WEXITSTATUS(childStatus) : 13;
    }
    const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, child, 0U));
    if (descriptor < 0) return 14;
    const bool ended = Quorvane::platform::EndChildAndDescendants(descriptor, child, 2000);
    close(descriptor);
    // This process is the subreaper of all of them: each is reaped here.
    const bool reaped = qvtest::WaitUntil(
        [] {
          while (waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
          }
          return errno == ECHILD;
        },
        5s);
    if (!ended) ADD_FAILURE() << "the family had not ended when the close was done with it";
    if (!reaped) ADD_FAILURE() << "processes of the family outlived its end";
    return ended && reaped ? 0 : 15;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoUserNamespace) {
    GTEST_SKIP() << "the system refuses this process a user namespace (needed, unprivileged, for a process-id one)";
  }
  if (WEXITSTATUS(status) == kNoProcessIdNamespace) GTEST_SKIP() << "no process-id namespace for this process here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
