// SharedMemory opens that the system refuses, and what they say. Where
// /dev/shm has little or no room (a container's small /dev/shm filled by
// other programs) or the sync folder's file system is full, each case runs
// in a child with a mount namespace of its own and small file systems of its
// own there. The ends of a link are processes of their own, started before
// any library thread. A segment that cannot have its pages fails the open
// with "out of memory"; no process ends by a signal, and nothing of the link
// is left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quorvane.h"
#include "support/qvprivatemounts.h"
#include "support/qvprivatenetwork.h"
#include "support/qvtest.h"
#include "tests/device/qvshmtest.h"

namespace {

using namespace std::chrono_literals;

constexpr char kSkip[] = "skip: ";
constexpr char kDone[] = "done: ";  // the child's answer starts so once its body ran
constexpr char kFiller[] = "others";

// Fills the folder's file system with a file of others until it has no room.
bool FillUp(const std::string& folder) {
  const int fd = open((folder + "/" + kFiller).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'x');
  ssize_t wrote;
  while ((wrote = write(fd, block.data(), block.size())) > 0) {
  }
  const bool full = wrote < 0 && errno == ENOSPC;
  close(fd);
  return full;
}

// Runs body in a child whose /dev/shm is a file system of its own of the
// given size (filled up first when asked); its answer, kDone and the body's
// failures, or kSkip and why the system would not give the child its mounts.
std::string WithOwnDevShm(const char* size, bool filled, const std::function<std::string()>& body) {
  return qvshmtest::ChildAnswer([&]() -> std::string {
    if (!qvtest::EnterNamespaces(CLONE_NEWNS, "mount namespace")) {
      return kSkip + std::string("no mount namespace of the test's own: ") + qvtest::PrivateNetworkRefusal();
    }
    if (const std::string why = qvtest::MakeMountsPrivate(); !why.empty()) return kSkip + why;
    if (mount("qvtest", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, (std::string("size=") + size).c_str()) != 0) {
      return kSkip + std::string("no file system of the test's own on /dev/shm: ") + std::strerror(errno);
    }
    if (filled && !FillUp("/dev/shm")) return std::string("/dev/shm could not be filled: ") + std::strerror(errno);
    return kDone + body();
  });
}

std::chrono::steady_clock::time_point gGiveUp;

int UntilGiveUp(void*, QVYieldParams*) { return std::chrono::steady_clock::now() > gGiveUp ? 1 : 0; }

constexpr int kRounds = 4;
constexpr size_t kBytes = 150000;  // more than a queue's ring: each round goes round it
constexpr int kExchangeFailed = 100;

// One end of the link in a process of its own: opens with the words and,
// once open, exchanges rounds of bytes (the connector sends, the listener
// echoes). Its exit status: the open's error code when the open failed, 0
// when every round came back whole, kExchangeFailed otherwise.
pid_t StartEnd(const std::string& words, bool connector) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  gGiveUp = std::chrono::steady_clock::now() + 30s;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) _exit(kExchangeFailed);
  int error = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  if (link == nullptr) {
    RVDeinitialize(environment);
    _exit(error);
  }
  bool ok = RVSetYieldFunction(link, &UntilGiveUp) == 1 && RVActivate(link) == 1;
  const std::vector<unsigned char> sent(kBytes, 0x5a);
  for (int round = 0; ok && round < kRounds; ++round) {
    if (connector && (RVPutByteString(link, sent.data(), static_cast<long>(sent.size())) != 1 || RVFlush(link) != 1)) {
      ok = false;
      break;
    }
    const unsigned char* got = nullptr;
    int length = 0;
    ok = RVGetByteString(link, &got, &length, 0) == 1;
    ok = ok && static_cast<size_t>(length) == kBytes && std::memcmp(got, sent.data(), kBytes) == 0;
    if (got != nullptr) RVReleaseByteString(link, got);
    if (ok && !connector) ok = RVPutByteString(link, sent.data(), static_cast<long>(sent.size())) == 1 && RVFlush(link) == 1;
  }
  RVClose(link);
  RVDeinitialize(environment);
  _exit(ok ? 0 : kExchangeFailed);
}

