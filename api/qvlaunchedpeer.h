// The program a launching link started, watched until the link is connected.
// A program that ends first (it could not start, it crashed, it was killed)
// never connects: every wait of the link for it then ends as the link's loss
// (code 1, as the Pipes device answers for its own dead child) instead of
// lasting for ever. Every device calls the link's yield function while it
// waits for its peer; while a connect runs, the device holds the watch's yield
// function instead, which asks after the program before it calls the link's
// own. The link's own function keeps its place for the calls that set and get
// it.
#pragma once

#include "quorvane.h"
#include "utilities/qvchildendwatch.h"

class QVLink;

struct QVLaunchedPeer {
  QVLaunchedPeer(int child, int descriptor) noexcept : end(child, descriptor) {}
  // A program that ended unconnected may have left named objects and their
  // record (killed midway): they go with the watch, at the link's close.
  ~QVLaunchedPeer();
  QVLaunchedPeer(const QVLaunchedPeer&) = delete;
  QVLaunchedPeer& operator=(const QVLaunchedPeer&) = delete;
  Quorvane::QVChildEndWatch end;
  // The link's own yield function while a connect runs.
  RVYielderFunction linkYield = nullptr;
  bool connecting = false;
};

// A link closed before its program connected ends the program and the
// processes it started (a wrapper and the program it runs): nothing else would
// (a SharedMemory connector run by hand waits for its listener without limit).
// Before the device goes, so that the device's close finds the program's end
// and removes what it left.
void QVEndUnconnectedLaunchedPeer(QVLink* link) noexcept;

// The link waits for this child of the launch to connect; descriptor is the
// child's process descriptor from its launch (taken over; -1 when the system
// gave none). Without memory the link simply is not watched.
void QVAwaitLaunchedPeer(QVLink* link, int child, int descriptor) noexcept;

// The device's connect of a link (under its lock): 0 once connected, else the
// device's code, or 1 when the launched program has ended meanwhile.
long QVConnectLinkDevice(QVLink* link) noexcept;

// The launched program has ended before the link connected.
bool QVLaunchedPeerEndedQ(QVLink* link) noexcept;
// For a wait: readable once the launched program has ended; -1 when the link
// waits for none (or is connected).
int QVLaunchedPeerDescriptor(QVLink* link) noexcept;

// While a connect runs, the link's own yield function is kept here: true when
// the call was served here.
bool QVKeepLinkYield(QVLink* link, RVYielderFunction function) noexcept;
bool QVKeptLinkYield(QVLink* link, RVYielderFunction* function) noexcept;
