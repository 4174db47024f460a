// SharedMemory links on a machine whose /dev/shm cannot be written, where the
// device uses System V segments. Each case runs in a child with a mount and
// an IPC namespace of its own: /dev/shm an empty read-only file system, /tmp
// one of its own (a user's files there are the case's), and every System V
// segment there its own, so that what is left can be counted exactly and
// goes with the namespace whatever happens. The listener and the connector
// are processes of their own, started before any library thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "quorvane.h"
#include "support/qvprivatemounts.h"
#include "support/qvtest.h"
#include "tests/device/qvcallholds.h"
#include "tests/device/qvshmtest.h"

namespace {

using namespace std::chrono_literals;
using qvshmtest::EntriesWith;
using qvshmtest::SyncDir;

constexpr char kSkip[] = "skip: ";

// A file system of the child's own on /tmp; the test's private folder (and
// so its sync folder), when it lies below /tmp, bound back in its place.
bool OwnTmpKeepingTheTestsFolder() {
  const std::string root = qvtest::PrivateRoot();
  const bool below = root.rfind("/tmp/", 0) == 0;
  const int kept = below ? open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  if (below && kept < 0) return false;
  if (mount("qvtest", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) return false;
  if (!below) return true;
  for (size_t slash = root.find('/', 5);; slash = root.find('/', slash + 1)) {
    mkdir(root.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos) break;
  }
  const bool bound = mount(("/proc/self/fd/" + std::to_string(kept)).c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0;
  close(kept);
  return bound;
}

// Runs body in a child of its own namespaces (above); its answer, "" when all
// went well, or kSkip and why the system would not give the namespaces.
std::string WithoutPosixSharedMemory(const std::function<std::string()>& body) {
  return qvshmtest::ChildAnswer([&]() -> std::string {
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
      return kSkip + std::string("no mount and IPC namespace of the test's own: ") + std::strerror(errno);
    }
    if (const std::string why = qvtest::MakeMountsPrivate(); !why.empty()) return kSkip + why;
    if (mount("qvtest", "/dev/shm", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") != 0 ||
        !OwnTmpKeepingTheTestsFolder()) {
      return kSkip + std::string("no file system of the test's own on /dev/shm and /tmp: ") + std::strerror(errno);
    }
    return body();
  });
}

// The System V segments of this IPC namespace.
int Segments() {
  shm_info info{};
  return shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info)) < 0 ? -1 : static_cast<int>(info.used_ids);
}

// One byte from a pipe within the time; 0 when none came.
char Hear(int fd, std::chrono::milliseconds within = 20s) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  if (poll(&ready, 1, static_cast<int>(within.count())) != 1 || read(fd, &byte, 1) != 1) return 0;
  return byte;
}

// A process of the link: what it tells comes through hears (its yield
// function's first call 'w', then 'l' once it has waited long).
struct Side {
  pid_t pid = -1;
  int hears = -1;   // read end, in the case
  int says = -1;    // write end, in the case: "go on" for the side
};

int gTell = -1;
int gLeaveWhen = -1;
std::chrono::steady_clock::time_point gFirstYield;
bool gToldLong = false;

// Tells the case that the side waits, and again once it has waited longer
// than a connector before this change lasted (1 s) and more; gives up at 30 s.
int Waiting(void*, QVYieldParams*) {
  const auto now = std::chrono::steady_clock::now();
  if (gFirstYield == std::chrono::steady_clock::time_point()) {
    gFirstYield = now;
    (void)!write(gTell, "w", 1);
  } else if (!gToldLong && now - gFirstYield > 1500ms) {
    gToldLong = true;
    (void)!write(gTell, "l", 1);
  }
  return now - gFirstYield > 30s ? 1 : 0;
}

