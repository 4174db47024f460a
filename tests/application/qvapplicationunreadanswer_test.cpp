// The program ended by a signal while its host reads nothing: the host sends
// a resume packet with a 32 MiB string, which the program writes back, more
// than the system's buffers hold, and the host takes none of it. On every
// device the signal ends the program at once, killed by it; the answer the
// host had not taken may be lost, and the host reads that the link was
// closed (11; over TCP, lost when the program's end resets the connection).
// Over SharedMemory and TCPIP the program closes its link first; over TCP
// and Pipes the signal ends it as it ends any program, and the device reads
// the end of its connection as a close. Over Pipes SIGINT and
// SIGTERM are the host's interrupt and terminate messages: an interrupt lets
// the program go on (no row), and a terminate that the program, blocked
// writing, cannot act on ends it killed by it once the time it had to act
// has passed, within the 2 s. This process is the host, on the public calls.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/application/qvprogramprocess.h"
#include "tests/application/qvprogramstate.h"
#include "tests/device/qvlaunchedend.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kAnswerBytes = size_t{32} << 20;
// More of the answer than its head: the program has read the string whole.
constexpr unsigned long kAnswerQueued = 1UL << 20;
// The program promises to end within 2 s of the signal, whatever the host
// reads; it ends in 0.05-0.4 s (the close stops at its first look, the
// writer thread at the end of its wait for room, of 300 ms at most), and a
// terminate over Pipes after the 1.8 s it had to act on it. A second more
// covers a loaded machine and a sanitizer build; a close that waits on the
// host takes 10 s.
constexpr auto kPromptEnd = 3000ms;

// How this side sees that the program has read the string and writes it back.
enum class Writing {
  begun,        // the answer has begun: this side's flush returned once the program had taken all but what the
                // device holds (SharedMemory's ring, two windows of TCP or Pipes)
  onTheSocket,  // TCPIP, whose flush returns at once, and whose answer's head comes before the program reads the
                // string: a MiB of the answer waits on the program's sockets
};

struct Case {
  const char* name;
  const char* listenWords;   // the program's; empty: this side launches it over Pipes
  const char* connectWords;  // this side's, before -linkname
  bool namedBySide;          // this side names the link (SharedMemory); else the program says its name
  Writing writing;
  int signal;
  // Over TCP the program's end resets the connection when what the host sent
  // last (up to two windows) is still unread there: the host then reads the
  // link lost (1), as the README says.
  bool resetMayCome = false;
  // Over Pipes the end of input from a launched program killed by a signal
  // is the link's loss (1): the library reaps the program and knows.
  bool lostWhenKilled = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name << ", signal " << c.signal; }

// The name a listener said, each port on 127.0.0.1, the address it was told
// to listen on: TCP says its port at the machine's name, which a root without
// a hosts file cannot look up, and the test is about the signal, not names.
std::string OnLoopback(const std::string& said) {
  std::string name;
  for (size_t at = 0; at < said.size();) {
    const size_t comma = std::min(said.find(',', at), said.size());
    const std::string port = said.substr(at, comma - at);
    name += (name.empty() ? "" : ",") + port.substr(0, port.find('@')) + "@127.0.0.1";
    at = comma + 1;
  }
  return name;
}