// The end's status, said as a failure unless it is the one expected.
std::string Ended(const char* who, pid_t pid, int expected) {
  if (pid <= 0) return std::string(who) + " did not start; ";
  int status = 0;
  if (!qvtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 90s)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::string(who) + " did not end; ";
  }
  if (WIFSIGNALED(status)) return std::string(who) + " ended by signal " + std::to_string(WTERMSIG(status)) + "; ";
  if (WEXITSTATUS(status) != expected) {
    return std::string(who) + " ended with " + std::to_string(WEXITSTATUS(status)) + ", not " +
           std::to_string(expected) + "; ";
  }
  return "";
}

// What of the link is still in /dev/shm or the sync folder, as a failure.
std::string LeftOf(const std::string& name) {
  std::string left;
  for (const std::string& entry : qvtest::FolderEntries("/dev/shm")) {
    if (entry != kFiller) left += " /dev/shm/" + entry;
  }
  for (const std::string& entry : qvshmtest::EntriesWith(qvshmtest::SyncDir(), name)) left += " " + entry;
  return left.empty() ? "" : "left:" + left + "; ";
}

struct Room {
  const char* label;
  const char* size;    // of the file system over /dev/shm
  bool filled;         // by others, before the link
  bool connectorFirst;
  bool fits;           // a segment has all its pages there
};

constexpr Room kRooms[] = {
    {"a full /dev/shm, the listener first", "64k", true, false, false},
    {"a full /dev/shm, the connector first", "64k", true, true, false},
    {"a /dev/shm with room for a segment's first pages only", "64k", false, false, false},
    {"a /dev/shm with room for the link", "2m", false, false, true},
};

// A segment without room for all its pages fails its maker's open with
// "out of memory" at once, and leaves nothing; with room, the link carries
// data both ways round its rings. No end ever ends by a signal (before, the
// first touch of a page the file system could not give did).
TEST(SharedMemoryWithLittleRoom, ASegmentWithoutRoomForItsPagesFailsTheOpenAndNoEndEndsByASignal) {
  for (const Room& room : kRooms) {
    SCOPED_TRACE(room.label);
    const std::string name = qvshmtest::UniqueName(room.connectorFirst ? "qvroomc" : "qvrooml");
    const std::string words = " -linkprotocol SharedMemory -linkname " + name;
    const std::string answer = WithOwnDevShm(room.size, room.filled, [&]() -> std::string {
      // Without room each end fails to make a segment of its own.
      const int expected = room.fits ? 0 : RV_ERR_OUT_OF_MEMORY;
      const bool connectorFirst = room.connectorFirst;
      const pid_t first = StartEnd(std::string("-linkmode ") + (connectorFirst ? "connect" : "listen") + words,
                                   connectorFirst);
      const pid_t second = StartEnd(std::string("-linkmode ") + (connectorFirst ? "listen" : "connect") + words,
                                    !connectorFirst);
      return Ended("the first end", first, expected) + Ended("the second end", second, expected) + LeftOf(name);
    });
    if (answer.rfind(kSkip, 0) == 0) GTEST_SKIP() << answer.substr(sizeof kSkip - 1);
    EXPECT_EQ(answer, kDone);
  }
}

