// The child table: launched children and how they ended.
#include "device/qvchild.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <new>
#include <vector>

#include "utilities/qvchildendwatch.h"
#include "utilities/qvchildreaper.h"
#include "utilities/qvsignalhandlermanager.h"
#include "utilities/qvsignalsblocked.h"

namespace {

using ChildMap = std::map<pid_t, _qvchildstatus*>;

// Keeps this thread's SIGCHLD handler out of the table while it changes, and
// waits out a reap running on another thread. A reap that came while the
// table was held is made on leaving it: its SIGCHLD will not come again.
class TableHeld {
 public:
  explicit TableHeld(_qvchild* table) noexcept : blocked_({SIGCHLD}), table_(table) {
    while (table_->busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~TableHeld() {
    table_->busy.clear();
    if (table_->reapWanted.load()) qvchild_wait_for_pid(table_);
  }
  TableHeld(const TableHeld&) = delete;
  TableHeld& operator=(const TableHeld&) = delete;

 private:
  Quorvane::SignalsBlocked blocked_;  // given back after the reap above
  _qvchild* table_;
};

bool Final(const _qvchildstatus& status) { return status.kind == 1 || status.kind == 2; }

void Note(_qvchildstatus* status, int32_t raw, int32_t kind, int32_t value) {
  status->rawStatus.store(raw);
  status->value.store(value);
  status->kind.store(kind);
}

// A kept child's stops and goes on: its end is the keeper's to collect.
void CollectStops(pid_t pid, _qvchildstatus* status) {
  siginfo_t info;
  for (;;) {
    info.si_pid = 0;
    const int got = waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WCONTINUED | WNOHANG);
    if (got != 0 || info.si_pid != pid) return;
    if (info.si_code == CLD_CONTINUED) {
      Note(status, 0xffff, 0, 0);
    } else {
      Note(status, (info.si_status << 8) | 0x7f, 3, info.si_status);
    }
  }
}

// How a kept child ended, once the keeper has reaped it. With the table held.
void Learn(pid_t pid, _qvchildstatus* status) {
  if (!status->kept.load() || Final(*status)) return;
  Quorvane::QVChildReaper::End end;
  if (!Quorvane::QVChildReaper::endOf(pid, &end) || !end.ended) return;
  if (end.killed) {
    Note(status, end.value & 0x7f, 2, end.value);
  } else {
    Note(status, (end.value & 0xff) << 8, 1, end.value);
  }
}

void Classify(_qvchildstatus* status, int raw) {
  int32_t kind = 1;
  int32_t value = WEXITSTATUS(raw);
  if (WIFCONTINUED(raw)) {
    kind = 0;
    value = 0;
  } else if (WIFSTOPPED(raw)) {
    kind = 3;
    value = WSTOPSIG(raw);
  } else if (WIFSIGNALED(raw)) {
    kind = 2;
    value = WTERMSIG(raw);
  }
  Note(status, raw, kind, value);
}

// A child may have stopped, gone on and ended since the last reap: each
// report is taken in turn, the last one stands; an ended child is final.
void ReapAll(_qvchild* table) {
  const int savedErrno = errno;
  for (auto& [pid, status] : *table->children) {
    if (Final(*status)) continue;
    if (status->kept.load()) {
      CollectStops(pid, status);
      continue;
    }
    int raw = 0;
    while (waitpid(pid, &raw, WNOHANG | WUNTRACED | WCONTINUED) == pid) {
      Classify(status, raw);
      if (Final(*status)) {
        // Its id is free from here: a watch that knows it by id alone must
        // count it ended even once another process holds that id.
        Quorvane::QVChildEndWatch::childReaped(pid);
        break;
      }
    }
  }
  errno = savedErrno;
}

void Reset(_qvchild* table, qv_allocator_fn allocator, qv_deallocator_fn deallocator) {
  table->allocator = allocator;
  table->deallocator = deallocator;
  table->children = nullptr;
  table->busy.clear();
  table->reapWanted.store(false);
}

// One word of a child's record, -1 when the table has none. Looked up with
// the table held: a launch on another thread inserts and erases records, and
// the map must not change under the look-up nor the record go after it.
int32_t Read(_qvchild* table, pid_t pid, std::atomic<int32_t> _qvchildstatus::*word) {
  if (table == nullptr || table->children == nullptr) return -1;
  TableHeld held(table);
  auto found = table->children->find(pid);
  if (found == table->children->end()) return -1;
  Learn(pid, found->second);
  return (found->second->*word).load();
}

}  // namespace

_qvchild* qvchild_new(qv_allocator_fn allocator, qv_deallocator_fn deallocator) noexcept {
  if (allocator == nullptr || deallocator == nullptr) return nullptr;
  void* block = allocator(sizeof(_qvchild));
  if (block == nullptr) return nullptr;
  _qvchild* table = new (block) _qvchild;
  if (qvchild_initialize(table, allocator, deallocator) == nullptr) {
    table->~_qvchild();
    deallocator(block);
    return nullptr;
  }
  table->isStatic = 0;
  return table;
}

_qvchild* qvchild_initialize(_qvchild* table, qv_allocator_fn allocator, qv_deallocator_fn deallocator) noexcept {
  if (table == nullptr || allocator == nullptr || deallocator == nullptr) return nullptr;
  Reset(table, allocator, deallocator);
  table->isStatic = 1;
  table->children = new (std::nothrow) ChildMap();
  return table->children == nullptr ? nullptr : table;
}

void qvchild_destroy(_qvchild* table) noexcept {
  if (table == nullptr) return;
  if (table->children != nullptr) {
    for (auto& [pid, status] : *table->children) {
      if (status->kept.load()) Quorvane::QVChildReaper::forget(pid);
      table->deallocator(status);
    }
    delete table->children;
    table->children = nullptr;
  }
  if (table->isStatic == 0) {
    qv_deallocator_fn deallocator = table->deallocator;
    table->~_qvchild();
    deallocator(table);
  }
}

int qvchild_insert_pid(_qvchild* table, pid_t pid, int descriptor) noexcept {
  if (table == nullptr || table->children == nullptr) return kQVChildFailure;
  TableHeld held(table);
  if (auto found = table->children->find(pid); found != table->children->end()) {
    if (!Final(*found->second)) return kQVChildSuccess;
    // The ended child's id went to this one: the record is this one's now,
    // for it must be reaped and kept as its own.
    if (found->second->kept.load()) Quorvane::QVChildReaper::forget(pid);
    table->deallocator(found->second);
    table->children->erase(found);
  }
  void* block = table->allocator(sizeof(_qvchildstatus));
  if (block == nullptr) return kQVChildFailure;
  auto* status = new (block) _qvchildstatus();
  status->open.store(true);
  try {
    table->children->emplace(pid, status);
  } catch (...) {
    table->deallocator(status);
    return kQVChildFailure;
  }
  // Kept, it is reaped whatever the host's signal mask; else SIGCHLD reaps.
  if (descriptor >= 0) status->kept.store(Quorvane::QVChildReaper::keep(pid, descriptor, table, true));
  if (!status->kept.load()) Quorvane::QVSignalHandlerManager::needChildSignal();
  return kQVChildSuccess;
}

int qvchild_delete_pid(_qvchild* table, pid_t pid) noexcept {
  if (table == nullptr || table->children == nullptr) return kQVChildFailure;
  TableHeld held(table);
  auto found = table->children->find(pid);
  if (found != table->children->end()) {
    if (found->second->kept.load()) Quorvane::QVChildReaper::forget(pid);
    table->deallocator(found->second);
    table->children->erase(found);
  }
  return kQVChildSuccess;
}

int qvchild_remove_dead_pids(_qvchild* table) noexcept {
  if (table == nullptr || table->children == nullptr) return kQVChildFailure;
  TableHeld held(table);
  for (auto it = table->children->begin(); it != table->children->end();) {
    Learn(it->first, it->second);
    // An open link has yet to read how its child ended.
    if (Final(*it->second) && !it->second->open.load()) {
      if (it->second->kept.load()) Quorvane::QVChildReaper::forget(it->first);
      table->deallocator(it->second);
      it = table->children->erase(it);
    } else {
      ++it;
    }
  }
  return kQVChildSuccess;
}

void qvchild_link_closed(_qvchild* table, pid_t pid) noexcept {
  if (table == nullptr || table->children == nullptr) return;
  TableHeld held(table);
  auto found = table->children->find(pid);
  if (found != table->children->end()) found->second->open.store(false);
}

int qvchild_wait_for_pid(_qvchild* table) noexcept {
  if (table == nullptr || table->children == nullptr) return kQVChildFailure;
  // The note goes first: a holder that lets go after this sees it; one that
  // let go before leaves the table free here. A reap asked for while this
  // one ran is made by the next round.
  table->reapWanted.store(true);
  while (table->reapWanted.load()) {
    if (table->busy.test_and_set()) return kQVChildSuccess;
    table->reapWanted.store(false);
    ReapAll(table);
    table->busy.clear();
  }
  return kQVChildSuccess;
}

int qvchild_hand_over_unended(_qvchild* table) noexcept {
  if (table == nullptr || table->children == nullptr) return kQVChildFailure;
  qvchild_wait_for_pid(table);
  std::vector<pid_t> unended;
  {
    TableHeld held(table);
    try {
      for (const auto& [pid, status] : *table->children) {
        if (!Final(*status)) unended.push_back(pid);
      }
    } catch (...) {
      return kQVChildFailure;
    }
  }
  for (const pid_t pid : unended) Quorvane::QVChildReaper::handOver(pid);
  return kQVChildSuccess;
}

int32_t qvchild_get_pid_status(_qvchild* table, pid_t pid) noexcept { return Read(table, pid, &_qvchildstatus::kind); }

int32_t qvchild_get_stop_value(_qvchild* table, pid_t pid) noexcept { return Read(table, pid, &_qvchildstatus::value); }
