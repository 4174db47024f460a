// The table of children a Pipes environment launched and how each one ended.
// A child listed with its process descriptor is reaped by the last keeper of
// children (utilities/qvchildreaper.h) as it ends, whatever the host's signal
// mask, and the table asks it how the child ended; only its stops are
// collected here. A child without one is reaped here, on SIGCHLD, by
// non-blocking waits. The SIGCHLD handler collects through the table in
// signal context, so the table guards its map with a flag the handler only
// tries: a reap that finds a thread changing the table leaves a note
// instead, and that thread reaps when its change is done.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>

#include "api/qvyield.h"

// Written by a reap, which may run in another thread's SIGCHLD handler; both
// that reap and a read hold the table. Each word is atomic all the same, the
// kind written last.
struct _qvchildstatus {
  std::atomic<int32_t> rawStatus{0};
  std::atomic<int32_t> kind{0};   // 0 running or not yet known, 1 exited, 2 killed, 3 stopped
  std::atomic<int32_t> value{0};  // exit code, killing signal or stop signal
  std::atomic<bool> kept{false};  // the last keeper of children reaps it
  std::atomic<bool> open{false};  // its link is open: how it ended may yet be read
};

struct _qvchild {
  qv_allocator_fn allocator;
  qv_deallocator_fn deallocator;
  std::map<pid_t, _qvchildstatus*>* children;
  int32_t isStatic;
  std::atomic_flag busy;
  std::atomic<bool> reapWanted;  // a reap found the table busy
};

// Result convention of the changing routines.
inline constexpr int kQVChildFailure = 1;
inline constexpr int kQVChildSuccess = 2;

_qvchild* qvchild_new(qv_allocator_fn allocator, qv_deallocator_fn deallocator) noexcept;
_qvchild* qvchild_initialize(_qvchild* table, qv_allocator_fn allocator, qv_deallocator_fn deallocator) noexcept;
void qvchild_destroy(_qvchild* table) noexcept;
// descriptor: the child's process descriptor from its launch (copied; -1
// where the system gave none).
int qvchild_insert_pid(_qvchild* table, pid_t pid, int descriptor = -1) noexcept;
int qvchild_delete_pid(_qvchild* table, pid_t pid) noexcept;
// Drops the children that ended (kinds 1 and 2) and whose links are closed;
// running and stopped ones stay.
int qvchild_remove_dead_pids(_qvchild* table) noexcept;
// The child's link is closed: nobody reads how it ended any more.
void qvchild_link_closed(_qvchild* table, pid_t pid) noexcept;
// Collects every status change waiting for the table's children, so signals
// that merged leave no zombie; an ended child's record is final. Safe in
// signal context.
int qvchild_wait_for_pid(_qvchild* table) noexcept;
// Hands every child of the table that has not ended over to the last keeper
// of children, which reaps it when it ends; for a table whose SIGCHLD
// handling is about to go. The records stay.
int qvchild_hand_over_unended(_qvchild* table) noexcept;
int32_t qvchild_get_pid_status(_qvchild* table, pid_t pid) noexcept;
int32_t qvchild_get_stop_value(_qvchild* table, pid_t pid) noexcept;
