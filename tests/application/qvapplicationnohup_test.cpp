// The program started with hang-ups ignored, as nohup starts it: a hang-up
// then changes nothing, from its first instant on. It listens, serves its
// host's calls, and ends as it would have without any (status 1 once the
// host closes the link), hang-ups coming all the while.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/application/qvalgorithm3sample.h"
#include "tests/application/qvprogramprocess.h"

namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  const char* listenWords;   // the program's; over SharedMemory a name is added
  const char* connectWords;  // this side's, before -linkname
  bool sharedMemory;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Hang-ups to one process, one every half millisecond, until it goes.
class HangUps {
 public:
  explicit HangUps(pid_t pid)
      : thread_([this, pid] {
          while (!done_.load() && kill(pid, SIGHUP) == 0) std::this_thread::sleep_for(500us);
        }) {}
  ~HangUps() {
    done_ = true;
    thread_.join();
  }
  HangUps(const HangUps&) = delete;
  HangUps& operator=(const HangUps&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class ProgramUnderNohup : public testing::TestWithParam<Case> {};

TEST_P(ProgramUnderNohup, AHangUpChangesNothingFromItsFirstInstant) {
  const Case& c = GetParam();
  // The program starts with this process's disposition; this side, a host on
  // the library, ignores them as well.
  ::signal(SIGHUP, SIG_IGN);
  const std::string name = "nohup" + std::to_string(getpid());
  std::istringstream listenWords(c.listenWords);
  std::vector<std::string> words;
  for (std::string word; listenWords >> word;) words.push_back(word);
  if (c.sharedMemory) words.insert(words.end(), {"-linkname", name});
  qvtest::ProgramProcess program(words, "", true);
  ASSERT_GT(program.pid(), 0);
  {
    const HangUps hangUps(program.pid());
    const std::string listening = c.sharedMemory ? name : program.ListensOn();
    ASSERT_FALSE(listening.empty()) << "the program named no link";
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const std::string connect = std::string(c.connectWords) + " -linkname " + listening;
    int error = 0;
    QVLink* link = RVOpenString(environment, connect.c_str(), &error);
    ASSERT_NE(link, nullptr) << error;
    ASSERT_EQ(RVActivate(link), 1) << RVError(link);
    // The definition, DefineExternal[...] and End.
    ASSERT_EQ(RVTransferExpression(nullptr, link), 1) << RVError(link);
    ASSERT_EQ(RVTransferExpression(nullptr, link), 1) << RVError(link);
    const double expected = qvtest::Algorithm3Sample().Direct();
    for (int call = 0; call < 3; ++call) {
      double answer = 0;
      ASSERT_TRUE(qvtest::PutAlgorithm3Call(link)) << RVError(link);
      ASSERT_EQ(RVGetReal64(link, &answer), 1) << "call " << call << ": error " << RVError(link);
      EXPECT_EQ(answer, expected);
      ASSERT_EQ(RVNewPacket(link), 1);
    }
    RVClose(link);
    RVDeinitialize(environment);
  }
  // Reaped only once no more hang-ups go: its id may be another's after.
  const int status = program.Reap(10s);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << "wait status " << status << (WIFSIGNALED(status) ? ": killed by a signal" : "");
}

const Case kCases[] = {
    {"SharedMemory", "-linkmode listen -linkprotocol SharedMemory", "-linkmode connect -linkprotocol SharedMemory",
     true},
    {"DefaultDevice", "-linkmode listen", "-linkmode connect", true},
    {"TCPIP", "-linkmode listen -linkprotocol TCPIP -linkhost 127.0.0.1", "-linkmode connect -linkprotocol TCPIP",
     false},
};

INSTANTIATE_TEST_SUITE_P(EachDevice, ProgramUnderNohup, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
