// A hang-up reaching a host whose SharedMemory links are busy. The library's
// handler may run on any thread, while another reads a link's memory or
// makes or destroys a link: it removes the links' segments from the system
// and must neither crash the host nor pull memory from under a thread.
// Each host is a child process of its own, its peers the installed program
// it launches.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/application/qvalgorithm3sample.h"
#include "utilities/platform/qvsharedmemoryname.h"
#include "utilities/qvsyncobject.h"

namespace {

using namespace std::chrono_literals;

std::string ShmPath(const std::string& name) {
  return "/dev/shm" + Quorvane::ToStdString(Quorvane::platform::PosixSharedMemoryName(
                          Quorvane::makeIPCName(Quorvane::ToQVString(name))));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A launched program's link, connected and its definition read.
QVLink* LaunchProgram(RVEnvironment* environment) {
  const std::string open = std::string("-linkprotocol SharedMemory -linkmode launch -linkname '") + QV_BINARY_DIR +
                           "/application/quorvane-algorithm3'";
  int error = 0;
  QVLink* link = RVOpenString(environment, open.c_str(), &error);
  if (link == nullptr) return nullptr;
  if (RVActivate(link) != 1 || RVTransferExpression(nullptr, link) != 1 || RVTransferExpression(nullptr, link) != 1) {
    RVClose(link);
    return nullptr;
  }
  return link;
}

// One call and its answer: false once the link failed.
bool Call(QVLink* link, double expected) {
  double answer = 0;
  return qvtest::PutAlgorithm3Call(link) && RVGetReal64(link, &answer) == 1 && answer == expected &&
         RVNewPacket(link) == 1;
}

// A host that ignored hang-ups before it started the library goes on after
// one: each thread busy with calls over its link sees the link end (an
// error, not a fault), and the links' segments are gone from the system.
TEST(SharedMemoryHangUp, AHostThatIgnoresHangUpsGoesOnAndEachBusyLinkEndsWithAnError) {
  constexpr int kLinks = 4;
  constexpr int kHosts = 6;
  for (int host = 0; host < kHosts; ++host) {
    SCOPED_TRACE("host " + std::to_string(host));
    const int status = qvtest::RunInChild([] {
      ::signal(SIGHUP, SIG_IGN);
      RVEnvironment* environment = RVInitialize(nullptr);
      if (environment == nullptr) return 10;
      std::vector<QVLink*> links;
      for (int i = 0; i < kLinks; ++i) {
        QVLink* link = LaunchProgram(environment);
        if (link == nullptr) return 11;
        links.push_back(link);
      }
      const double expected = qvtest::Algorithm3Sample().Direct();
      std::atomic<int> calls{0};
      std::atomic<int> ended{0};
      std::vector<std::thread> threads;
      for (QVLink* link : links) {
        threads.emplace_back([&, link] {
          while (Call(link, expected)) calls++;
          ended++;
        });
      }
      // Every thread is at work before the hang-up comes.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (calls.load() < 4 * kLinks && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      raise(SIGHUP);
      for (std::thread& thread : threads) thread.join();
      int code = ended.load() == kLinks ? 0 : 12;
      for (QVLink* link : links) {
        if (code == 0 && RVError(link) == 0) code = 13;
        RVClose(link);
      }
      RVDeinitialize(environment);
      return code;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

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
  // The sync files a host killed midway leaves, the next environment on the
  // folder takes away. (A segment caught between its making and its record
  // is known to nobody, and stays.)
  RVDeinitialize(RVInitialize(nullptr));
  for (const std::string& entry : qvtest::FolderEntries(qvtest::PrivateRoot() + "/org.quorvane.sync")) {
    EXPECT_EQ(entry.find(prefix), std::string::npos) << entry << " stayed";
  }
  for (int host = 0; host < kHosts; ++host) {
    for (int i = 0; i < 4; ++i) {
      const std::string name = prefix + std::to_string(host) + "x" + std::to_string(i);
      if (Exists(ShmPath(name))) unlink(ShmPath(name).c_str());
    }
  }
}

}  // namespace
