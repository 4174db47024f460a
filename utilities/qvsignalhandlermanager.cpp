#include "utilities/qvsignalhandlermanager.h"

#include <errno.h>

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "utilities/platform/qvsignals.h"
#include "utilities/qvexception.h"
#include "utilities/qvhostsigpipe.h"
#include "utilities/qvsignalarms.h"
#include "utilities/qvthreads.h"

namespace Quorvane {

namespace {

constexpr char kSourceFile[] = "utilities/qvsignalhandlermanager";

using HandlerMap = std::map<uintptr_t, QVSignalHandler>;
using HandlerTables = std::map<int, HandlerMap>;  // signal index (number - 1) -> registrations

// Everything below except the dispatch tables is guarded by HandlerTableLock().
HandlerTables* handlerTables = nullptr;
uint64_t numberOfManagers = 0;
bool currentlyHandlingSignals = false;

// A child of the library's hears of its end by SIGCHLD alone (see
// needChildSignal). Set under the lock, read also without it.
std::atomic<bool> childSignalNeeded{false};

// Read and written without the lock (also by other threads), hence atomic;
// constant-initialised, so usable before the program's entry runs.
std::atomic<uint64_t> signalDispositionBits{QVSignalHandlerDispositionSet::kAll};

// What the dispatching handler reads in signal context: an immutable copy of
// one signal's callable registrations, published whole with one atomic store.
// A table is freed only when no dispatch is under way, so a handler that
// loaded it can always finish walking it.
struct DispatchEntry {
  struct sigaction action;
  bool preexistingOrExternal;
};
struct DispatchTable {
  std::vector<DispatchEntry> entries;
};
std::atomic<const DispatchTable*> dispatchTables[maxSignalHandlerNumber];
std::atomic<int> activeDispatches{0};
std::vector<const DispatchTable*>* retiredTables = nullptr;

// The disposition that stood before the dispatching handler replaced it,
// SIG_DFL and SIG_IGN included, so it can be put back exactly.
struct OriginalDisposition {
  bool saved = false;
  struct sigaction action;
};
OriginalDisposition originals[maxSignalHandlerNumber];

// Where a link of the library's ignored the signal in place of the
// dispatching handler, that ignore as the system then showed it: the
// library's, not the program's. Its mask holds every signal but the ignored
// one, which tells it from an ignore the program sets over it (that holds
// none, the one alone, or all of them). The two are compared as the system
// shows them: a run-time checker may show another mask than was set (the
// thread sanitizer shows every ignore alike, and there they are one).
struct LinkIgnoreRecord {
  bool set = false;
  struct sigaction shown;
};
LinkIgnoreRecord ignoredForALink[maxSignalHandlerNumber];

struct sigaction LinkIgnore(int number) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigfillset(&action.sa_mask);
  sigdelset(&action.sa_mask, number);
  return action;
}

bool SameIgnoreQ(const struct sigaction& one, const struct sigaction& other) {
  if ((one.sa_flags & SA_SIGINFO) != 0 || (other.sa_flags & SA_SIGINFO) != 0) return false;
  if (one.sa_handler != SIG_IGN || other.sa_handler != SIG_IGN || one.sa_flags != other.sa_flags) return false;
  for (int number = 1; number < 32; ++number) {
    if (sigismember(&one.sa_mask, number) != sigismember(&other.sa_mask, number)) return false;
  }
  return true;
}

QVMutexHandle* HandlerTableLock() {
  // Made once, never freed: signal tables outlive every manager.
  static QVMutexHandle* const lock = QVThreadsFactory().CreateUnnamedHandle(QVInProcessMutex, true);
  return lock;
}

bool InRange(int number) { return number >= 1 && number <= maxSignalHandlerNumber; }

uintptr_t DispatcherAddress() { return reinterpret_cast<uintptr_t>(&actualSignalHandler); }

[[noreturn]] void ThrowSigactionError(int err, unsigned int line) {
  throw QVException("installHandlerInSystem caught an error from sigaction.", kSourceFile, line,
                    qvexceptiontype::systemCallFailed, err);
}

void ReclaimRetiredTables() {
  if (retiredTables == nullptr || activeDispatches.load() != 0) return;
  for (const DispatchTable* table : *retiredTables) delete table;
  retiredTables->clear();
}

// Rebuilds what the dispatcher sees for one signal; called under the lock
// after every change of that signal's registrations.
void Publish(int index) {
  DispatchTable* table = nullptr;
  if (handlerTables != nullptr) {
    auto found = handlerTables->find(index);
    if (found != handlerTables->end()) {
      for (const auto& [address, record] : found->second) {
        if (!record.validQ() || address < 2 || address == DispatcherAddress()) continue;
        if (table == nullptr) table = new DispatchTable;
        table->entries.push_back({record.getOSStruct(), record.preExistsQ() || record.externalQ()});
      }
    }
  }
  const DispatchTable* old = dispatchTables[index].exchange(table);
  if (old != nullptr) {
    if (retiredTables == nullptr) retiredTables = new std::vector<const DispatchTable*>;
    retiredTables->push_back(old);
  }
  ReclaimRetiredTables();
}

HandlerMap* FindMap(int number) {
  if (handlerTables == nullptr || !InRange(number)) return nullptr;
  auto found = handlerTables->find(number - 1);
  return found == handlerTables->end() ? nullptr : &found->second;
}

HandlerMap& MakeMap(int number) {
  if (handlerTables == nullptr) handlerTables = new HandlerTables;
  return (*handlerTables)[number - 1];
}

// The dispatching handler run as the handler it replaces asked to be run:
// with its mask (the signals it keeps blocked while it runs) and its flags.
// Without SA_RESTART the signal ends the call it comes in (EINTR); with
// SA_ONSTACK it runs on the alternate stack; with SA_NODEFER the signal is
// not blocked meanwhile; a one-shot handler (SA_RESETHAND) leaves the default
// in place from its first signal on, as the program asked; with SA_NOCLDSTOP
// a child's stop or continue raises nothing; with SA_NOCLDWAIT ended children
// are not kept for a wait. Over a default or an ignore it restarts; over
// itself it keeps its mask and flags.
QVSignalHandler DispatcherFor(int number) {
  const QVSignalHandler dispatcher = QVSignalHandlerManager::theQVHandler(number);
  struct sigaction current;
  std::memset(&current, 0, sizeof current);
  if (sigaction(number, nullptr, &current) != 0) return dispatcher;
  const uintptr_t address = (current.sa_flags & SA_SIGINFO) != 0
                                ? reinterpret_cast<uintptr_t>(current.sa_sigaction)
                                : reinterpret_cast<uintptr_t>(current.sa_handler);
  if (address < 2) return dispatcher;
  constexpr int kTaken = SA_RESTART | SA_ONSTACK | SA_NODEFER | SA_RESETHAND | SA_NOCLDSTOP | SA_NOCLDWAIT;
  struct sigaction action = dispatcher.getOSStruct();
  action.sa_flags = (action.sa_flags & ~kTaken) | (current.sa_flags & kTaken);
  action.sa_mask = current.sa_mask;
  return QVSignalHandler(number, action, false, false, true);
}

// Whether the disposition is the ignore a link of the library's put in the
// dispatching handler's place.
bool LinkIgnoreQ(int number, const struct sigaction& action) {
  const LinkIgnoreRecord& ignored = ignoredForALink[number - 1];
  return ignored.set && SameIgnoreQ(action, ignored.shown);
}

// Installs the dispatching handler and remembers what it replaced, so that
// stopping puts exactly that back. A disposition the program set since the
// last install (over the dispatcher, or between two starts) is its latest
// word and replaces the one remembered; the dispatcher itself and a link's
// ignore are the library's and replace nothing.
QVSignalHandler InstallDispatcher(int number) {
  QVSignalHandler replaced = QVSignalHandlerManager::installHandlerInSystem(DispatcherFor(number));
  OriginalDisposition& original = originals[number - 1];
  if (replaced.getHandlerFunction() != DispatcherAddress() && !LinkIgnoreQ(number, replaced.getOSStruct())) {
    original.action = replaced.getOSStruct();
    original.saved = true;
  }
  return replaced;
}

// Whether what the system runs for the signal is still the library's: the
// dispatching handler, or the ignore a link of the library's put in its
// place. A disposition the program set since (SIG_IGN, SIG_DFL, a handler of
// its own) is the program's, and the library leaves it as it is.
bool LibraryDispositionInPlaceQ(int number) {
  struct sigaction current;
  std::memset(&current, 0, sizeof current);
  if (sigaction(number, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) == 0) return LinkIgnoreQ(number, current);
  return reinterpret_cast<uintptr_t>(current.sa_sigaction) == DispatcherAddress();
}

// A hang-up the program ignores (started under nohup, say) has asked that
// the terminal's going change nothing: the library leaves it ignored, so no
// link ends by it, and a child started later inherits the ignore. Looked at
// each time, since the program may change it between environments.
bool KeptIgnoredQ(int number) {
  if (number != SIGHUP) return false;
  struct sigaction current;
  std::memset(&current, 0, sizeof current);
  if (sigaction(number, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

// Whether a registration of the signal needs the dispatcher in the system.
// The library keeps its children through descriptors of their ends where
// the system gives them, and hears of no end by SIGCHLD: its own records of
// that signal are a fallback for a child kept without one, and until there
// is such a child the host's disposition stands (an ignore keeps having the
// host's children reaped by the system). SIGIO and SIGURG come to the
// library only from descriptors it armed: until one is armed, and once none
// is, the host's disposition stands (a stray SIGURG then ends no wait of
// the host's). A handler the program registered through the public calls
// needs it; the library's own records and the disposition that stood before
// do not.
bool NeedsDispatcherQ(int number, const HandlerMap& map) {
  if (number == SIGCHLD && childSignalNeeded.load()) return true;
  if ((number == SIGIO || number == SIGURG) && QVSignalsArmedQ()) return true;
  if (number != SIGCHLD && number != SIGIO && number != SIGURG) return true;
  for (const auto& entry : map) {
    if (entry.second.preExistsQ() != entry.second.externalQ()) return true;
  }
  return false;
}

// The signal is given back: what the dispatcher replaced, and a link's
// ignore in its place, are no longer the library's to put back.
void Forget(int number) {
  originals[number - 1].saved = false;
  ignoredForALink[number - 1].set = false;
}

// Puts back the remembered disposition, if the dispatcher replaced one and
// the library's disposition still stands. Before a default that would end the
// process, an instance of the signal the library's own descriptors raised and
// no thread took yet is dropped (an ignore drops what is pending): the
// program's default then meets only what comes after.
void RestoreOriginal(int number) {
  OriginalDisposition& original = originals[number - 1];
  if (!original.saved) return;
  const bool ours = LibraryDispositionInPlaceQ(number);
  Forget(number);
  if (!ours) return;
  const struct sigaction& action = original.action;
  if ((action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL &&
      platform::RaisedByTheLibraryAndFatalQ(number)) {
    QVSignalHandlerManager::ignoreSignal(number);
  }
  QVSignalHandlerManager::installHandlerInSystem(QVSignalHandler(number, action, true, true, true));
}

// Counts the dispatch in progress for as long as it walks a table.
class DispatchReader {
 public:
  explicit DispatchReader(int number) {
    activeDispatches.fetch_add(1);
    if (InRange(number)) table_ = dispatchTables[number - 1].load();
  }
  ~DispatchReader() { activeDispatches.fetch_sub(1); }
  DispatchReader(const DispatchReader&) = delete;
  DispatchReader& operator=(const DispatchReader&) = delete;
  const DispatchTable* table() const { return table_; }

 private:
  const DispatchTable* table_ = nullptr;
};

void CallEntry(const DispatchEntry& entry, int number, siginfo_t* info, void* context) {
  if ((entry.action.sa_flags & SA_SIGINFO) != 0) {
    entry.action.sa_sigaction(number, info, context);
  } else {
    entry.action.sa_handler(number);
  }
}

}  // namespace

// ---- QVSignalHandler ----

QVSignalHandler::QVSignalHandler() { std::memset(&osHandlerInfo, 0, sizeof osHandlerInfo); }

QVSignalHandler::QVSignalHandler(const QVSignalHandler& other)
    : QVObject(),
      number(other.number),
      osHandlerInfo(other.osHandlerInfo),
      previouslyExists(other.previouslyExists),
      external(other.external),
      valid(other.valid) {}

QVSignalHandler::QVSignalHandler(int signalNumber, const struct sigaction& info,
                                 bool previouslyExistsFlag, bool externalFlag, bool validFlag)
    : number(signalNumber),
      osHandlerInfo(info),
      previouslyExists(previouslyExistsFlag),
      external(externalFlag),
      valid(validFlag) {}

QVSignalHandler::QVSignalHandler(int signalNumber, QVPlainSignalFunction function,
                                 bool previouslyExistsFlag, bool externalFlag, bool validFlag)
    : QVSignalHandler() {
  number = signalNumber;
  osHandlerInfo.sa_handler = function;
  sigemptyset(&osHandlerInfo.sa_mask);
  previouslyExists = previouslyExistsFlag;
  external = externalFlag;
  valid = validFlag;
}

QVSignalHandler::QVSignalHandler(int signalNumber, QVSiginfoSignalFunction function,
                                 bool previouslyExistsFlag, bool externalFlag, bool validFlag)
    : QVSignalHandler() {
  number = signalNumber;
  osHandlerInfo.sa_sigaction = function;
  osHandlerInfo.sa_flags = SA_SIGINFO;
  sigemptyset(&osHandlerInfo.sa_mask);
  previouslyExists = previouslyExistsFlag;
  external = externalFlag;
  valid = validFlag;
}

QVSignalHandler& QVSignalHandler::operator=(const QVSignalHandler& other) {
  number = other.number;
  osHandlerInfo = other.osHandlerInfo;
  previouslyExists = other.previouslyExists;
  external = other.external;
  valid = other.valid;
  return *this;
}

uintptr_t QVSignalHandler::getHandlerFunction() const {
  if (siginfoHandlerQ()) return reinterpret_cast<uintptr_t>(osHandlerInfo.sa_sigaction);
  return reinterpret_cast<uintptr_t>(osHandlerInfo.sa_handler);
}

void QVSignalHandler::operator()(siginfo_t* info, void* context) const {
  // SIG_DFL and SIG_IGN are dispositions, not functions.
  if (getHandlerFunction() < 2) return;
  if (siginfoHandlerQ()) {
    osHandlerInfo.sa_sigaction(number, info, context);
  } else {
    osHandlerInfo.sa_handler(number);
  }
}

bool QVSignalHandler::operator==(const QVSignalHandler& other) const {
  if (this == &other) return true;
  return number == other.number && getHandlerFunction() == other.getHandlerFunction() &&
         valid == other.valid;
}

void QVSignalHandler::print(std::ostream& os) const {
  os << "<QVSignalHandler><number>" << number << "</number><osHandlerInfo>";
  if (siginfoHandlerQ()) {
    os << "<sigaction>" << (osHandlerInfo.sa_sigaction != nullptr ? 1 : 0) << "</sigaction>";
  } else {
    os << "<handler>" << (osHandlerInfo.sa_handler != nullptr ? 1 : 0) << "</handler>";
  }
  os << "<flags>" << osHandlerInfo.sa_flags << "</flags></osHandlerInfo><previouslyExists>"
     << (previouslyExists ? 1 : 0) << "</previouslyExists><external>" << (external ? 1 : 0)
     << "</external><valid>" << (valid ? 1 : 0) << "</valid></QVSignalHandler>";
}

std::ostream& operator<<(std::ostream& os, const QVSignalHandler& handler) {
  handler.print(os);
  return os;
}

// ---- QVSignalHandlerDispositionSet ----

void QVSignalHandlerDispositionSet::handleSignal(int number) {
  if (InRange(number)) bits |= uint64_t{1} << (number - 1);
}

void QVSignalHandlerDispositionSet::doNotHandleSignal(int number) {
  if (InRange(number)) bits &= ~(uint64_t{1} << (number - 1));
}

bool QVSignalHandlerDispositionSet::getSignalDisposition(int number) const {
  return InRange(number) && ((bits >> (number - 1)) & 1) != 0;
}

void QVSignalHandlerDispositionSet::print(std::ostream& os) const {
  os << "<QVSignalHandlerDispositionSet>";
  for (int number = maxSignalHandlerNumber; number >= 1; --number) {
    os << (getSignalDisposition(number) ? '1' : '0');
  }
  os << "</QVSignalHandlerDispositionSet>";
}

std::ostream& operator<<(std::ostream& os, const QVSignalHandlerDispositionSet& set) {
  set.print(os);
  return os;
}

// ---- QVSignalHandlerManager ----

QVSignalHandlerManager::QVSignalHandlerManager() {
  QVMutex guard(HandlerTableLock());
  if (handlerTables == nullptr) {
    handlerTables = new HandlerTables;
    signalDispositionBits.store(QVSignalHandlerDispositionSet::kAll);
  }
  ++numberOfManagers;
}

QVSignalHandlerManager::~QVSignalHandlerManager() {
  QVMutex guard(HandlerTableLock());
  --numberOfManagers;
  if (numberOfManagers != 0) return;
  childSignalNeeded.store(false);
  if (!currentlyHandlingSignals) return;
  try {
    restorePreviouslyExistingHandlers();
  } catch (const QVException&) {
    // Nothing may leave a destructor; the tables go all the same.
  }
  QVForgetHostSigpipe();
  currentlyHandlingSignals = false;
  delete handlerTables;
  handlerTables = nullptr;
  for (int index = 0; index < maxSignalHandlerNumber; ++index) Publish(index);
  signalDispositionBits.store(QVSignalHandlerDispositionSet::kAll);
}

void QVSignalHandlerManager::setHandler(const QVSignalHandler& handler) {
  const int number = handler.getSignalNumber();
  if (platform::SignalReservedBySystemQ(number)) ThrowSigactionError(EINVAL, __LINE__);
  if (!canHandleSignalFromDisposition(number)) return;
  QVMutex guard(HandlerTableLock());
  MakeMap(number).emplace(handler.getHandlerFunction(), handler);
  Publish(number - 1);
  // Goes through handleSignal so that the handler replaced here is kept too.
  if (currentlyHandlingSignals) handleSignal(number);
}

void QVSignalHandlerManager::setHandlers(const QVSignalHandlerList& handlers) {
  for (const QVSignalHandler& handler : handlers) setHandler(handler);
}

void QVSignalHandlerManager::setHandlerFromOSStruct(int number, const struct sigaction& info,
                                                    bool previouslyExists) {
  setHandler(QVSignalHandler(number, info, previouslyExists, false, true));
}

void QVSignalHandlerManager::setHandlerFromFunction(int number, QVPlainSignalFunction function,
                                                    bool previouslyExists) {
  setHandler(QVSignalHandler(number, function, previouslyExists, false, true));
}

void QVSignalHandlerManager::setHandlerFromFunction(int number, QVSiginfoSignalFunction function,
                                                    bool previouslyExists) {
  setHandler(QVSignalHandler(number, function, previouslyExists, false, true));
}

void QVSignalHandlerManager::clearHandler(const QVSignalHandler& handler) {
  const int number = handler.getSignalNumber();
  if (!canHandleSignalFromDisposition(number)) return;
  QVMutex guard(HandlerTableLock());
  HandlerMap* map = FindMap(number);
  if (map == nullptr) return;
  auto found = map->find(handler.getHandlerFunction());
  if (found == map->end()) return;
  if (handler.preExistsQ() && map->size() == 1) {
    if (LibraryDispositionInPlaceQ(number)) installHandlerInSystem(handler);
    Forget(number);
  }
  map->erase(found);
  Publish(number - 1);
  // With nothing left to dispatch to, the dispatcher would swallow the
  // signal: put back what it replaced.
  if (map->empty() || !NeedsDispatcherQ(number, *map)) RestoreOriginal(number);
}

void QVSignalHandlerManager::clearHandlers(const QVSignalHandlerList& handlers) {
  for (const QVSignalHandler& handler : handlers) clearHandler(handler);
}

void QVSignalHandlerManager::clearHandlerWithFunction(int number, QVPlainSignalFunction function) {
  clearHandler(QVSignalHandler(number, function, false, false, true));
}

void QVSignalHandlerManager::clearHandlerWithFunction(int number,
                                                      QVSiginfoSignalFunction function) {
  clearHandler(QVSignalHandler(number, function, false, false, true));
}

void QVSignalHandlerManager::handleSignal(int number) {
  if (!InRange(number)) return;
  QVMutex guard(HandlerTableLock());
  HandlerMap& map = MakeMap(number);
  if (!canHandleSignalFromDisposition(number) || KeptIgnoredQ(number)) return;
  if (!NeedsDispatcherQ(number, map)) return;
  const QVSignalHandler replaced = InstallDispatcher(number);
  const uintptr_t address = replaced.getHandlerFunction();
  if (address == DispatcherAddress() || LinkIgnoreQ(number, replaced.getOSStruct())) return;
  // The program's latest word: a handler of its own the dispatcher took
  // over earlier, and the program has replaced since, is neither called nor
  // put back any more.
  bool changed = false;
  for (auto entry = map.begin(); entry != map.end();) {
    const QVSignalHandler& record = entry->second;
    if (entry->first != address && record.preExistsQ() && record.externalQ()) {
      entry = map.erase(entry);
      changed = true;
    } else {
      ++entry;
    }
  }
  if (address >= 2 && map.find(address) == map.end()) {
    map.emplace(address, replaced);
    changed = true;
  }
  if (changed) Publish(number - 1);
}

void QVSignalHandlerManager::stopHandlingSignal(int number) {
  if (!canHandleSignalFromDisposition(number)) return;
  QVMutex guard(HandlerTableLock());
  HandlerMap* map = FindMap(number);
  if (map == nullptr) return;
  for (const auto& entry : *map) {
    if (entry.second.preExistsQ()) {
      if (LibraryDispositionInPlaceQ(number)) installHandlerInSystem(entry.second);
      Forget(number);
      return;
    }
  }
  // No earlier handler: the disposition that stood before (SIG_DFL or
  // SIG_IGN) comes back, not a blanket SIG_IGN.
  RestoreOriginal(number);
}

void QVSignalHandlerManager::startHandlingSignals() {
  QVMutex guard(HandlerTableLock());
  if (currentlyHandlingSignals) return;
  for (int index = 0; index < maxSignalHandlerNumber; ++index) {
    HandlerMap* map = FindMap(index + 1);
    if (map != nullptr && !map->empty()) handleSignal(index + 1);
  }
  currentlyHandlingSignals = true;
}

void QVSignalHandlerManager::stopHandlingSignals() {
  QVMutex guard(HandlerTableLock());
  if (!currentlyHandlingSignals) return;
  for (int number = 1; number <= maxSignalHandlerNumber; ++number) stopHandlingSignal(number);
  currentlyHandlingSignals = false;
}

void QVSignalHandlerManager::restorePreviouslyExistingHandlers() {
  QVMutex guard(HandlerTableLock());
  for (int number = 1; number <= maxSignalHandlerNumber; ++number) {
    bool installed = false;
    if (HandlerMap* map = FindMap(number)) {
      const bool ours = LibraryDispositionInPlaceQ(number);
      for (const auto& entry : *map) {
        if (entry.second.preExistsQ() && entry.second.validQ()) {
          if (ours) installHandlerInSystem(entry.second);
          installed = true;
        }
      }
    }
    if (installed) {
      Forget(number);
    } else {
      RestoreOriginal(number);
    }
  }
}

QVSignalHandler QVSignalHandlerManager::installHandlerInSystem(const QVSignalHandler& handler) {
  const int number = handler.getSignalNumber();
  if (platform::SignalReservedBySystemQ(number)) ThrowSigactionError(EINVAL, __LINE__);
  if (number == SIGPIPE) QVNoteHostSigpipe();
  struct sigaction replaced;
  std::memset(&replaced, 0, sizeof replaced);
  if (sigaction(number, &handler.getOSStruct(), &replaced) != 0) {
    ThrowSigactionError(errno, __LINE__);
  }
  return QVSignalHandler(number, replaced, true, true, true);
}

void QVSignalHandlerManager::ignoreForALink(int number) noexcept {
  if (!InRange(number)) return;
  try {
    QVMutex guard(HandlerTableLock());
    const QVSignalHandler replaced =
        installHandlerInSystem(QVSignalHandler(number, LinkIgnore(number), false, false, true));
    // In place of its own ignore, the ignore is the library's to take
    // back. Any handler goes straight back: the program's own, or the
    // library's dispatcher, which calls a handler the program had set and
    // else takes the signal to no effect (the device's sends never raise it
    // anyway). So does an ignore of the program's. Over a default, the
    // default is the program's latest word and comes back at the library's
    // end.
    LinkIgnoreRecord& ignored = ignoredForALink[number - 1];
    const struct sigaction& was = replaced.getOSStruct();
    const bool ours = LinkIgnoreQ(number, was);
    ignored.set = false;
    if (!ours) {
      if ((was.sa_flags & SA_SIGINFO) != 0 || was.sa_handler != SIG_DFL) {
        installHandlerInSystem(replaced);
        return;
      }
      originals[number - 1].action = was;
      originals[number - 1].saved = true;
    }
    std::memset(&ignored.shown, 0, sizeof ignored.shown);
    ignored.set = sigaction(number, nullptr, &ignored.shown) == 0;
  } catch (const QVException&) {
    // A signal the system keeps for itself stays as it is.
  }
}

QVSignalHandler QVSignalHandlerManager::theQVHandler(int number) {
  // Restarting, as a program's own handlers usually are: a signal the library
  // takes must not cut short a read or a wait the host itself is in (unless
  // the handler it replaces asked for that: see DispatcherFor). A wait of the
  // library's that a signal is to end is a poll, which never restarts.
  QVSignalHandler handler(number, &actualSignalHandler, false, false, true);
  struct sigaction action = handler.getOSStruct();
  action.sa_flags |= SA_RESTART;
  return QVSignalHandler(number, action, false, false, true);
}

QVSignalHandler QVSignalHandlerManager::ignoreHandler(int number) {
  return QVSignalHandler(number, SIG_IGN, false, false, true);
}

QVSignalHandler QVSignalHandlerManager::defaultHandler(int number) {
  return QVSignalHandler(number, SIG_DFL, false, false, true);
}

QVSignalHandler QVSignalHandlerManager::ignoreSignal(int number) {
  return installHandlerInSystem(ignoreHandler(number));
}

void QVSignalHandlerManager::needChildSignal() noexcept {
  try {
    QVMutex guard(HandlerTableLock());
    if (childSignalNeeded.exchange(true)) return;
    const HandlerMap* map = FindMap(SIGCHLD);
    if (currentlyHandlingSignals && map != nullptr && !map->empty()) QVSignalHandlerManager().handleSignal(SIGCHLD);
  } catch (...) {
    // The child is reaped by the next sweep all the same.
  }
}

void QVSignalHandlerManager::signalArmsChanged() noexcept {
  try {
    QVMutex guard(HandlerTableLock());
    if (!currentlyHandlingSignals) return;
    for (int number : {SIGIO, SIGURG}) {
      HandlerMap* map = FindMap(number);
      if (map == nullptr || map->empty()) continue;
      if (NeedsDispatcherQ(number, *map)) {
        QVSignalHandlerManager().handleSignal(number);
      } else {
        RestoreOriginal(number);
      }
    }
  } catch (...) {
    // A refused sigaction leaves the disposition as it stood.
  }
}

void QVSignalHandlerManager::setSignalDisposition(int number, bool handle) {
  if (!InRange(number)) return;
  const uint64_t bit = uint64_t{1} << (number - 1);
  if (handle) {
    signalDispositionBits.fetch_or(bit);
  } else {
    signalDispositionBits.fetch_and(~bit);
  }
}

void QVSignalHandlerManager::setSignalDispositions(const QVSignalHandlerDispositionSet& set) {
  signalDispositionBits.store(set.getBits());
}

bool QVSignalHandlerManager::getSignalDisposition(int number) {
  return InRange(number) && ((signalDispositionBits.load() >> (number - 1)) & 1) != 0;
}

bool QVSignalHandlerManager::canHandleSignalFromDisposition(int number) {
  return getSignalDisposition(number);
}

QVSignalHandlerDispositionSet QVSignalHandlerManager::getSignalDispositions() {
  QVSignalHandlerDispositionSet set;
  set.setBits(signalDispositionBits.load());
  return set;
}

void QVSignalHandlerManager::SafeManager::callHandlers(int number, siginfo_t* info,
                                                       void* context) {
  DispatchReader reader(number);
  if (reader.table() == nullptr) return;
  for (const DispatchEntry& entry : reader.table()->entries) CallEntry(entry, number, info, context);
}

void QVSignalHandlerManager::SafeManager::callOnlyPreexistingOrExternalHandlers(
    int number, siginfo_t* info, void* context) {
  DispatchReader reader(number);
  if (reader.table() == nullptr) return;
  for (const DispatchEntry& entry : reader.table()->entries) {
    if (entry.preexistingOrExternal) CallEntry(entry, number, info, context);
  }
}

void QVSignalHandlerManager::SafeManager::callOnlyLibraryHandlers(int number, siginfo_t* info, void* context) {
  DispatchReader reader(number);
  if (reader.table() == nullptr) return;
  for (const DispatchEntry& entry : reader.table()->entries) {
    if (!entry.preexistingOrExternal) CallEntry(entry, number, info, context);
  }
}

bool QVSignalHandlerManager::SafeManager::hasPreexistingOrExternalHandlerQ(int number) {
  DispatchReader reader(number);
  if (reader.table() == nullptr) return false;
  for (const DispatchEntry& entry : reader.table()->entries) {
    if (entry.preexistingOrExternal) return true;
  }
  return false;
}

void QVSignalHandlerManager::print(std::ostream& os) const {
  QVMutex guard(HandlerTableLock());
  os << "<QVSignalHandlerManager><numberOfManagers>" << numberOfManagers
     << "</numberOfManagers><currentlyHandlingSignals>" << (currentlyHandlingSignals ? 1 : 0)
     << "</currentlyHandlingSignals>";
  for (int number = 1; number <= maxSignalHandlerNumber; ++number) {
    const HandlerMap* map = FindMap(number);
    if (map == nullptr || map->empty()) continue;
    os << "<table>";
    for (const auto& [address, record] : *map) {
      os << "<entry><first>" << address << "</first><second>" << record << "</second></entry>";
    }
    os << "</table>";
  }
  os << "</QVSignalHandlerManager>";
}

std::ostream& operator<<(std::ostream& os, const QVSignalHandlerManager& manager) {
  manager.print(os);
  return os;
}

// Runs in signal context: only reads a published table, calls the
// registrations and, for a fault, lets the default end the process. It
// allocates nothing, takes no lock, throws nothing and leaves errno as it
// found it; it stays installed, so it is not put back.
//
// After the registrations ran, a hang-up ends the process by its default
// action (one the program ignores never reaches this handler). Returning
// from SIGSEGV or SIGBUS would run the fault again, for ever.
void actualSignalHandler(int number, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  using Safe = QVSignalHandlerManager::SafeManager;
  // A descriptor of the library's raised it: not the host's signal.
  if (QVLibrarysSignalQ(info)) {
    Safe::callOnlyLibraryHandlers(number, info, context);
    errno = savedErrno;
    return;
  }
  // For these three a handler the process had before stands in for ours.
  const bool ownedBefore = (number == SIGHUP || number == SIGBUS || number == SIGSEGV) &&
                           Safe::hasPreexistingOrExternalHandlerQ(number);
  if (ownedBefore) {
    Safe::callOnlyPreexistingOrExternalHandlers(number, info, context);
  } else {
    Safe::callHandlers(number, info, context);
    if (number == SIGBUS || number == SIGSEGV || number == SIGHUP) {
      struct sigaction fallback;
      std::memset(&fallback, 0, sizeof fallback);
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      sigaction(number, &fallback, nullptr);
      // Blocked while this handler runs; delivered with the default action
      // as soon as it returns.
      raise(number);
    }
  }
  errno = savedErrno;
}

}  // namespace Quorvane
