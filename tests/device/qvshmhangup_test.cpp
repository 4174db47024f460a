// A hang-up reaching a host that makes and destroys SharedMemory links. The
// library's handler may run on any thread, while another makes or destroys
// a link: it removes the links' segments from the system and must not crash
// the host. Each host is a child process of its own.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvdescriptorpassing.h"
#include "support/qvtest.h"
#include "tests/device/qvcallholds.h"
#include "tests/utilities/qvtestprocesses.h"
#include "utilities/platform/qvsharedmemoryname.h"
#include "utilities/qvsignalsblocked.h"
#include "utilities/qvsyncobject.h"

namespace {

using namespace std::chrono_literals;

std::string ShmPath(const std::string& name) {
  return "/dev/shm" + Quorvane::ToStdString(Quorvane::platform::PosixSharedMemoryName(
                          Quorvane::makeIPCName(Quorvane::ToQVString(name))));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A host that opens and closes links in a loop on one thread, the hang-up
// landing wherever it does (the handler may even run while the thread makes
// or destroys a link): it ends by the hang-up, never by a fault.
TEST(SharedMemoryHangUp, AHostOpeningAndClosingLinksEndsByTheHangUpNeverByAFault) {
  constexpr int kHosts = 24;
  const std::string prefix = "hup" + std::to_string(getpid()) + "h";
  for (int host = 0; host < kHosts; ++host) {
    SCOPED_TRACE("host " + std::to_string(host));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      RVEnvironment* environment = RVInitialize(nullptr);
      if (environment == nullptr) _exit(10);
      for (long round = 0;; ++round) {
        const std::string open = "-linkmode listen -linkprotocol SharedMemory -linkname " + prefix +
                                 std::to_string(host) + "x" + std::to_string(round % 4);
        int error = 0;
        QVLink* link = RVOpenString(environment, open.c_str(), &error);
        if (link == nullptr) _exit(11);
        if (round == 8) (void)!write(ready[1], "r", 1);
        RVClose(link);
      }
    }
    close(ready[1]);
    char byte = 0;
    const bool looping = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    kill(child, SIGHUP);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(looping) << "the host did not get going: status " << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
  }
  // What a host killed midway leaves, the next environment on the folder
  // takes away.
  RVDeinitialize(RVInitialize(nullptr));
  for (const std::string& entry : qvtest::FolderEntries(qvtest::PrivateRoot() + "/org.quorvane.sync")) {
    EXPECT_EQ(entry.find(prefix), std::string::npos) << entry << " stayed";
  }
  // Nor any of their segments, in the system.
  for (int host = 0; host < kHosts; ++host) {
    for (int i = 0; i < 4; ++i) {
      const std::string name = prefix + std::to_string(host) + "x" + std::to_string(i);
      EXPECT_FALSE(Exists(ShmPath(name))) << ShmPath(name) << " stayed";
      if (Exists(ShmPath(name))) unlink(ShmPath(name).c_str());
    }
  }
}

struct Device {
  const char* name;
  const char* words;  // the listen's words but its name
  bool named;         // its listens take a name of this test's (SharedMemory's); else any port
};

void PrintTo(const Device& d, std::ostream* os) { *os << d.name; }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What the library leaves of its links in the sync folder when a hang-up
// ends its host: records (the environment's, each segment's, and the hidden
// copy of one it was writing), the FIFOs of its conditions and the lock
// files of its locks.
bool LeftByAHangUp(const std::string& folder, const std::string& entry) {
  struct stat about {};
  if (lstat((folder + "/" + entry).c_str(), &about) != 0) return true;  // gone meanwhile
  if (S_ISFIFO(about.st_mode)) return true;
  const bool record =
      EndsWith(entry, ".rec") || (entry.rfind(".new-", 0) == 0 && entry.find(".rec.") != std::string::npos);
  return S_ISREG(about.st_mode) && (record || EndsWith(entry, "lck"));
}

class HangUpAtItsDefault : public ::testing::TestWithParam<Device> {};

// A host on the public calls, SIGHUP at its default, in a sync folder of its
// own, two threads opening and closing listeners: the hang-up ends it, the
// library removes its segments from the system, and what stays in the sync
// folder is only what the README names, all of which the next environment
// started on that folder, in another process, removes.
TEST_P(HangUpAtItsDefault, LeavesOnlySyncFilesTheNextEnvironmentOnTheFolderRemoves) {
  const Device d = GetParam();
  constexpr int kThreads = 2;
  std::string folder = qvtest::PrivateRoot() + "/hupfilesXXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string sync = folder + "/org.quorvane.sync";
  const std::string prefix = "hupfiles" + std::to_string(getpid()) + d.name;
  auto nameOf = [&](int thread, long round) {
    return prefix + std::to_string(thread) + "x" + std::to_string(round % 4);
  };

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(ready[0]);
    setenv("QUORVANE_TMPDIR", folder.c_str(), 1);
    RVEnvironment* environment = RVInitialize(nullptr);
    if (environment == nullptr) _exit(10);
    std::atomic<long> opened{0};
    auto loop = [&](int thread) {
      for (long round = 0;; ++round) {
        const std::string open = std::string(d.words) + " -linkname " + (d.named ? nameOf(thread, round) : "0");
        int error = 0;
        QVLink* link = RVOpenString(environment, open.c_str(), &error);
        if (link == nullptr) _exit(11);
        if (opened.fetch_add(1) == 16) (void)!write(ready[1], "r", 1);
        RVClose(link);
      }
    };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) threads.emplace_back(loop, thread);
    for (std::thread& thread : threads) thread.join();
    _exit(12);
  }
  close(ready[1]);
  char byte = 0;
  const bool looping = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  kill(host, SIGHUP);
  int status = 0;
  waitpid(host, &status, 0);
  ASSERT_TRUE(looping) << "the host did not get going: status " << status;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;

  for (int thread = 0; thread < kThreads && d.named; ++thread) {
    for (long round = 0; round < 4; ++round) {
      EXPECT_FALSE(Exists(ShmPath(nameOf(thread, round)))) << ShmPath(nameOf(thread, round)) << " stayed";
    }
  }
  const std::vector<std::string> left = qvtest::FolderEntries(sync);
  for (const std::string& entry : left) EXPECT_TRUE(LeftByAHangUp(sync, entry)) << entry << " stayed";
  if (!d.named) {
    EXPECT_EQ(left, std::vector<std::string>{}) << "a TCPIP host has no sync files";
  }

  const pid_t next = fork();
  ASSERT_GE(next, 0);
  if (next == 0) {
    setenv("QUORVANE_TMPDIR", folder.c_str(), 1);
    RVEnvironment* environment = RVInitialize(nullptr);
    if (environment == nullptr) _exit(10);
    RVDeinitialize(environment);
    _exit(0);
  }
  ASSERT_EQ(waitpid(next, &status, 0), next);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next environment: status " << status;
  EXPECT_EQ(qvtest::FolderEntries(sync), std::vector<std::string>{}) << "the next environment left them";

  for (int thread = 0; thread < kThreads && d.named; ++thread) {
    for (long round = 0; round < 4; ++round) unlink(ShmPath(nameOf(thread, round)).c_str());
  }
  qvtest::RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(EachDevice, HangUpAtItsDefault,
                         ::testing::Values(Device{"SharedMemory", "-linkmode listen -linkprotocol SharedMemory", true},
                                           Device{"DefaultDevice", "-linkmode listen", true},
                                           Device{"TCPIP", "-linkmode listen -linkprotocol TCPIP -linkhost 127.0.0.1",
                                                  false}),
                         [](const ::testing::TestParamInfo<Device>& param) { return std::string(param.param.name); });

