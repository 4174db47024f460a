// The descriptors the library has armed for signal-driven input. While one
// is armed the library's dispatch takes SIGIO and SIGURG (SIGIO's default
// would end the process); once none is, both are the host's again, so a
// host with no such link meets neither the dispatch nor its interruptions.
#pragma once

#include <signal.h>

namespace Quorvane {

// Takes SIGIO and SIGURG into the library's dispatch, then arms the
// descriptor. false with errno set when the system refuses.
bool QVArmForSignals(int fd) noexcept;

// Disarms the descriptor; with it the last one armed, SIGIO and SIGURG go
// back to what they were. false with errno set when the system refuses.
bool QVDisarmForSignals(int fd) noexcept;

// Whether a descriptor the library armed is still armed. Never blocks.
bool QVSignalsArmedQ() noexcept;

// Whether a SIGIO came from a descriptor the library armed: such a signal is
// the library's alone, and no handler of the host's is called for it.
// Async-signal-safe.
bool QVLibrarysSignalQ(const siginfo_t* info) noexcept;

}  // namespace Quorvane