// The program, listening or launched, with this side connected to it.
class Host {
 public:
  explicit Host(const Case& c, const std::string& name) {
    environment_ = RVInitialize(nullptr);
    if (environment_ == nullptr) return;
    int error = 0;
    if (*c.listenWords == '\0') {
      const std::string words = std::string(c.connectWords) + " -linkname " QV_BINARY_DIR "/application/quorvane-algorithm3";
      link_ = RVOpenString(environment_, words.c_str(), &error);
      if (link_ == nullptr || RVConnect(link_) != 1) return;
      const std::vector<pid_t> children = qvtest::ChildrenOfThisProcess();
      if (children.size() == 1) launched_ = children[0];
      return;
    }
    std::istringstream listenWords(c.listenWords);
    std::vector<std::string> argv;
    for (std::string word; listenWords >> word;) argv.push_back(word);
    if (c.namedBySide) argv.insert(argv.end(), {"-linkname", name});
    program_ = std::make_unique<qvtest::ProgramProcess>(argv);
    const std::string listening = c.namedBySide ? name : OnLoopback(program_->ListensOn());
    if (listening.empty()) return;
    const std::string words = std::string(c.connectWords) + " -linkname " + listening;
    link_ = RVOpenString(environment_, words.c_str(), &error);
  }
  ~Host() {
    if (link_ != nullptr) RVClose(link_);
    if (environment_ != nullptr) RVDeinitialize(environment_);
    if (launched_ > 0) {
      kill(launched_, SIGKILL);
      waitpid(launched_, nullptr, 0);
    }
    program_.reset();
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Connected, and the definition (DefineExternal[...] and End) taken.
  bool Connect() {
    return link_ != nullptr && pid() > 0 && RVActivate(link_) == 1 && RVTransferExpression(nullptr, link_) == 1 &&
           RVTransferExpression(nullptr, link_) == 1;
  }
  QVLink* link() const { return link_; }
  pid_t pid() const { return program_ ? program_->pid() : launched_; }

  // The wait status once it has ended, -1 when it has not within the time.
  int Reap(std::chrono::milliseconds within) {
    if (program_) return program_->Reap(within);
    // The library reaps what it launched as it ends, and keeps how it ended.
    int status = 0;
    if (!qvtest::AwaitLaunchedEnd(launched_, &status, within)) return -1;
    launched_ = 0;
    return status;
  }

 private:
  std::unique_ptr<qvtest::ProgramProcess> program_;
  pid_t launched_ = 0;
  RVEnvironment* environment_ = nullptr;
  QVLink* link_ = nullptr;
};

class SignalWhileTheHostReadsNothing : public ::testing::TestWithParam<Case> {
 protected:
  std::string Name() const {
    return std::string("unread") + std::to_string(getpid()) + "x" + std::to_string(GetParam().signal);
  }
};

TEST_P(SignalWhileTheHostReadsNothing, EndsTheProgramAtOnce) {
  const Case c = GetParam();
  Host host(c, Name());
  ASSERT_TRUE(host.Connect()) << RVError(host.link());
  const std::string text(kAnswerBytes, 'q');
  ASSERT_TRUE(RVPutFunction(host.link(), "ResumePacket", 1) == 1 &&
              RVPutString(host.link(), text.c_str()) == 1 && RVEndPacket(host.link()) == 1 &&
              RVFlush(host.link()) == 1)
      << RVError(host.link());
  const pid_t pid = host.pid();
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] {
        return RVReady(host.link()) == 1 &&
               (c.writing == Writing::begun || qvtest::QueuesOf(pid).sent >= kAnswerQueued);
      },
      qvtest::kCaseTimeout / 3))
      << "the program did not write its answer back";

  const auto sent = Clock::now();
  ASSERT_EQ(kill(host.pid(), c.signal), 0);
  const int status = host.Reap(20s);
  const auto took = Clock::now() - sent;
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
  EXPECT_LT(took, kPromptEnd) << milliseconds << " ms";
  ::testing::Test::RecordProperty("ended_after_ms", std::to_string(milliseconds));

  // What came of the answer is read, and then the link's end.
  for (int packets = 0; packets < 4 && RVNextPacket(host.link()) != 0; ++packets) RVNewPacket(host.link());
  const long error = RVError(host.link());
  EXPECT_TRUE(c.lostWhenKilled ? error == 1 : error == 11 || (c.resetMayCome && error == 1))
      << "the link was closed: error " << error;
}

constexpr char kTCPIPListen[] = "-linkmode listen -linkprotocol TCPIP -linkhost 127.0.0.1";
constexpr char kTCPIPConnect[] = "-linkmode connect -linkprotocol TCPIP";
constexpr char kTCPIPNewListen[] =
    "-linkmode listen -linkprotocol TCPIP -linkhost 127.0.0.1 -linkoptions QVUseNewTCPIPConnection";
constexpr char kTCPIPNewConnect[] = "-linkmode connect -linkprotocol TCPIP -linkoptions QVUseNewTCPIPConnection";
constexpr char kSharedMemoryListen[] = "-linkmode listen -linkprotocol SharedMemory";
constexpr char kSharedMemoryConnect[] = "-linkmode connect -linkprotocol SharedMemory";
constexpr char kTCPListen[] = "-linkmode listen -linkprotocol TCP -linkhost 127.0.0.1";
constexpr char kTCPConnect[] = "-linkmode connect -linkprotocol TCP";
constexpr char kPipesLaunch[] = "-linkmode launch -linkprotocol Pipes";

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    cases.push_back({"SharedMemory", kSharedMemoryListen, kSharedMemoryConnect, true, Writing::begun, signal});
    cases.push_back({"DefaultDevice", "-linkmode listen", "-linkmode connect", true, Writing::begun, signal});
    cases.push_back({"TCPIP", kTCPIPListen, kTCPIPConnect, false, Writing::onTheSocket, signal});
    cases.push_back({"TCPIPNewConnection", kTCPIPNewListen, kTCPIPNewConnect, false, Writing::onTheSocket, signal});
    cases.push_back({"TCP", kTCPListen, kTCPConnect, false, Writing::begun, signal, true});
  }
  for (int signal : {SIGTERM, SIGHUP}) {
    cases.push_back({"Pipes", "", kPipesLaunch, false, Writing::begun, signal, false, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachDeviceAndSignal, SignalWhileTheHostReadsNothing, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           const int n = param.param.signal;
                           return std::string(param.param.name) +
                                  (n == SIGINT ? "Interrupt" : n == SIGTERM ? "Terminate" : "HangUp");
                         });

}  // namespace