// The hosts below are held at an exact system call (tests/device/qvcallholds.h)
// while the hang-up comes; this process supervises their calls.
using qvtest::HeldHost;

bool Tell(int socket) { return write(socket, "g", 1) == 1; }

bool Hear(int socket, std::chrono::milliseconds deadline = 20s) {
  pollfd ready{socket, POLLIN, 0};
  char byte = 0;
  return poll(&ready, 1, static_cast<int>(deadline.count())) == 1 && read(socket, &byte, 1) == 1;
}

QVLink* Listen(RVEnvironment* environment, const std::string& name) {
  const std::string open = "-linkmode listen -linkprotocol SharedMemory -linkname " + name;
  int error = 0;
  return RVOpenString(environment, open.c_str(), &error);
}

// The hang-up comes while the host's link makes its segment, between the
// segment's creation and its sizing: the host ends by it, and neither the
// segment nor any sync file of the link outlives it (the next environment on
// the folder removes what is recorded).
TEST(SharedMemoryHangUp, AHangUpWhileALinkMakesItsSegmentLeavesNothing) {
  const std::string name = "hupmake" + std::to_string(getpid());
  HeldHost host({qvtest::HeldCall::truncate}, [&](int socket) {
    if (!Hear(socket)) return 2;
    RVEnvironment* environment = RVInitialize(nullptr);
    if (environment == nullptr || !Tell(socket) || !Hear(socket)) return 3;
    if (Listen(environment, name) == nullptr) return 4;
    // The hang-up may have gone to another thread, whose handler ends the
    // process once it is through: an exit here would come first.
    Hear(socket);
    return 5;
  });
  if (host.refusedQ()) GTEST_SKIP() << "the kernel refuses to hand system calls to a supervisor";
  ASSERT_NE(host.calls(), nullptr) << "the host sent no listener";
  ASSERT_TRUE(Tell(host.socket()) && Hear(host.socket())) << "the host did not start its environment";
  host.calls()->Hold(qvtest::HeldCall::truncate);
  ASSERT_TRUE(Tell(host.socket()));
  const std::optional<qvtest::Held> sizing = host.calls()->Await(qvtest::HeldCall::truncate, host.pid());
  ASSERT_TRUE(sizing) << "the link never sized a segment";
  ASSERT_TRUE(Exists(ShmPath(name))) << "held elsewhere than at its segment's sizing";
  ASSERT_EQ(kill(host.pid(), SIGHUP), 0);
  host.calls()->Let(*sizing);
  const int status = host.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;

  RVDeinitialize(RVInitialize(nullptr));
  EXPECT_FALSE(Exists(ShmPath(name))) << ShmPath(name) << " stayed";
  for (const std::string& entry : qvtest::FolderEntries(qvtest::PrivateRoot() + "/org.quorvane.sync")) {
    EXPECT_EQ(entry.find(name), std::string::npos) << entry << " stayed";
  }
  if (Exists(ShmPath(name))) unlink(ShmPath(name).c_str());
}

