// The program ended by a signal while it serves a host: in the middle of a
// call whose rest has not come, and between calls. It closes its link at
// once (the host reads that the program closed it), removes its shared
// memory and sync files, and ends killed by that signal; a second signal on
// the heels of the first ends it too, and never by a crash. This process
// is the host and listens; the program connects to it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/application/qvalgorithm3sample.h"
#include "tests/application/qvprogramprocess.h"
#include "tests/application/qvprogramstate.h"
#include "utilities/platform/qvsharedmemoryname.h"
#include "utilities/qvsyncobject.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for a loaded machine (and a sanitizer build) to close a link;
// a program that waits for the rest of a call it is reading, or for the
// bound of its signal thread, takes longer.
constexpr auto kPromptEnd = 3000ms;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Nothing waits unread on any of the program's TCP sockets.
bool SocketsRead(pid_t pid) {
  const qvtest::TcpQueues queues = qvtest::QueuesOf(pid);
  return queues.tcp && queues.received == 0;
}

struct Case {
  const char* name;
  const char* listenWords;   // the program's; over SharedMemory a name is added
  const char* connectWords;  // this side's, before -linkname
  bool sharedMemory;
  int signal;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name << ", signal " << c.signal; }

// The program listening, this side connected and the definition read.
class Served {
 public:
  Served(const Case& c, const std::string& name) {
    std::istringstream listenWords(c.listenWords);
    std::vector<std::string> argv;
    for (std::string word; listenWords >> word;) argv.push_back(word);
    if (c.sharedMemory) argv.insert(argv.end(), {"-linkname", name});
    program_ = std::make_unique<qvtest::ProgramProcess>(argv);
    const std::string listening = c.sharedMemory ? name : program_->ListensOn();
    environment_ = RVInitialize(nullptr);
    if (environment_ == nullptr || listening.empty()) return;
    int error = 0;
    const std::string words = std::string(c.connectWords) + " -linkname " + listening;
    link_ = RVOpenString(environment_, words.c_str(), &error);
  }
  ~Served() {
    if (link_ != nullptr) RVClose(link_);
    if (environment_ != nullptr) RVDeinitialize(environment_);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Connected, and the definition (DefineExternal[...] and End) taken.
  bool Connect() {
    return link_ != nullptr && program_->pid() > 0 && RVActivate(link_) == 1 &&
           RVTransferExpression(nullptr, link_) == 1 && RVTransferExpression(nullptr, link_) == 1;
  }
  QVLink* link() const { return link_; }
  qvtest::ProgramProcess& program() { return *program_; }

 private:
  std::unique_ptr<qvtest::ProgramProcess> program_;
  RVEnvironment* environment_ = nullptr;
  QVLink* link_ = nullptr;
};

// The call's head, its index, its argument list's head and the first of its
// five lists: the program reads them and then waits for the rest.
bool PutTheStartOfACall(QVLink* link) {
  const qvtest::Algorithm3Sample sample;
  return RVPutFunction(link, "CallPacket", 2) == 1 && RVPutInteger(link, 0) == 1 &&
         RVPutFunction(link, "List", 10) == 1 && qvtest::PutAlgorithm3Series(link, sample.series[0], false) &&
         RVFlush(link) == 1;
}

class SignalEndsServingProgram : public ::testing::TestWithParam<Case> {
 protected:
  std::string Name() const {
    return std::string("midcall") + std::to_string(getpid()) + "x" + std::to_string(GetParam().signal);
  }
  static std::string ShmPath(const std::string& name) {
    return "/dev/shm" + Quorvane::ToStdString(Quorvane::platform::PosixSharedMemoryName(
                            Quorvane::makeIPCName(Quorvane::ToQVString(name))));
  }

  // The program ended by the signal at once, its link closed on this side's
  // count.
  static void ExpectEndedByTheSignal(Served& served, int signal, int status, Clock::duration took) {
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal) << "wait status " << status;
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(took, kPromptEnd) << milliseconds << " ms";
    ::testing::Test::RecordProperty("ended_after_ms", std::to_string(milliseconds));
    RVClearError(served.link());
    EXPECT_EQ(RVNextPacket(served.link()), 0);
    EXPECT_EQ(RVError(served.link()), 11) << "the program closed the link";
  }
  // Once this side has closed too: nothing of the program's link stays.
  void ExpectNothingLeftOf(const std::string& name) const {
    if (!GetParam().sharedMemory) return;
    EXPECT_FALSE(Exists(ShmPath(name))) << "the segment stayed";
    for (const std::string& entry : qvtest::FolderEntries(qvtest::PrivateRoot() + "/org.quorvane.sync")) {
      EXPECT_EQ(entry.find(name), std::string::npos) << entry << " stayed";
    }
    if (Exists(ShmPath(name))) unlink(ShmPath(name).c_str());
  }
};

