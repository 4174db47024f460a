// The installed program started as a user starts it by hand: with the words
// given, its input and output on /dev/null, its error output (where it names
// the link it listens on) on a pipe, and the three signals that end it at
// their defaults and unblocked, whatever this test process does with them
// (but a hang-up, when asked, as this process has it: ignored, as nohup
// starts a program).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qvtest {

class ProgramProcess {
 public:
  // syncFolder, when given, is the program's QUORVANE_TMPDIR.
  explicit ProgramProcess(const std::vector<std::string>& words, const std::string& syncFolder = "",
                          bool hangUpAsHere = false) {
    std::vector<std::string> texts{QV_BINARY_DIR "/application/quorvane-algorithm3"};
    texts.insert(texts.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings;
    if (!syncFolder.empty()) settings.push_back("QUORVANE_TMPDIR=" + syncFolder);
    for (char** e = environ; *e != nullptr; ++e) {
      if (syncFolder.empty() || std::string(*e).rfind("QUORVANE_TMPDIR=", 0) != 0) settings.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& s : settings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int says[2];
    if (pipe2(says, O_CLOEXEC) != 0) return;
    says_ = says[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, says[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t ours;
    sigemptyset(&none);
    sigemptyset(&ours);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ours, number);
    if (hangUpAsHere) sigdelset(&ours, SIGHUP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &ours);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(says[1]);
  }
  ~ProgramProcess() {
    if (says_ >= 0) close(says_);
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The name in its "Link created on: ..." line; empty when none came.
  std::string ListensOn() {
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && read(says_, &c, 1) == 1) said += c;
    const std::string marker = "Link created on: ";
    const size_t at = said.find(marker);
    if (at == std::string::npos) return "";
    std::string name = said.substr(at + marker.size());
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
  }

  // All it wrote on its error output, up to the end of it: once the program
  // has ended, what it left there.
  std::string Said() {
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(says_, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    return said;
  }

  // The wait status once it has ended.
  int Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }
  // The same, or -1 when it has not ended within the time.
  int Reap(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = 0;
        return status;
      }
      if ((got < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  pid_t pid_ = 0;
  int says_ = -1;
};

}  // namespace qvtest