// One end that opens the link in a process of its own and ends at once;
// its exit status: the open's error code, 0 when it opened, kExchangeFailed
// without an environment. As user nobody when asked (125 when it cannot be).
int OpenOnce(const std::string& words, bool asNobody) {
  constexpr uid_t kNobody = 65534;
  const pid_t pid = fork();
  if (pid == 0) {
    if (asNobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(125);
    RVEnvironment* environment = RVInitialize(nullptr);
    if (environment == nullptr) _exit(kExchangeFailed);
    int error = 0;
    QVLink* link = RVOpenString(environment, words.c_str(), &error);
    if (link != nullptr) RVClose(link);
    RVDeinitialize(environment);
    _exit(link != nullptr ? 0 : error);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program, run on a full /dev/shm as a SharedMemory listener, ends with
// status 1 and says why, naming /dev/shm (before, it ended by a bus error).
TEST(SharedMemoryWithLittleRoom, TheProgramOnAFullDevShmSaysItHasNoRoom) {
  const std::string name = qvshmtest::UniqueName("qvroomprogram");
  const std::string answer = WithOwnDevShm("64k", true, [&]() -> std::string {
    int says[2];
    if (pipe2(says, O_CLOEXEC) != 0) return "no pipe";
    const pid_t program = fork();
    if (program == 0) {
      const int null = open("/dev/null", O_RDWR);
      if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(says[1], 2) < 0) _exit(126);
      const char* argv[] = {QV_BINARY_DIR "/application/quorvane-algorithm3", "-linkmode", "listen", "-linkprotocol",
                            "SharedMemory", "-linkname", name.c_str(), nullptr};
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    close(says[1]);
    std::string said;
    char buffer[256];
    pollfd ready{says[0], POLLIN, 0};
    ssize_t n;
    while (poll(&ready, 1, 60000) == 1 && (n = read(says[0], buffer, sizeof buffer)) > 0) {
      said.append(buffer, static_cast<size_t>(n));
    }
    close(says[0]);
    std::string failures = Ended("the program", program, 1);
    if (said.find("KOVR process out of memory.") == std::string::npos || said.find("/dev/shm") == std::string::npos) {
      failures += "it said \"" + said + "\"; ";
    }
    return failures + LeftOf(name);
  });
  if (answer.rfind(kSkip, 0) == 0) GTEST_SKIP() << answer.substr(sizeof kSkip - 1);
  EXPECT_EQ(answer, kDone);
}

// The sync folder on a file system of its own with no room left: the
// environment starts (its files take no room), and an open, which must
// write the link's record there, fails with "Unable to create KOVR
// synchronization object." and leaves nothing, where it said "Unknown".
TEST(SharedMemoryOpensRefused, AFullSyncFolderFailsTheOpenSayingItCannotMakeTheLinksFiles) {
  for (const char* mode : {"listen", "connect"}) {
    SCOPED_TRACE(mode);
    const std::string name = qvshmtest::UniqueName(std::string("qvsyncfull") + mode);
    const std::string answer = WithOwnDevShm("2m", false, [&]() -> std::string {
      const std::string sync = qvshmtest::SyncDir();
      mkdir(sync.c_str(), 0777);
      if (mount("qvtest", sync.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0777") != 0) {
        return std::string("no file system of the test's own on the sync folder: ") + std::strerror(errno);
      }
      std::string failures;
      if (!FillUp(sync)) failures += "the sync folder could not be filled; ";
      const int status = OpenOnce("-linkmode " + std::string(mode) + " -linkprotocol SharedMemory -linkname " + name, false);
      if (status != RV_ERR_SYNC_OBJECT) failures += "the open ended with " + std::to_string(status) + "; ";
      return failures + LeftOf(name);
    });
    if (answer.rfind(kSkip, 0) == 0) GTEST_SKIP() << answer.substr(sizeof kSkip - 1);
    EXPECT_EQ(answer, kDone);
  }
}

// A connector of another user, whom the listener's segment does not let in,
// is told the link name is taken (as a listener refused so is), not that it
// is malformed.
TEST(SharedMemoryOpensRefused, AConnectorOfAnotherUserIsToldTheNameIsTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "the test cannot run a process as another user without being root";
  // The test's own folder (made 0700), which holds the sync folder (made
  // for every user by the listener's environment).
  chmod(qvtest::PrivateRoot().c_str(), 0755);
  if (const std::string why = qvshmtest::PassableByAnotherUser(qvtest::PrivateRoot()); !why.empty()) GTEST_SKIP() << why;
  const std::string name = qvshmtest::UniqueName("qvotheruser");
  int up[2];
  int down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  const pid_t listener = fork();
  if (listener == 0) {
    close(up[0]);
    close(down[1]);
    RVEnvironment* environment = RVInitialize(nullptr);
    int error = 0;
    const std::string words = "-linkmode listen -linkprotocol SharedMemory -linkname " + name;
    QVLink* link = environment == nullptr ? nullptr : RVOpenString(environment, words.c_str(), &error);
    (void)!write(up[1], link != nullptr ? "o" : "f", 1);
    char go = 0;
    (void)!read(down[0], &go, 1);
    if (link != nullptr) RVClose(link);
    if (environment != nullptr) RVDeinitialize(environment);
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  pollfd ready{up[0], POLLIN, 0};
  char opened = 0;
  const bool heard = poll(&ready, 1, 20000) == 1 && read(up[0], &opened, 1) == 1;
  const int status =
      heard && opened == 'o' ? OpenOnce("-linkmode connect -linkprotocol SharedMemory -linkname " + name, true) : -1;
  (void)!write(down[1], "g", 1);
  close(up[0]);
  close(down[1]);
  waitpid(listener, nullptr, 0);
  ASSERT_TRUE(heard && opened == 'o') << "the listener did not open";
  if (status == 125) GTEST_SKIP() << "the test cannot run a process as another user";
  EXPECT_EQ(status, RV_ERR_NAME_IN_USE);
}

}  // namespace
