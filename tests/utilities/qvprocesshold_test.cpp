// Holding a child still while other threads of this process look at it, and
// holding a process whose first thread has ended. The holds are made by this
// process on real children; each is let go, and the child seen running on,
// before it is killed and reaped.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/qvtest.h"
#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvprocessend.h"
#include "utilities/platform/qvprocesshold.h"

namespace {

using namespace std::chrono_literals;
using Quorvane::platform::ProcessHolds;

// The state letter of a thread of the process, 0 when it cannot be read.
char ThreadState(pid_t process, pid_t thread) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", process, thread);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return 0;
  char text[512] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[got] = '\0';
  const char* at = std::strrchr(text, ')');
  return at != nullptr && at[1] == ' ' ? at[2] : 0;
}

bool StoppedQ(char state) { return state == 't' || state == 'T'; }

// A child that waits for signals, with its process descriptor; killed and
// reaped at the end.
struct PausingChild {
  pid_t id = fork();
  int descriptor = -1;

  PausingChild() {
    if (id == 0) {
      for (;;) pause();
    }
    if (id > 0) descriptor = static_cast<int>(syscall(SYS_pidfd_open, id, 0U));
  }
  ~PausingChild() {
    if (id > 0) {
      kill(id, SIGKILL);
      waitpid(id, nullptr, __WALL);
    }
    if (descriptor >= 0) close(descriptor);
  }
};

// Another thread of this process holds the child: the stop it makes is
// reported to this thread's waits too, and must not be taken for the child's
// end (a reaper would forget a child that runs on, and close its descriptor).
TEST(ProcessHold, AChildHeldByAnotherThreadIsNotTakenForEnded) {
  PausingChild child;
  ASSERT_GT(child.id, 0);
  ASSERT_GE(child.descriptor, 0);
  std::promise<bool> held;
  std::promise<void> done;
  std::thread holder([&] {
    ProcessHolds holds;
    held.set_value(holds.hold(child.id, child.descriptor, ProcessHolds::Clock::now() + 2s));
    done.get_future().wait();
  });
  const bool wasHeld = held.get_future().get();
  EXPECT_TRUE(wasHeld);
  EXPECT_TRUE(StoppedQ(ThreadState(child.id, child.id)));

  // The looks that leave the child unreaped first, then the reaps (each of
  // which may take the stop's report).
  const struct {
    const char* look;
    std::function<bool()> endedQ;
  } looks[] = {
      {"LookAtChild", [&] { return Quorvane::platform::LookAtChild(child.id) != Quorvane::platform::ChildLook::running; }},
      {"ProcessEndedUnreapedQ", [&] { return Quorvane::platform::ProcessEndedUnreapedQ(child.id); }},
      {"ReapChildIfEnded by descriptor",
       [&] {
         return Quorvane::platform::ReapChildIfEnded(child.descriptor, child.id) !=
                Quorvane::platform::ChildEndState::running;
       }},
      {"ReapChildIfEnded by id",
       [&] {
         return Quorvane::platform::ReapChildIfEnded(-1, child.id) != Quorvane::platform::ChildEndState::running;
       }},
  };
  for (const auto& look : looks) EXPECT_FALSE(look.endedQ()) << look.look << " took the held child for ended";

  done.set_value();
  holder.join();
  // Let go, it runs on, and is still this process's to reap.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return !StoppedQ(ThreadState(child.id, child.id)); }, 5s));
  EXPECT_EQ(kill(child.id, 0), 0);
}

// A child whose first thread has ended while a second runs on: the second
// is held (the first cannot be traced), and runs on once let go.
TEST(ProcessHold, AProcessWhoseFirstThreadEndedIsHeldInItsOtherThreads) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread([] {
      for (;;) pause();
    }).detach();
    // The thread alone ends, unwinding nothing of the test's frames.
    syscall(SYS_exit, 0);
  }
  const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, child, 0U));
  ASSERT_GE(descriptor, 0);
  // The first thread ended, one other listed.
  pid_t second = 0;
  const bool firstEnded = qvtest::WaitUntil(
      [&] {
        if (ThreadState(child, child) != 'Z') return false;
        for (const std::string& name : qvtest::FolderEntries("/proc/" + std::to_string(child) + "/task")) {
          if (std::stoi(name) != child) second = std::stoi(name);
        }
        return second != 0;
      },
      5s);
  ASSERT_TRUE(firstEnded);
  {
    ProcessHolds holds;
    EXPECT_TRUE(holds.hold(child, descriptor, ProcessHolds::Clock::now() + 2s));
    EXPECT_TRUE(holds.heldQ(child));
    EXPECT_TRUE(StoppedQ(ThreadState(child, second)));
  }
  EXPECT_TRUE(qvtest::WaitUntil([&] { return !StoppedQ(ThreadState(child, second)); }, 5s));
  kill(child, SIGKILL);
  waitpid(child, nullptr, __WALL);
  close(descriptor);
}


// The tracer of the process's thread, -1 when it cannot be read.
long TracerOf(pid_t process) {
  const std::string path = "/proc/" + std::to_string(process) + "/status";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return -1;
  long tracer = -1;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  }
  std::fclose(file);
  return tracer;
}

// A hold given up at once (its deadline past) is let go before the stop it
// asked for has landed: the process must be untraced, and running, while
// the thread that held it lives on.
TEST(ProcessHold, AHoldLetGoBeforeItsStopLandedLeavesNothingTraced) {
  for (int round = 0; round < 20; ++round) {
    PausingChild child;
    ASSERT_GT(child.id, 0);
    ASSERT_GE(child.descriptor, 0);
    {
      ProcessHolds holds;
      EXPECT_TRUE(holds.hold(child.id, child.descriptor, ProcessHolds::Clock::now()));
    }
    const bool free = qvtest::WaitUntil(
        [&] { return TracerOf(child.id) == 0 && !StoppedQ(ThreadState(child.id, child.id)); }, 2s);
    ASSERT_TRUE(free) << "round " << round << ": tracer " << TracerOf(child.id) << ", state "
                      << ThreadState(child.id, child.id);
  }
}

}  // namespace
