// The application's life: environment, link, service, and the exit status.
#include <unistd.h>

#include <algorithm>

#include "application/qvapplication.h"
#include "application/qvsignalend.h"
#include "application/qvstartfailure.h"

namespace Quorvane {

std::atomic<int> RVAbort{0};
std::atomic<int> RVDone{0};
std::atomic<QVLink*> stdlink{nullptr};
RVEnvironment* stdenv = nullptr;
RVYielderFunction stdyielder = nullptr;
RVMessageHandlerFunction stdhandler = nullptr;
char* far_argv[kFarArgvEntries] = {};

namespace {

int ExitStatus() noexcept { return RVDone.load() != 0 ? 0 : 1; }

}  // namespace

int QVServeLink(QVLink* link) noexcept {
  QVNoteLinkOpened(link);
  if (stdhandler != nullptr) RVSetMessageHandler(link, stdhandler);
  // A signal that came while the link was opened ends the program before
  // any connect.
  if (RVEndingSignal.load() == 0 && RVInstall(link) != 0) {
    QVNoteLinkConnected(link);
    while (RVAnswer(link) == RV_RESUME_PACKET && refuse_to_be_a_frontend(link) != 0) {
    }
  } else if (RVError(link) != 0 && RVEndingSignal.load() == 0) {
    // Told as a failed open is: a program that never connected says why.
    RVAlert(RVLinkEnvironment(link), RVErrorMessage(link));
  }
  QVNoteClosing();
  RVClose(link);
  return ExitStatus();
}

int _RVMain(char** begin, char** end, const char* command) noexcept {
  if (stdenv == nullptr) stdenv = RVInitialize(nullptr);
  if (stdenv == nullptr) {
    // Told as a link that cannot be opened is, or the program would end
    // with status 1 and say nothing.
    QVAlertStartFailure();
    return ExitStatus();
  }
  if (stdhandler == nullptr) stdhandler = RVDefaultHandler;

  // Without a terminal the open asks nothing, so a signal that comes while
  // it makes the link's files may wait for it and close the link; on a
  // terminal the open may ask for the link, and a signal then acts at once.
  QVSignalMeaningNow.store(isatty(STDIN_FILENO) != 0 ? kSignalAsBefore : kSignalClosesLink);
  int error = 0;
  QVLink* link = command != nullptr
                     ? RVOpenString(stdenv, command, &error)
                     : RVOpenArgcArgv(stdenv, static_cast<int>(end - begin), begin, &error);
  if (link == nullptr) {
    const char* message = RVErrorString(stdenv, error);
    const std::string said = QVOpenFailureText(message, error);
    RVAlert(stdenv, said.empty() ? message : said.c_str());
  } else {
    QVServeLink(link);
  }
  QVNoteClosing();
  RVDeinitialize(stdenv);
  stdenv = nullptr;
  QVSignalMeaningNow.store(kSignalAsBefore);
  return ExitStatus();
}

int RVMain(int argc, char** argv) noexcept {
  if (argc < 0 || (argc > 0 && argv == nullptr)) return ExitStatus();
  return _RVMain(argv, argv + argc, nullptr);
}

int RVMainArgv(char** begin, char** end) noexcept {
  // far_argv holds kFarArgvEntries: a longer vector is refused before any
  // link is opened rather than written past its end.
  if (begin == nullptr || end < begin || end - begin > kFarArgvEntries) return 1;
  char** past = std::copy(begin, end, far_argv);
  return _RVMain(far_argv, past, nullptr);
}

int RVMainString(const char* command) noexcept { return _RVMain(nullptr, nullptr, command); }

}  // namespace Quorvane
