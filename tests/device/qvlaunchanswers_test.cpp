// What an open that launches a program answers, on every device (and over
// "Pipes" without the shell too), the same on every run: a program that
// exists opens whatever it does next, even when it ends at once or its
// interpreter is missing, and its connect then finds the link lost; one that
// is missing answers 46; a file or a folder that is no program answers 50.
// A program whose path has a blank in it is found where the path is quoted or
// the blank escaped, and is missing (46) where it is not: the command line's
// first word names the program, on every device.
//
// Each row is launched several times, each open with a wide timer slack on
// the launching thread: any sleep of the launch stretches to milliseconds, so
// a program that ends at once has ended before a look in its first moments
// could miss it, as under a heavy load. And once more with a host that reaps
// its own children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/device/qvwatchdog.h"

namespace {

using namespace qvlaunch;

constexpr int kLaunches = 8;
constexpr unsigned long kSlackNanoseconds = 20'000'000;
constexpr int kOpens = 0;

// What a row launches.
enum class Program {
  kTrue,
  kFalse,
  kScriptWithoutItsInterpreter,
  kMissing,
  kPlainFile,
  kFolder,
  // A program that ends at once, in a folder whose name has a blank, named
  // on the command line as it is, quoted, or with the blank escaped.
  kBlankInPath,
  kBlankInQuotedPath,
  kBlankEscapedInPath,
};

struct Row {
  const char* name;
  Program program;
  long answer;  // the open's error, or kOpens
  long answerWithoutShell;
};

const Row kRows[] = {
    {"True", Program::kTrue, kOpens, kOpens},
    {"False", Program::kFalse, kOpens, kOpens},
    // The shell runs it and fails; exec alone fails to find its interpreter.
    {"BadInterpreter", Program::kScriptWithoutItsInterpreter, kOpens, RV_ERR_EXECUTABLE_NOT_FOUND},
    {"Missing", Program::kMissing, RV_ERR_EXECUTABLE_NOT_FOUND, RV_ERR_EXECUTABLE_NOT_FOUND},
    {"NotExecutable", Program::kPlainFile, RV_ERR_NOT_EXECUTABLE, RV_ERR_NOT_EXECUTABLE},
    {"Folder", Program::kFolder, RV_ERR_NOT_EXECUTABLE, RV_ERR_NOT_EXECUTABLE},
    {"BlankInPath", Program::kBlankInPath, RV_ERR_EXECUTABLE_NOT_FOUND, RV_ERR_EXECUTABLE_NOT_FOUND},
    {"BlankInQuotedPath", Program::kBlankInQuotedPath, kOpens, kOpens},
    {"BlankEscapedInPath", Program::kBlankEscapedInPath, kOpens, kOpens},
};

// A program that ends at once, in the folder "a b" of dir.
std::string ProgramInFolderWithABlank(const qvtest::TempDir& dir) {
  const std::string folder = dir.file("a b");
  mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/ends";
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  chmod(path.c_str(), 0755);
  return path;
}

// The row's command, and what it names made in the folder.
std::string Make(const Row& row, const qvtest::TempDir& dir) {
  const std::string path = dir.file(row.name);
  switch (row.program) {
    case Program::kTrue:
      return "/bin/true";
    case Program::kFalse:
      return "/bin/false";
    case Program::kScriptWithoutItsInterpreter:
      std::ofstream(path) << "#!/nonexistent/interpreter\n";
      chmod(path.c_str(), 0755);
      break;
    case Program::kMissing:
      break;
    case Program::kPlainFile:
      std::ofstream(path) << "data\n";
      chmod(path.c_str(), 0644);
      break;
    case Program::kFolder:
      mkdir(path.c_str(), 0755);
      break;
    case Program::kBlankInPath:
      return ProgramInFolderWithABlank(dir);
    case Program::kBlankInQuotedPath:
      return "'" + qvtest::ShortPath(ProgramInFolderWithABlank(dir)) + "'";
    case Program::kBlankEscapedInPath: {
      std::string escaped = qvtest::ShortPath(ProgramInFolderWithABlank(dir));
      escaped.replace(escaped.find(' '), 1, "\\ ");
      return escaped;
    }
  }
  return path;
}

struct Host {
  const Device* device;
  bool withoutShell;  // a "Pipes" launch told to exec the program itself
  bool reapsItsChildren;
};

std::string HostName(const testing::TestParamInfo<Host>& info) {
  return std::string(info.param.device->name) + (info.param.withoutShell ? "WithoutShell" : "") +
         (info.param.reapsItsChildren ? "_HostReaps" : "");
}

std::vector<Host> EveryHost() {
  std::vector<Host> hosts;
  for (const bool reaps : {false, true}) {
    for (const Device& device : kDevices) {
      hosts.push_back({&device, false, reaps});
      if (std::string(device.name) == "Pipes") hosts.push_back({&device, true, reaps});
    }
  }
  return hosts;
}

// A host's own reaping, as servers and shells do it: any child, at once.
void ReapEveryChild(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

class LaunchAnswers : public testing::TestWithParam<Host> {};

TEST_P(LaunchAnswers, AreTheSameOnEveryRun) {
  const Host& host = GetParam();
  const Device& device = *host.device;
  const std::vector<std::string> more =
      host.withoutShell ? std::vector<std::string>{"-linkoptions", "3"} : std::vector<std::string>{};
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    struct sigaction previous {};
    if (host.reapsItsChildren) {
      struct sigaction reaper {};
      reaper.sa_handler = &ReapEveryChild;
      reaper.sa_flags = SA_RESTART | SA_NOCLDSTOP;
      sigemptyset(&reaper.sa_mask);
      ASSERT_EQ(sigaction(SIGCHLD, &reaper, &previous), 0);
    }
    const qvtest::TempDir dir;
    for (const Row& row : kRows) {
      const std::string command = Make(row, dir);
      const long answer = host.withoutShell ? row.answerWithoutShell : row.answer;
      for (int i = 0; i < kLaunches; ++i) {
        const int slack = prctl(PR_GET_TIMERSLACK);
        ASSERT_EQ(prctl(PR_SET_TIMERSLACK, kSlackNanoseconds), 0);
        const Launched launched = Launch(environment, device, command, more);
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack));
        if (answer != kOpens) {
          EXPECT_EQ(launched.link, nullptr) << row.name << ", launch " << i;
          EXPECT_EQ(launched.error, answer) << row.name << ", launch " << i;
          EXPECT_EQ(launched.program, 0) << row.name << ", launch " << i << ": a child was left";
          if (launched.link != nullptr) RVClose(launched.link);
          continue;
        }
        ASSERT_NE(launched.link, nullptr) << row.name << ", launch " << i << ": error " << launched.error;
        {
          qvtest::Watchdog watchdog(std::chrono::seconds(20), std::string(row.name) + ": RVConnect");
          EXPECT_EQ(RVConnect(launched.link), 0) << row.name << ", launch " << i;
        }
        EXPECT_EQ(RVError(launched.link), kLinkLost) << row.name << ", launch " << i;
        CloseAndCheckNothingIsLeft(launched.link, launched.program);
      }
    }
    if (host.reapsItsChildren) sigaction(SIGCHLD, &previous, nullptr);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, LaunchAnswers, testing::ValuesIn(EveryHost()), HostName);

}  // namespace
