// A link waits for no other link's name lookup, and a "TCPIP" link named by
// a number (127.0.0.1, ::1) asks no name server at all. On a host of the
// test's own whose one name server holds every query unanswered until the
// test lets it answer, one thread opens a link to a name only a name server
// could know; while that lookup waits, other threads open, connect and use
// links named by numbers ("TCPIP", and "TCP" too), in every form the library
// reads as a number. The name server hears of the unknown name alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane.h"
#include "tests/device/qvprivatehost.h"
#include "tests/device/qvtcptest.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUnknownName[] = "nowhere.invalid";
// Opens (and connects) of links named by numbers end within this, however
// long the other lookup waits; it waits until the test ends it.
constexpr auto kNumericLimit = std::chrono::seconds(10);
constexpr auto kQueryLimit = std::chrono::seconds(20);

// A host whose one name server is 127.0.0.1 port 53, asked for what its
// hosts file (the host and localhost) does not name. The resolver's time-out
// outlasts the test's waits: a query ends when the test's name server
// answers it.
qvtest::PrivateHost StalledResolverHost() {
  qvtest::PrivateHost host = qvtest::NamedLoopbackHost();
  host.resolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  return host;
}

// A name server on 127.0.0.1 port 53 that holds every query it gets
// unanswered until Release; from then on it answers each, held or new, that
// no such name exists.
class StalledNameServer {
 public:
  StalledNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    server_ = std::thread([this] { Serve(); });
  }
  ~StalledNameServer() {
    Release();
    if (server_.joinable()) {
      close(stop_[1]);
      stop_[1] = -1;
      server_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  StalledNameServer(const StalledNameServer&) = delete;
  StalledNameServer& operator=(const StalledNameServer&) = delete;

  // Empty when it serves, else why not.
  const std::string& Error() const { return error_; }

  // Whether a query for name came within limit.
  bool Asked(const std::string& name, Clock::duration limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return asked_.wait_for(hold, limit, [&] {
      for (const std::string& one : names_) {
        if (one == name) return true;
      }
      return false;
    });
  }

  // The names queries asked for, in the order they came.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> hold(mutex_);
    return names_;
  }

  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    for (const Query& query : held_) Answer(query);
    held_.clear();
  }

 private:
  struct Query {
    std::vector<unsigned char> bytes;
    sockaddr_storage from;
    socklen_t length;
  };

  // The question's name, dotted; empty for a query too short to hold one.
  static std::string QuestionName(const std::vector<unsigned char>& bytes) {
    constexpr size_t kHeader = 12;
    std::string name;
    for (size_t at = kHeader; at < bytes.size() && bytes[at] != 0; at += 1 + bytes[at]) {
      if (at + 1 + bytes[at] > bytes.size()) return "";
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&bytes[at + 1]), bytes[at]);
    }
    return name;
  }

  // The query sent back as its answer: a response, recursion available, no
  // such name (the question stays, as a resolver checks).
  void Answer(const Query& query) {
    std::vector<unsigned char> answer = query.bytes;
    answer[2] |= 0x80;
    answer[3] = 0x80 | 3;
    sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&query.from), query.length);
  }

  void Serve() {
    for (;;) {
      pollfd ends[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(ends, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ends[1].revents != 0) return;
      Query query{std::vector<unsigned char>(512), {}, sizeof(sockaddr_storage)};
      const ssize_t got =
          recvfrom(fd_, query.bytes.data(), query.bytes.size(), 0, reinterpret_cast<sockaddr*>(&query.from), &query.length);
      if (got < 12) continue;
      query.bytes.resize(static_cast<size_t>(got));
      std::lock_guard<std::mutex> hold(mutex_);
      names_.push_back(QuestionName(query.bytes));
      if (released_) {
        Answer(query);
      } else {
        held_.push_back(std::move(query));
      }
      asked_.notify_all();
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string error_;
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable asked_;
  std::vector<std::string> names_;
  std::vector<Query> held_;
  bool released_ = false;
};

QVLink* Open(RVEnvironment* environment, const std::string& command) {
  int error = 0;
  QVLink* link = RVOpenString(environment, command.c_str(), &error);
  if (link != nullptr) RVSetYieldFunction(link, &qvtest::UntilLinkDeadline);
  return link;
}

// The open of a link to the unknown name, on a thread of its own; it waits
// in the lookup until the name server answers.
class StalledOpen {
 public:
  StalledOpen(RVEnvironment* environment, StalledNameServer* server) : server_(server) {
    thread_ = std::thread([this, environment] {
      link_ = Open(environment, std::string("-linkprotocol TCPIP -linkmode connect -linkname 5000@") + kUnknownName);
      done_ = true;
    });
  }
  ~StalledOpen() { End(); }
  StalledOpen(const StalledOpen&) = delete;
  StalledOpen& operator=(const StalledOpen&) = delete;

  bool Waiting() const { return !done_; }

  // Lets the name server answer and waits for the open; answers its link
  // (null: the name is unknown).
  QVLink* End() {
    server_->Release();
    if (thread_.joinable()) thread_.join();
    return link_;
  }

 private:
  StalledNameServer* server_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  QVLink* link_ = nullptr;
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool HasIPV6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// Runs body on the stalled host, with an environment and the other link's
// open waiting in its lookup (body may end it); then checks that the unknown
// name did not open and that no other name went to the name server.
template <typename Body>
void WhileAnotherLookUpWaits(Body body) {
  QV_ON_PRIVATE_HOST(StalledResolverHost(), [&] {
    StalledNameServer server;
    ASSERT_EQ(server.Error(), "");
    qvtest::LinkDeadline() = Clock::now() + std::chrono::seconds(40);
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    {
      StalledOpen stalled(environment, &server);
      if (server.Asked(kUnknownName, kQueryLimit)) {
        body(environment, stalled);
      } else {
        ADD_FAILURE() << "the lookup of " << kUnknownName << " never reached the host's name server";
      }
      QVLink* unknown = stalled.End();
      EXPECT_EQ(unknown, nullptr) << kUnknownName << " was opened";
      if (unknown != nullptr) RVClose(unknown);
      // No name that is a number went to the name server.
      for (const std::string& name : server.Names()) EXPECT_EQ(name, kUnknownName);
    }
    RVDeinitialize(environment);
  });
}

// The reporter's case: a listener on 127.0.0.1 opened while another link's
// lookup waits on a name server that does not answer.
TEST(TCPIPLookUps, ListenerOnANumberOpensWhileAnotherLinksLookUpWaits) {
  WhileAnotherLookUpWaits([](RVEnvironment* environment, StalledOpen& stalled) {
    const Clock::time_point start = Clock::now();
    std::future<QVLink*> listener = std::async(std::launch::async, [&] {
      return Open(environment, "-linkprotocol TCPIP -linkmode listen -linkname 0@127.0.0.1");
    });
    const bool opened = listener.wait_for(kNumericLimit) == std::future_status::ready;
    const bool lookUpWaiting = stalled.Waiting();
    stalled.End();
    QVLink* link = listener.get();
    EXPECT_TRUE(opened) << "the listener's open on 127.0.0.1 did not return while the other link's lookup waited; it "
                        << "returned " << SecondsSince(start) << " s after it began, once that lookup was answered";
    EXPECT_TRUE(lookUpWaiting) << "the other link's lookup ended before its name server answered";
    ASSERT_NE(link, nullptr);
    EXPECT_NE(std::string(RVName(link)).find("@127.0.0.1"), std::string::npos) << RVName(link);
    RVClose(link);
  });
}

// Opens a listener from listenWords and a connector from the words
// connectWords makes of the listener's name, activates both, passes one
// integer and asks check (when given) about the connector: the outcome,
// empty when all went.
std::string ConnectAndPass(RVEnvironment* environment, const std::string& listenWords,
                           const std::function<std::string(const std::string&)>& connectWords,
                           const std::function<std::string(QVLink*)>& check = nullptr) {
  QVLink* listener = Open(environment, listenWords);
  if (listener == nullptr) return "no listener from " + listenWords;
  const std::string name = RVName(listener);
  std::string outcome;
  QVLink* connector = Open(environment, connectWords(name));
  if (connector == nullptr) {
    outcome = "no connector from " + connectWords(name);
  } else {
    std::future<int> accepted = std::async(std::launch::async, [&] { return RVActivate(listener); });
    const int connected = RVActivate(connector);
    if (accepted.get() == 0 || connected == 0) {
      outcome = "the links of " + connectWords(name) + " did not connect";
    } else {
      int got = 0;
      if (RVPutInteger32(connector, 12345) == 0 || RVFlush(connector) == 0 || RVGetInteger32(listener, &got) == 0 ||
          got != 12345) {
        outcome = "the integer did not pass over " + name;
      } else if (check) {
        outcome = check(connector);
      }
    }
    RVClose(connector);
  }
  RVClose(listener);
  return outcome;
}

// Runs links (the outcomes, one a line) on a thread of its own while the
// other lookup waits: it must end before that lookup does.
void ExpectDoneWhileTheLookUpWaits(StalledOpen& stalled, const std::function<std::string()>& links) {
  const Clock::time_point start = Clock::now();
  std::future<std::string> outcomes = std::async(std::launch::async, links);
  const bool done = outcomes.wait_for(kNumericLimit) == std::future_status::ready;
  const bool lookUpWaiting = stalled.Waiting();
  stalled.End();
  EXPECT_EQ(outcomes.get(), "");
  EXPECT_TRUE(done) << "the links named by numbers were not done while the other link's lookup waited; they took "
                    << SecondsSince(start) << " s, ending once that lookup was answered";
  EXPECT_TRUE(lookUpWaiting) << "the other link's lookup ended before its name server answered";
}

// Opens and connects of links named by numbers, each model, over IPv4 and
// (where the host has it) IPv6: none asks the name server, which would hold
// it as it holds the other lookup.
TEST(TCPIPLookUps, NumericNamesNeverReachTheResolverWhileAnotherLookUpWaits) {
  WhileAnotherLookUpWaits([](RVEnvironment* environment, StalledOpen& stalled) {
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (HasIPV6Loopback()) hosts.push_back("::1");
    ExpectDoneWhileTheLookUpWaits(stalled, [&] {
      std::string outcomes;
      for (const std::string& host : hosts) {
        for (const char* options : {"", " -linkoptions QVUseNewTCPIPConnection"}) {
          const std::string outcome =
              ConnectAndPass(environment, "-linkprotocol TCPIP -linkmode listen -linkname 0@" + host + options,
                             [&](const std::string& name) {
                               return "-linkprotocol TCPIP -linkmode connect -linkname " + name + options;
                             });
          if (!outcome.empty()) outcomes += outcome + "\n";
        }
      }
      return outcomes;
    });
  });
}

// The "TCP" device's links too: the connector names the listener's port at
// 127.0.0.1. (The device's other lookups, of this host's name and of the
// peer's address, the hosts file answers.)
TEST(TcpLookUps, LinkToANumberConnectsWhileAnotherLinksLookUpWaits) {
  WhileAnotherLookUpWaits([](RVEnvironment* environment, StalledOpen& stalled) {
    ExpectDoneWhileTheLookUpWaits(stalled, [&] {
      const std::string outcome =
          ConnectAndPass(environment, "-linkprotocol TCP -linkmode listen -linkname 0", [](const std::string& name) {
            return "-linkprotocol TCP -linkmode connect -linkname " + name.substr(0, name.find('@')) + "@127.0.0.1";
          });
      return outcome.empty() ? outcome : outcome + "\n";
    });
  });
}

// ---- Every form the library reads as a number ----

// The address the system reads text as, without any lookup (the reading
// getaddrinfo gives a numeric host); empty when it reads no IPv4 number.
std::string SystemReading(const std::string& text) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0) return "";
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr, dotted, sizeof dotted);
  freeaddrinfo(list);
  return dotted;
}