// Starts a side that opens the link with these words and activates it, then
// (when it exchanges) reads 41 and answers 42, and waits for the case's word
// before it closes. Tells 'd' once done, 'f' on failure.
Side StartSide(const std::string& words, bool exchanges) {
  int up[2];
  int down[2];
  Side side;
  if (pipe(up) != 0 || pipe(down) != 0) return side;
  side.pid = fork();
  if (side.pid == 0) {
    close(up[0]);
    close(down[1]);
    gTell = up[1];
    gLeaveWhen = down[0];
    RVEnvironment* environment = RVInitialize(nullptr);
    int error = 0;
    QVLink* link = environment == nullptr ? nullptr : RVOpenString(environment, words.c_str(), &error);
    bool ok = link != nullptr && RVSetYieldFunction(link, &Waiting) == 1 && RVActivate(link) == 1;
    if (ok && exchanges) {
      int got = 0;
      ok = RVGetInteger(link, &got) == 1 && got == 41 && RVPutInteger(link, 42) == 1 && RVFlush(link) == 1;
    }
    (void)!write(gTell, ok ? "d" : "f", 1);
    Hear(gLeaveWhen, 60s);
    if (link != nullptr) RVClose(link);
    if (environment != nullptr) RVDeinitialize(environment);
    _exit(ok ? 0 : 1);
  }
  close(up[1]);
  close(down[0]);
  side.hears = up[0];
  side.says = down[1];
  return side;
}

constexpr char kNoProcess[] = "no process";

// Starts a side and kills it (SIGKILL) once it waits for its peer; the
// failures met, kNoProcess alone when none started.
std::string KillWhileItWaits(const std::string& words) {
  Side killed = StartSide(words, false);
  if (killed.pid <= 0) return kNoProcess;
  std::string failures;
  if (Hear(killed.hears) != 'w') failures += "it did not wait; ";
  kill(killed.pid, SIGKILL);
  waitpid(killed.pid, nullptr, 0);
  close(killed.hears);
  close(killed.says);
  return failures;
}

// The link's files that stay in the sync folder, as a failure; "" once none does.
std::string FilesThatStay(const std::string& name) {
  if (qvtest::WaitUntil([&] { return EntriesWith(SyncDir(), name).empty(); })) return "";
  std::string failure = "its files stayed:";
  for (const std::string& entry : EntriesWith(SyncDir(), name)) failure += " " + entry;
  return failure + "; ";
}

// What the next environment on the sync folder leaves of a killed end's
// link, as failures: it removes the segment and the files, a listener can
// then have the name again, and its close leaves no segment either.
std::string SweptByTheNextEnvironment(const std::string& name) {
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return "no environment";
  std::string failures;
  if (!qvtest::WaitUntil([] { return Segments() == 0; })) failures += "the segment stayed; ";
  failures += FilesThatStay(name);
  int error = 0;
  QVLink* again = RVOpenString(environment, ("-linkmode listen -linkprotocol SharedMemory -linkname " + name).c_str(),
                               &error);
  if (again == nullptr) failures += "a new listener was refused: error " + std::to_string(error) + "; ";
  if (again != nullptr) RVClose(again);
  RVDeinitialize(environment);
  if (Segments() != 0) failures += "the new listener's segment stayed; ";
  return failures;
}

// The side's end status once it has gone on and ended; -1 when it did not.
int LetEnd(Side& side) {
  (void)!write(side.says, "g", 1);
  int status = -1;
  if (!qvtest::WaitUntil([&] { return waitpid(side.pid, &status, WNOHANG) == side.pid; }, 20s)) {
    kill(side.pid, SIGKILL);
    waitpid(side.pid, nullptr, 0);
    status = -1;
  }
  close(side.hears);
  close(side.says);
  return status;
}

