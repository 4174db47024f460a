// A child on a host the test makes: a network of its own (only loopback up,
// and a point-to-point interface when asked), its own host name and its own
// hosts file (and, when asked, its own resolver configuration), so that name
// lookups answer what the test says whatever this machine's name, /etc/hosts
// and name servers hold; or, for a body that needs less, only some of these.
// The child's test failures are reported in the test that started it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/qvprivatemounts.h"
#include "support/qvtest.h"
#include "tests/device/qvtcptest.h"

namespace qvtest {

struct PrivateHost {
  std::string name;   // the host name
  std::string hosts;  // the hosts file
  // When not empty: the IPv4 address of an up point-to-point interface.
  std::string interfaceAddress;
  // Process ids of its own as well (the body runs as the first process of
  // its own id space, with its own /proc): a body that steers the ids the
  // system gives out disturbs no other test.
  bool ownProcessIds = false;
  // When not empty: the resolver configuration (resolv.conf), and names the
  // hosts file does not hold are asked of the name servers it lists (which
  // only the body can run, in the host's network). Empty: only the hosts
  // file answers.
  std::string resolvConf{};
  // False: no name of its own (name, hosts and resolvConf unused), for a body
  // that looks up none: the machine's stay, and a machine without
  // /etc/hosts still makes the host.
  bool ownNames = true;
  // False: the machine's network too, for a body that listens on no
  // any-address: the host is its process ids alone.
  bool ownNetwork = true;
};

namespace privatehost {

constexpr int kRefused = 77;
constexpr int kBodySkipped = 78;  // the host was made; the body skipped, saying why
constexpr size_t kReportLimit = 16384;

inline std::string Failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// An interface that stays while the descriptor is open: up, with the address.
inline std::string AddInterface(const std::string& address) {
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return Failed("open /dev/net/tun");
  struct ifreq request {};
  std::strcpy(request.ifr_name, "qv0");
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tun, TUNSETIFF, &request) != 0) return Failed("TUNSETIFF");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("socket");
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &in.sin_addr);
  std::memcpy(&request.ifr_addr, &in, sizeof in);
  std::string failed;
  if (ioctl(fd, SIOCSIFADDR, &request) != 0) failed = Failed("SIOCSIFADDR");
  if (failed.empty() && ioctl(fd, SIOCGIFFLAGS, &request) != 0) failed = Failed("SIOCGIFFLAGS");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (failed.empty() && ioctl(fd, SIOCSIFFLAGS, &request) != 0) failed = Failed("SIOCSIFFLAGS");
  close(fd);
  return failed;
}

// In the child: the namespaces and files; empty, or what keeps the host from
// being made (a file the machine lacks is named as such, as every test that
// needs it names it).
inline std::string Enter(const PrivateHost& host, const TempDir& dir) {
  // A mount namespace always: a host of its own process ids mounts their /proc.
  const int spaces = CLONE_NEWNS | (host.ownNetwork ? CLONE_NEWNET : 0) | (host.ownNames ? CLONE_NEWUTS : 0);
  const char* const what = !host.ownNetwork ? (host.ownNames ? "UTS and mount namespaces" : "mount namespace")
                           : host.ownNames   ? "network, UTS and mount namespaces"
                                             : "network and mount namespaces";
  const std::string refused = "no host of the test's own: ";
  if (!EnterNamespaces(spaces, what) || (host.ownNetwork && !LoopbackUp())) {
    return refused + PrivateNetworkRefusal();
  }
  if (host.ownNames && sethostname(host.name.data(), host.name.size()) != 0) return refused + Failed("sethostname");
  std::string failed = MakeMountsPrivate();
  if (host.ownNames) {
    if (failed.empty()) failed = BindOver(dir.file("hosts"), "/etc/hosts");
    // Only the file answers, or the file and then the host's own name servers:
    // no resolver or name service of this machine.
    if (failed.empty() && access("/etc/nsswitch.conf", F_OK) == 0) {
      failed = BindOver(dir.file("nsswitch.conf"), "/etc/nsswitch.conf");
    }
    if (failed.empty() && !host.resolvConf.empty()) failed = BindOver(dir.file("resolv.conf"), "/etc/resolv.conf");
  }
  if (failed.empty() && !host.interfaceAddress.empty()) {
    failed = AddInterface(host.interfaceAddress);
    if (!failed.empty()) failed = refused + failed;
  }
  return failed;
}

inline void Report(int fd, const std::string& text) {
  const std::string cut = text.substr(0, kReportLimit);
  for (size_t at = 0; at < cut.size();) {
    const ssize_t n = write(fd, cut.data() + at, cut.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Runs the body, sends its failures through fd, and answers the exit status
// that tells them.
inline int RunAndReport(const std::function<void()>& body, int fd) {
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                       &results);
    body();
  }
  std::string text;
  std::string skips;
  bool failed = false;
  bool skipped = false;
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& r = results.GetTestPartResult(i);
    failed = failed || r.failed();
    skipped = skipped || r.skipped();
    text += std::string(r.file_name() != nullptr ? r.file_name() : "?") + ":" + std::to_string(r.line_number()) +
            ": " + r.message() + "\n";
    if (r.skipped()) skips += r.message();
  }
  // A skip is told as the body said it: what the machine lacks.
  Report(fd, failed || !skipped ? text : skips);
  return failed ? 1 : (skipped ? kBodySkipped : 0);
}

