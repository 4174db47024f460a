#include "api/qvlaunchedpeer.h"

#include <new>

#include "api/qvlink.h"
#include "utilities/qvunixthreadmodule.h"

namespace {

constexpr long kLinkLost = 1;
// SIGKILL takes effect at once; the bound only guards against a system that
// does not deliver it.
constexpr long kEndWithinMilliseconds = 2000;

// Stands in for the link's yield function during a connect: the program's
// end stops the wait, as a yield function that asks to back out does.
int YieldUnlessPeerEnded(void* cookie, QVYieldParams* record) {
  auto* link = static_cast<QVLink*>(cookie);
  QVLaunchedPeer* peer = link->launchedPeer.get();
  if (peer == nullptr) return 0;
  if (peer->end.endedQ()) return 1;
  return Quorvane::QVCallYielder(peer->linkYield, link, record);
}

}  // namespace

QVLaunchedPeer::~QVLaunchedPeer() {
  if (end.endedQ()) Quorvane::sweepRecordsOfDeadProcesses();
}

void QVEndUnconnectedLaunchedPeer(QVLink* link) noexcept {
  if (link == nullptr) return;
  QVLinkLockGuard guard(link);
  if (link->launchedPeer != nullptr) link->launchedPeer->end.endWithin(kEndWithinMilliseconds);
}

void QVAwaitLaunchedPeer(QVLink* link, int child, int descriptor) noexcept {
  Quorvane::detail::QVUniqueFd owned(descriptor);
  if (link == nullptr) return;
  QVLinkLockGuard guard(link);
  link->launchedPeer.reset(new (std::nothrow) QVLaunchedPeer(child, owned.release()));
}

long QVConnectLinkDevice(QVLink* link) noexcept {
  Quorvane::QVDeviceInstance& device = *link->deviceStack->device;
  QVLaunchedPeer* peer = link->launchedPeer.get();
  long code = 0;
  if (peer == nullptr) {
    device.connect(&code);
    return code;
  }
  long error = 0;
  peer->linkYield = device.getYielder(&error);
  if (error == 0) device.setYielder(&YieldUnlessPeerEnded, link, &error);
  peer->connecting = error == 0;
  device.connect(&code);
  if (peer->connecting) {
    peer->connecting = false;
    device.setYielder(peer->linkYield, link, &error);
  }
  if (code == 0) {
    // Connected: from here its device tells of the peer's end.
    link->launchedPeer.reset();
    return 0;
  }
  return peer->end.endedQ() ? kLinkLost : code;
}

bool QVLaunchedPeerEndedQ(QVLink* link) noexcept {
  return link != nullptr && link->launchedPeer != nullptr && link->launchedPeer->end.endedQ();
}

int QVLaunchedPeerDescriptor(QVLink* link) noexcept {
  if (link == nullptr) return -1;
  QVLinkLockGuard guard(link);
  return link->launchedPeer != nullptr ? link->launchedPeer->end.descriptor() : -1;
}

bool QVKeepLinkYield(QVLink* link, RVYielderFunction function) noexcept {
  QVLaunchedPeer* peer = link->launchedPeer.get();
  if (peer == nullptr || !peer->connecting) return false;
  peer->linkYield = function;
  return true;
}

bool QVKeptLinkYield(QVLink* link, RVYielderFunction* function) noexcept {
  QVLaunchedPeer* peer = link->launchedPeer.get();
  if (peer == nullptr || !peer->connecting) return false;
  *function = peer->linkYield;
  return true;
}
