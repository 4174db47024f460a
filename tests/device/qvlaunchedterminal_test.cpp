// A host that runs on a terminal, as the foreground job, launches a program
// that first asks a question there: the program reads its answer and writes
// to the terminal (with writes by background jobs stopping them), is never
// stopped by the terminal, and connects.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <string>

#include "quorvane.h"
#include "support/qvpseudoterminal.h"
#include "support/qvtest.h"
#include "tests/device/qvlaunchedprograms.h"

namespace {

using namespace qvlaunch;

constexpr auto kHostDeadline = std::chrono::seconds(30);

// The host on the terminal: 0 once its link connected and closed; else the
// step that failed.
int RunHost(const Device& device, const std::string& command) {
  termios settings{};
  if (tcgetattr(STDIN_FILENO, &settings) != 0) return 10;
  settings.c_lflag |= TOSTOP;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) return 11;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 12;
  const Launched launched = Launch(environment, device, command);
  if (launched.link == nullptr) return 13;
  if (RVConnect(launched.link) != 1) return 14;
  if (RVPutMessage(launched.link, kTerminate) != 1) return 15;
  RVClose(launched.link);
  RVDeinitialize(environment);
  return 0;
}

class HostOnATerminal : public testing::TestWithParam<const Device*> {};

TEST_P(HostOnATerminal, TheProgramUsesTheTerminalAndConnects) {
  const Device& device = *GetParam();
  OnHostOf(device, [&] {
    const qvtest::TempDir dir;
    const std::string script = dir.file("asks");
    WriteScript(script, "IFS= read -r answer < /dev/tty\necho \"read $answer\" > /dev/tty\nexec '" + kProgram +
                            "' \"$@\"\n");
    int terminal = -1;
    int hostTerminal = -1;
    const std::string missing = qvtest::OpenPseudoTerminal(&terminal, &hostTerminal);
    if (!missing.empty()) GTEST_SKIP() << missing;
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      close(terminal);
      _exit(login_tty(hostTerminal) == 0 ? RunHost(device, script) : 9);
    }
    close(hostTerminal);
    ASSERT_EQ(write(terminal, "yes\n", 4), 4);
    // What the terminal shows, read as it comes so that no write waits for
    // room, until the host has ended.
    std::string shown;
    int status = 0;
    const bool ended = qvtest::WaitUntil(
        [&] {
          pollfd entry{terminal, POLLIN, 0};
          char bytes[256];
          while (poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0) {
            const ssize_t got = read(terminal, bytes, sizeof bytes);
            if (got <= 0) break;
            shown.append(bytes, static_cast<size_t>(got));
          }
          return waitpid(host, &status, WNOHANG) == host;
        },
        kHostDeadline);
    if (!ended) {
      kill(host, SIGKILL);
      waitpid(host, &status, 0);
    }
    close(terminal);
    ASSERT_TRUE(ended) << "the host still waits; the terminal showed: " << shown;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host status " << status << "; shown: " << shown;
    EXPECT_NE(shown.find("read yes"), std::string::npos) << "the terminal showed: " << shown;
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, HostOnATerminal, testing::ValuesIn(EveryDevice()), DeviceRowName);

}  // namespace