// Removes whatever segments the namespace still has (it goes with them in
// any case), so that nothing outlives the case even for a moment.
void RemoveAllSegments() {
  shm_info info{};
  const int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  for (int index = 0; index <= highest; ++index) {
    shmid_ds segment{};
    const int id = shmctl(index, SHM_STAT, &segment);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Whichever end comes first waits for the other (a connector beyond the
// second it lasted before), and the link then carries data both ways; a
// user's file named as the link in /tmp is left as it was, and once both
// ends have closed no segment and no file of the link is left.
TEST(SharedMemoryWithoutPosix, TheFirstEndWaitsForTheOtherAndAUsersFileStaysAsItWas) {
  for (const bool connectorFirst : {true, false}) {
    SCOPED_TRACE(connectorFirst ? "the connector first" : "the listener first");
    const std::string name = qvshmtest::UniqueName(connectorFirst ? "qvsysvc" : "qvsysvl");
    const std::string words = " -linkprotocol SharedMemory -linkname " + name;
    const std::string first = std::string("-linkmode ") + (connectorFirst ? "connect" : "listen") + words;
    const std::string second = std::string("-linkmode ") + (connectorFirst ? "listen" : "connect") + words;
    const std::string answer = WithoutPosixSharedMemory([&]() -> std::string {
      const std::string usersFile = "/tmp/" + name;
      std::ofstream(usersFile) << "the user's notes\n";
      Side waiting = StartSide(first, true);
      if (waiting.pid <= 0) return "no first end";
      std::string failures;
      if (Hear(waiting.hears) != 'w') failures += "the first end did not wait; ";
      if (failures.empty() && Hear(waiting.hears) != 'l') failures += "the first end stopped waiting; ";
      const bool exchange = failures.empty();
      if (!exchange) LetEnd(waiting);
      // Opened and closed even without its peer: its close must leave the
      // user's file too.
      RVEnvironment* environment = RVInitialize(nullptr);
      int error = 0;
      QVLink* link = environment == nullptr ? nullptr : RVOpenString(environment, second.c_str(), &error);
      if (link == nullptr) failures += "the second end's open failed: error " + std::to_string(error) + "; ";
      if (exchange) {
        int got = 0;
        if (link == nullptr || RVActivate(link) != 1 || RVPutInteger(link, 41) != 1 || RVFlush(link) != 1 ||
            RVGetInteger(link, &got) != 1 || got != 42) {
          failures += "the link did not carry 41 and 42; ";
        }
        if (Hear(waiting.hears) != 'd') failures += "the first end did not finish; ";
        const int status = LetEnd(waiting);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failures += "first end status " + std::to_string(status) + "; ";
      }
      if (link != nullptr) RVClose(link);
      if (environment != nullptr) RVDeinitialize(environment);
      if (ReadAll(usersFile) != "the user's notes\n") failures += "the user's file was changed or removed; ";
      if (Segments() != 0) failures += std::to_string(Segments()) + " segments left; ";
      if (!EntriesWith(SyncDir(), name).empty()) failures += "files of the link left in the sync folder; ";
      RemoveAllSegments();
      return failures;
    });
    if (answer.rfind(kSkip, 0) == 0) GTEST_SKIP() << answer.substr(sizeof kSkip - 1);
    EXPECT_EQ(answer, "");
  }
}

// An end killed while it waits for its peer (a listener, or a connector that
// came first and made the segment) leaves its segment; the next environment
// on the sync folder removes it and the link's files, and a listener can
// have the name again.
TEST(SharedMemoryWithoutPosix, WhatAKilledEndLeavesIsSweptByTheNextEnvironment) {
  for (const char* mode : {"listen", "connect"}) {
    SCOPED_TRACE(mode);
    const std::string name = qvshmtest::UniqueName(std::string("qvsysvkill") + mode);
    const std::string answer = WithoutPosixSharedMemory([&]() -> std::string {
      std::string failures =
          KillWhileItWaits(std::string("-linkmode ") + mode + " -linkprotocol SharedMemory -linkname " + name);
      if (failures == kNoProcess) return failures;
      if (Segments() != 1) failures += "not one segment before the sweep but " + std::to_string(Segments()) + "; ";
      failures += SweptByTheNextEnvironment(name);
      RemoveAllSegments();
      return failures;
    });
    if (answer.rfind(kSkip, 0) == 0) GTEST_SKIP() << answer.substr(sizeof kSkip - 1);
    EXPECT_EQ(answer, "");
  }
}

// An end killed while it makes its segment, after the segment is there and
// before it is attached (the step before the end has recorded it), leaves
// nothing that the next environment on the sync folder does not remove; a
// sweep meanwhile leaves the segment its maker is still at.
TEST(SharedMemoryWithoutPosix, AnEndKilledBetweenMakingItsSegmentAndAttachingItLeavesNothingBehind) {
  for (const char* mode : {"listen", "connect"}) {
    SCOPED_TRACE(mode);
    const std::string name = qvshmtest::UniqueName(std::string("qvsysvmade") + mode);
    const std::string words = std::string("-linkmode ") + mode + " -linkprotocol SharedMemory -linkname " + name;
    const std::string answer = WithoutPosixSharedMemory([&]() -> std::string {
      qvtest::HeldHost host({qvtest::HeldCall::attach}, [&](int socket) {
        if (Hear(socket) == 0) return 2;
        RVEnvironment* environment = RVInitialize(nullptr);
        if (environment == nullptr) return 3;
        int error = 0;
        RVOpenString(environment, words.c_str(), &error);  // held at its first attach, and killed there
        return 4;
      });
      if (host.refusedQ()) return kSkip + std::string("the kernel refuses to hand system calls to a supervisor");
      if (host.calls() == nullptr) return "the host sent no listener";
      host.calls()->Hold(qvtest::HeldCall::attach);
      if (write(host.socket(), "g", 1) != 1) return "the host cannot be told";
      if (!host.calls()->Await(qvtest::HeldCall::attach, host.pid())) return "the end never attached a segment";
      std::string failures;
      if (Segments() != 1) failures += "not one segment at the attach but " + std::to_string(Segments()) + "; ";
      RVDeinitialize(RVInitialize(nullptr));
      if (Segments() != 1) failures += "a sweep removed the segment its maker was still at; ";
      kill(host.pid(), SIGKILL);
      host.Reap();
      failures += SweptByTheNextEnvironment(name);
      RemoveAllSegments();
      return failures;
    });
    if (answer.rfind(kSkip, 0) == 0) GTEST_SKIP() << answer.substr(sizeof kSkip - 1);
    EXPECT_EQ(answer, "");
  }
}

// Runs body as the first process of a process-id and an IPC namespace of
// its own, as a machine's boot starts its first process: the ids of
// processes and of System V segments start again, the sync folder stays.
std::string Boot(const std::function<std::string()>& body) {
  return qvshmtest::ChildAnswer([&]() -> std::string {
    if (unshare(CLONE_NEWPID | CLONE_NEWIPC) != 0) {
      return kSkip + std::string("no process-id and IPC namespace of the test's own: ") + std::strerror(errno);
    }
    return qvshmtest::ChildAnswer(body);
  });
}

// The one segment of this IPC namespace: its id and its maker's; -1 without one.
std::pair<int, pid_t> TheSegment() {
  shm_info info{};
  const int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  for (int index = 0; index <= highest; ++index) {
    shmid_ds segment{};
    const int id = shmctl(index, SHM_STAT, &segment);
    if (id >= 0) return {id, segment.shm_cpid};
  }
  return {-1, 0};
}

// A listener killed before a reboot leaves its files in the sync folder;
// after the reboot another program, in a process of the same id as that
// listener's, makes a segment of no key that has the id the listener's
// had, and ends. The first environment after the reboot removes the
// listener's files and leaves that program's segment alone.
TEST(SharedMemoryWithoutPosix, FilesLeftFromBeforeARebootNeverRemoveAnotherProgramsSegment) {
  const std::string name = qvshmtest::UniqueName("qvsysvboot");
  const std::string answer = WithoutPosixSharedMemory([&]() -> std::string {
    // The first boot: the listener is its second process.
    const std::string before = Boot([&]() -> std::string {
      const std::string failures = KillWhileItWaits("-linkmode listen -linkprotocol SharedMemory -linkname " + name);
      const auto [id, maker] = TheSegment();
      if (!failures.empty() || id < 0) return "the listener left no segment: " + failures;
      return std::to_string(id) + " " + std::to_string(maker);
    });
    int id = -1;
    int maker = 0;
    if (before.rfind(kSkip, 0) == 0) return before;
    if (std::sscanf(before.c_str(), "%d %d", &id, &maker) != 2) return "before the reboot: " + before;
    if (EntriesWith(SyncDir(), name).empty()) return "the killed listener left no files";
    // The second boot: the other program is its second process too.
    return Boot([&]() -> std::string {
      const pid_t other = fork();
      if (other == 0) {
        for (int made = 0; made < 1000; ++made) {
          const int segment = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
          if (segment == id) _exit(0);
          if (segment < 0 || segment > id) _exit(1);
          shmctl(segment, IPC_RMID, nullptr);
        }
        _exit(1);
      }
      int status = -1;
      if (other != maker || waitpid(other, &status, 0) != other || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        RemoveAllSegments();
        return kSkip + std::string("the other program could not have the listener's process id and segment id");
      }
      std::string failures;
      RVDeinitialize(RVInitialize(nullptr));
      shmid_ds kept{};
      if (shmctl(id, IPC_STAT, &kept) != 0) failures += "the other program's segment was removed; ";
      failures += FilesThatStay(name);
      RemoveAllSegments();
      return failures;
    });
  });
  if (answer.rfind(kSkip, 0) == 0) GTEST_SKIP() << answer.substr(sizeof kSkip - 1);
  EXPECT_EQ(answer, "");
}

// A process of user nobody that starts an environment (and so its first
// sweep) and ends it; its exit status, 125 when it could not become nobody.
int EnvironmentOfAnotherUser() {
  constexpr uid_t kNobody = 65534;
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
    RVEnvironment* environment = RVInitialize(nullptr);
    if (environment == nullptr) _exit(1);
    RVDeinitialize(environment);
    _exit(0);
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The sync folder shared by users (mode 0777): a killed listener's segment,
// found first by another user's environment, which may not remove it, stays
// listed, so that the next environment of its own user still removes it and
// the link's files.
TEST(SharedMemoryWithoutPosix, AKilledEndsSegmentAnotherUserMayNotRemoveIsSweptByItsOwnUser) {
  const std::string name = qvshmtest::UniqueName("qvsysvuser");
  const std::string answer = WithoutPosixSharedMemory([&]() -> std::string {
    std::string failures = KillWhileItWaits("-linkmode listen -linkprotocol SharedMemory -linkname " + name);
    if (failures == kNoProcess) return failures;
    // The test's own folder (made 0700), which holds the sync folder.
    chmod(qvtest::PrivateRoot().c_str(), 0755);
    if (const std::string why = qvshmtest::PassableByAnotherUser(SyncDir()); !why.empty()) {
      RemoveAllSegments();
      return kSkip + why;
    }
    if (Segments() != 1) failures += "not one segment before the sweeps but " + std::to_string(Segments()) + "; ";
    const int other = EnvironmentOfAnotherUser();
    if (other == 125) {
      RemoveAllSegments();
      return kSkip + std::string("the test cannot run a process as another user");
    }
    if (other != 0) failures += "another user's environment ended with " + std::to_string(other) + "; ";
    RVEnvironment* environment = RVInitialize(nullptr);
    if (environment == nullptr) return failures + "no environment";
    if (!qvtest::WaitUntil([] { return Segments() == 0; })) failures += "the segment stayed; ";
    failures += FilesThatStay(name);
    RVDeinitialize(environment);
    RemoveAllSegments();
    return failures;
  });
  if (answer.rfind(kSkip, 0) == 0) GTEST_SKIP() << answer.substr(sizeof kSkip - 1);
  EXPECT_EQ(answer, "");
}

}  // namespace