// A fork while the hang-up's handler, on another thread, is removing a
// link's segment (held there by this process): the child, forked from a
// thread that takes no hang-up, does what inChild says with the environment
// and its copy of the link, and tells this process when that succeeded.
void ForkWhileTheHandlerRemovesASegment(const std::string& name,
                                        const std::function<bool(RVEnvironment*, QVLink*)>& inChild) {
  HeldHost host({qvtest::HeldCall::unlink}, [&](int socket) {
    RVEnvironment* environment = RVInitialize(nullptr);
    QVLink* link = environment == nullptr ? nullptr : Listen(environment, name);
    if (link == nullptr) return 3;
    // The forking thread takes no hang-up, from its start: the handler runs
    // elsewhere.
    std::optional<std::thread> forker;
    {
      const Quorvane::SignalsBlocked quiet({SIGHUP});
      forker.emplace([&] {
        if (!Hear(socket, 60s)) return;
        if (fork() == 0) _exit(inChild(environment, link) && Tell(socket) ? 0 : 1);
      });
    }
    forker->detach();
    if (!Tell(socket)) return 4;
    pause();
    return 5;
  });
  if (host.refusedQ()) GTEST_SKIP() << "the kernel refuses to hand system calls to a supervisor";
  ASSERT_NE(host.calls(), nullptr) << "the host sent no listener";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_TRUE(Hear(host.socket())) << "the host did not open its link";
  host.calls()->Hold(qvtest::HeldCall::unlink);
  ASSERT_EQ(kill(host.pid(), SIGHUP), 0);
  // The removal of the link's segment; other files go on being removed.
  std::optional<qvtest::Held> removal;
  while ((removal = host.calls()->Await(qvtest::HeldCall::unlink)) &&
         qvtest::TextOf(host.pid(), removal->firstArgument).find(name) == std::string::npos) {
    host.calls()->Let(*removal);
  }
  ASSERT_TRUE(removal) << "the handler removed no segment";
  ASSERT_TRUE(Tell(host.socket()));
  EXPECT_TRUE(Hear(host.socket(), 10s)) << "the child did not do its part";
  host.calls()->Let(*removal);
  const int status = host.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "status " << status;
  // The child, ours now as the host's subreaper, is reaped (killed if it hangs).
  for (const pid_t child : qvtest::ChildrenOf(getpid())) kill(child, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
}

// The child's copy of the link is found released, and the child closes it
// (it would wait for a handler that the child does not have).
TEST(SharedMemoryHangUp, AChildForkedWhileTheHandlerRemovesASegmentClosesItsLink) {
  if (QV_TEST_THREAD_SANITIZER) GTEST_SKIP() << "a child forked from a threaded process uses the library";
  const std::string name = "hupfork" + std::to_string(getpid());
  ForkWhileTheHandlerRemovesASegment(name, [](RVEnvironment*, QVLink* link) {
    RVClose(link);
    return true;
  });
  RVDeinitialize(RVInitialize(nullptr));
  if (Exists(ShmPath(name))) unlink(ShmPath(name).c_str());
}

// The child, whose process no hang-up ends, makes links of its own at once
// (the parent's handler had begun, but it releases nothing of the child's).
TEST(SharedMemoryHangUp, AChildForkedWhileTheHandlerRemovesASegmentMakesLinksOfItsOwn) {
  if (QV_TEST_THREAD_SANITIZER) GTEST_SKIP() << "a child forked from a threaded process uses the library";
  const std::string name = "hupforkown" + std::to_string(getpid());
  const std::string own = name + "c";
  ForkWhileTheHandlerRemovesASegment(name, [&](RVEnvironment* environment, QVLink* link) {
    RVClose(link);
    for (int round = 0; round < 2; ++round) {
      QVLink* made = Listen(environment, own);
      if (made == nullptr) return false;
      RVClose(made);
    }
    return true;
  });
  RVDeinitialize(RVInitialize(nullptr));
  for (const std::string& left : {name, own}) {
    EXPECT_FALSE(Exists(ShmPath(left))) << ShmPath(left) << " stayed";
    if (Exists(ShmPath(left))) unlink(ShmPath(left).c_str());
  }
}

}  // namespace