struct NumericForm {
  const char* text;
  // Null: the address is the system's reading (above). Else dotted decimal
  // the system reads as no number, which the TCP device reads part by part:
  // the address that names.
  const char* tcpReading;
};

void PrintTo(const NumericForm& form, std::ostream* os) { *os << form.text; }

std::string FormName(const ::testing::TestParamInfo<NumericForm>& info) {
  std::string name = info.param.text;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Hexadecimal, octal, shortened and one-number forms, each naming its own
// address of the loopback network where it can (a misreading then reaches
// another address, or none).
const NumericForm kSystemNumbers[] = {
    {"127.0.0.1", nullptr},  {"0x7f000001", nullptr},   {"0X7F.0.0.3", nullptr},
    {"0x7f.5", nullptr},     {"0177.0.0.2", nullptr},   {"017700000006", nullptr},
    {"127.1", nullptr},      {"127.0.258", nullptr},    {"2130706436", nullptr},
};

const NumericForm kTcpDotted[] = {{"127.0.0.08", "127.0.0.8"}, {"127.0.1.", "127.0.1.0"}};

// The dotted address the TCP connector reached (the device's peer address,
// public code 0x80000201), against the one expected.
std::string CheckPeerAddress(QVLink* connector, const std::string& expected) {
  int64_t word = 0;
  long size = sizeof word;
  if (RVDeviceInformation(connector, 0x80000201UL, &word, &size) != 1) return "no peer address";
  in_addr address{};
  address.s_addr = htonl(static_cast<uint32_t>(word));
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  return expected == dotted ? "" : std::string("reached ") + dotted + ", not " + expected;
}

class TcpNumericForms : public ::testing::TestWithParam<NumericForm> {};

// A "TCP" connector named by the form reaches the address the form names,
// while another link's lookup waits, and no name server hears of the form.
TEST_P(TcpNumericForms, ReachTheirAddressWithoutTheResolver) {
  const NumericForm form = GetParam();
  const std::string system = SystemReading(form.text);
  const std::string expected = form.tcpReading != nullptr ? form.tcpReading : system;
  ASSERT_NE(expected, "") << "the system reads " << form.text << " as no number";
  if (form.tcpReading != nullptr) {
    ASSERT_EQ(system, "") << "the system reads " << form.text << " as a number";
  }
  WhileAnotherLookUpWaits([&](RVEnvironment* environment, StalledOpen& stalled) {
    ExpectDoneWhileTheLookUpWaits(stalled, [&] {
      const std::string outcome = ConnectAndPass(
          environment, "-linkprotocol TCP -linkmode listen -linkname 0",
          [&](const std::string& name) {
            return "-linkprotocol TCP -linkmode connect -linkname " + name.substr(0, name.find('@')) + "@" + form.text;
          },
          [&](QVLink* connector) { return CheckPeerAddress(connector, expected); });
      return outcome.empty() ? outcome : outcome + "\n";
    });
  });
}

INSTANTIATE_TEST_SUITE_P(SystemNumbers, TcpNumericForms, ::testing::ValuesIn(kSystemNumbers), FormName);
INSTANTIATE_TEST_SUITE_P(DottedPartByPart, TcpNumericForms, ::testing::ValuesIn(kTcpDotted), FormName);

// Every name (data port and message port) of the listener's at host, at text.
std::string Renamed(std::string name, const std::string& host, const std::string& text) {
  const std::string at = "@" + host;
  for (size_t found = name.find(at); found != std::string::npos; found = name.find(at, found + 1 + text.size())) {
    name.replace(found, at.size(), "@" + text);
  }
  return name;
}

class TCPIPNumericForms : public ::testing::TestWithParam<NumericForm> {};

// A "TCPIP" connector named by the form reaches a listener on the address
// the system reads (and only there), each model, while another link's lookup
// waits, and no name server hears of the form.
TEST_P(TCPIPNumericForms, ReachTheirAddressWithoutTheResolver) {
  const NumericForm form = GetParam();
  const std::string expected = SystemReading(form.text);
  ASSERT_NE(expected, "") << "the system reads " << form.text << " as no number";
  WhileAnotherLookUpWaits([&](RVEnvironment* environment, StalledOpen& stalled) {
    ExpectDoneWhileTheLookUpWaits(stalled, [&] {
      std::string outcomes;
      for (const char* options : {"", " -linkoptions QVUseNewTCPIPConnection"}) {
        const std::string outcome = ConnectAndPass(
            environment, "-linkprotocol TCPIP -linkmode listen -linkname 0@" + expected + options,
            [&](const std::string& name) {
              return "-linkprotocol TCPIP -linkmode connect -linkname " + Renamed(name, expected, form.text) + options;
            });
        if (!outcome.empty()) outcomes += outcome + "\n";
      }
      return outcomes;
    });
  });
}

INSTANTIATE_TEST_SUITE_P(SystemNumbers, TCPIPNumericForms, ::testing::ValuesIn(kSystemNumbers), FormName);

}  // namespace