// In the child, whose mounts are its own already: the body runs in a child
// of its own that is the first process of a new id space and sees it in
// /proc; answers what the body's process answered.
inline int RunWithOwnProcessIds(const std::function<void()>& body, int fd) {
  if (unshare(CLONE_NEWPID) != 0) {
    Report(fd, "no host of the test's own: " + Failed("unshare(process ids)"));
    return kRefused;
  }
  const pid_t first = fork();
  if (first < 0) {
    Report(fd, "no host of the test's own: " + Failed("fork"));
    return kRefused;
  }
  if (first == 0) {
    // Ends with the child the test waits for (and with it every process of
    // the id space), should the test give up on it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      Report(fd, "no host of the test's own: " + Failed("mount /proc"));
      _exit(kRefused);
    }
    _exit(RunAndReport(body, fd));
  }
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// What the child wrote, until its end of the pipe closes or a second passes.
inline std::string Collect(int fd) {
  std::string text;
  for (int round = 0; round < 1000; ++round) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) break;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace privatehost

// How long a child on its own host may take by default: three quarters of
// the case's time, the rest left for its end and the report. The whole body
// of a case runs there, round after round of launched programs, and no fixed
// limit holds: under the thread sanitizer on a busy machine twelve rounds of
// eight, or a thousand programs launched one after another, took over a
// minute, where on a quiet one they take 14 s and 13 s.
inline constexpr std::chrono::seconds kPrivateHostLimit = kCaseTimeout * 3 / 4;

// Runs body in a child on the host and reports its failures (and a child
// that does not end within the limit) here. Answers empty, or the line the
// caller skips with: why the host could not be made, or why the body skipped.
inline std::string RunOnPrivateHost(const PrivateHost& host, const std::function<void()>& body,
                                    std::chrono::seconds within = kPrivateHostLimit) {
  TempDir dir;
  std::ofstream(dir.file("hosts")) << host.hosts;
  std::ofstream(dir.file("nsswitch.conf")) << (host.resolvConf.empty() ? "hosts: files\n" : "hosts: files dns\n");
  if (!host.resolvConf.empty()) std::ofstream(dir.file("resolv.conf")) << host.resolvConf;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return privatehost::Failed("pipe");
  const pid_t child = fork();
  if (child < 0) return privatehost::Failed("fork");
  if (child == 0) {
    close(report[0]);
    const std::string refused = privatehost::Enter(host, dir);
    if (!refused.empty()) {
      privatehost::Report(report[1], refused);
      _exit(privatehost::kRefused);
    }
    _exit(host.ownProcessIds ? privatehost::RunWithOwnProcessIds(body, report[1])
                             : privatehost::RunAndReport(body, report[1]));
  }
  close(report[1]);
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, within);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  const std::string text = privatehost::Collect(report[0]);
  close(report[0]);
  if (!ended) {
    ADD_FAILURE() << "the child on its own host did not end within " << within.count() << " s\n" << text;
    return "";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == privatehost::kRefused) {
    return text.empty() ? "no host of the test's own" : text;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == privatehost::kBodySkipped) return text.empty() ? "skipped" : text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << "\n" << text;
  return "";
}

// A host whose name, qvhost, maps to 127.0.1.1 of its loopback: a listener
// named <port>@qvhost is reached by that name.
inline PrivateHost NamedLoopbackHost() { return {"qvhost", "127.0.0.1 localhost\n127.0.1.1 qvhost\n", ""}; }

// A host of loopback alone that keeps the machine's name and hosts file: for
// a body that listens on the any-address and looks up no name.
inline PrivateHost LoopbackHost() {
  PrivateHost host;
  host.ownNames = false;
  return host;
}

// Process ids of its own and nothing else (the machine's network, name and
// hosts file stay): for a body that only steers the ids the system gives out.
inline PrivateHost OwnProcessIdsHost() {
  PrivateHost host;
  host.ownProcessIds = true;
  host.ownNames = false;
  host.ownNetwork = false;
  return host;
}

}  // namespace qvtest

// Runs the body (a lambda) on the host, skipping the test when the host
// cannot be made here or the body skipped.
#define QV_ON_PRIVATE_HOST(host, ...)                                          \
  do {                                                                         \
    const std::string skipped = qvtest::RunOnPrivateHost((host), __VA_ARGS__); \
    if (!skipped.empty()) GTEST_SKIP() << skipped;                             \
  } while (0)