TEST_P(SignalEndsServingProgram, InTheMiddleOfACallItClosesTheLinkAtOnce) {
  const Case c = GetParam();
  {
    Served served(c, Name());
    ASSERT_TRUE(served.Connect()) << RVError(served.link());
    const pid_t pid = served.program().pid();
    ASSERT_TRUE(PutTheStartOfACall(served.link())) << RVError(served.link());
    // It has read all that came and sleeps in the link's read: inside the call.
    ASSERT_TRUE(qvtest::WaitUntil([&] {
      return qvtest::MainThreadAsleep(pid) && (c.sharedMemory ? qvtest::MainThreadInAFutex(pid) : SocketsRead(pid));
    })) << "the program did not start on the call";

    const auto sent = Clock::now();
    ASSERT_EQ(kill(pid, c.signal), 0);
    const int status = served.program().Reap(10s);
    ExpectEndedByTheSignal(served, c.signal, status, Clock::now() - sent);
  }
  ExpectNothingLeftOf(Name());
}

// A call answered, then the signal while the program waits for the next.
TEST_P(SignalEndsServingProgram, BetweenCallsItClosesTheLinkAtOnce) {
  const Case c = GetParam();
  {
    Served served(c, Name());
    ASSERT_TRUE(served.Connect()) << RVError(served.link());
    const qvtest::Algorithm3Sample sample;
    ASSERT_TRUE(qvtest::PutAlgorithm3Call(served.link()));
    double answer = 0;
    ASSERT_EQ(RVGetReal64(served.link(), &answer), 1) << RVError(served.link());
    EXPECT_EQ(answer, sample.Direct());
    ASSERT_EQ(RVNewPacket(served.link()), 1);

    const auto sent = Clock::now();
    ASSERT_EQ(kill(served.program().pid(), c.signal), 0);
    const int status = served.program().Reap(10s);
    ExpectEndedByTheSignal(served, c.signal, status, Clock::now() - sent);
  }
  ExpectNothingLeftOf(Name());
}

// Two signals at once (two kinds: one of a kind would merge with the first):
// the second comes while the main thread may be closing the link, or has yet
// to begin, a hang-up through the library's own handler. The program ends by
// one of the two, never by a crash, and leaves nothing that the next
// environment does not remove.
TEST_P(SignalEndsServingProgram, ASecondSignalOnTheHeelsEndsItNeverByACrash) {
  const Case c = GetParam();
  const int second = c.signal == SIGHUP ? SIGTERM : SIGHUP;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Served served(c, Name() + "r" + std::to_string(round));
    ASSERT_TRUE(served.Connect()) << RVError(served.link());
    ASSERT_TRUE(PutTheStartOfACall(served.link()));
    const pid_t pid = served.program().pid();
    ASSERT_EQ(kill(pid, c.signal), 0);
    ASSERT_EQ(kill(pid, second), 0);
    const int status = served.program().Reap(10s);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && (WTERMSIG(status) == c.signal || WTERMSIG(status) == second))
        << "wait status " << status;
  }
  // What the programs left, the next environment on the folder removes.
  RVDeinitialize(RVInitialize(nullptr));
  for (int round = 0; round < kRounds; ++round) ExpectNothingLeftOf(Name() + "r" + std::to_string(round));
}

const Case kCases[] = {
    {"SharedMemory", "-linkmode listen -linkprotocol SharedMemory", "-linkmode connect -linkprotocol SharedMemory",
     true, SIGTERM},
    {"SharedMemory", "-linkmode listen -linkprotocol SharedMemory", "-linkmode connect -linkprotocol SharedMemory",
     true, SIGINT},
    {"SharedMemory", "-linkmode listen -linkprotocol SharedMemory", "-linkmode connect -linkprotocol SharedMemory",
     true, SIGHUP},
    {"DefaultDevice", "-linkmode listen", "-linkmode connect", true, SIGTERM},
    {"DefaultDevice", "-linkmode listen", "-linkmode connect", true, SIGHUP},
    {"TCPIP", "-linkmode listen -linkprotocol TCPIP -linkhost 127.0.0.1", "-linkmode connect -linkprotocol TCPIP",
     false, SIGTERM},
    {"TCPIP", "-linkmode listen -linkprotocol TCPIP -linkhost 127.0.0.1", "-linkmode connect -linkprotocol TCPIP",
     false, SIGINT},
    {"TCPIP", "-linkmode listen -linkprotocol TCPIP -linkhost 127.0.0.1", "-linkmode connect -linkprotocol TCPIP",
     false, SIGHUP},
};

INSTANTIATE_TEST_SUITE_P(EachDeviceAndSignal, SignalEndsServingProgram, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           const int n = param.param.signal;
                           return std::string(param.param.name) +
                                  (n == SIGINT ? "Interrupt" : n == SIGTERM ? "Terminate" : "HangUp");
                         });

}  // namespace
