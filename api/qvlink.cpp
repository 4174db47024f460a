// Making, establishing, duplicating and destroying links.
#include "api/qvlink.h"

#include "api/qvenvironment.h"
#include "api/qvhandshake.h"
#include "api/qvlaunchedpeer.h"
#include "api/qvlinkparts.h"
#include "api/qvplatformservices.h"
#include "api/qvstream.h"
#include "api/qvsymbolreplacement.h"
#include "api/qvyield.h"

namespace {

// Used both as the pool allocation size and as the window's size and room, so the two always
// agree.
constexpr int64_t kLoopbackWindow = 2048;

// A connect that found no listener yet may be made again.
constexpr long kNoListenerYet = 41;

// Registered through QVSetLinkCloser in QVInternalMake; the two codes QVDestroy reports are
// dropped.
void CloseLink(QVLink* link) {
  long first = 0;
  long second = 0;
  QVDestroy(link, &first, &second);
}

void SetCode(long* out, long code) {
  if (out != nullptr) *out = code;
}

// The base queue and the queue stack over it; 0 or the code.
long BuildQueues(QVLink* link) {
  int error = 0;
  _queue* base = qvqueue_new(link->globals->queueMemory, nullptr, 0, nullptr, &error);
  // If the queue maker gives null without an error, this reports 8.
  if (base == nullptr) return error != 0 ? error : 8;
  const useritem_dkt bottom{base, nullptr, q_thing_dispatch};
  const long code = qvqk__construct(link->globals->queueKit, &link->queueStack, &bottom);
  // The stack did not take the base queue when its construction failed, so the queue is destroyed
  // here.
  if (code != 0) qvqueue_destroy(base);
  return code;
}

void DestroyQueues(QVLink* link) {
  useritem_dkt bottom{};
  // Deconstruction hands back the bottom item, whose value is the base queue made in BuildQueues.
  // An empty bottom frees nothing.
  qvqk__deconstruct(&link->queueStack, &bottom);
  if (bottom.value != nullptr) qvqueue_destroy(static_cast<_queue*>(bottom.value));
}

// Drops one holder of the device stack; the last frees it and, for a loopback
// link, its window.
void ReleaseDeviceStack(QVLink* link) {
  device_kebab* stack = link->deviceStack;
  // The field is cleared before the count drops, so the link never points at a stack already
  // deleted. For example, after one duplicate, references go from 2 to 1 and the stack stays.
  link->deviceStack = nullptr;
  if (stack == nullptr || --stack->references != 0) return;
  // Only a stack without a device owns its window from the pool. A device's window is lent by the
  // device.
  if (!stack->device && stack->window_start != nullptr)
    GeneralDealloc(&link->globals->pool, stack->window_start, nullptr);
  delete stack;
}

void ReleaseWriteState(QVLink* link) {
  write_state* state = link->writeState;
  // With no write state, the read state is left untouched as well.
  if (state == nullptr) return;
  link->writeState = nullptr;
  // The write state is shared with duplicates, so only the last holder deconstructs and frees it.
  // The read state is per link and always goes.
  if (ws__dec_refcnt(state) == 0) {
    ws__deconstruct(state);
    GeneralDealloc(&link->globals->pool, state, nullptr);
  }
  rs_memory_stack memory = QVLinkMemory(link->globals);
  rs__deconstruct(&link->readState, &memory);
}

// The write window: a fresh 2048 bytes from the pool for loopback, else the
// device connects and lends its first window. 0 or the code.
long OpenWindow(QVLink* link) {
  device_kebab* stack = link->deviceStack;
  if (stack->loopback != 0) {
    // A loopback window already allocated is reused; only the cursor and room are reset.
    if (stack->window_start == nullptr) {
      auto* window = static_cast<unsigned char*>(GeneralAlloc(&link->globals->pool, kLoopbackWindow, nullptr));
      if (window == nullptr) return 1;
      stack->window_start = window;
    }
    stack->cursor = stack->window_start;
    stack->window_size = stack->room = kLoopbackWindow;
    return 0;
  }
  if (!stack->device) return 1;
  long code = 0;
  // Remembered in connectPlace, so a connect the yield function stopped later does not connect the
  // device a second time when resumed.
  if (!link->connectPlace.deviceConnected) {
    code = QVConnectLinkDevice(link);
    if (code != 0) return code;
    link->connectPlace.deviceConnected = true;
  }
  const Quorvane::QVDeviceInstance::Window window = stack->device->writeWindow(&code);
  if (code != 0) return code;
  // A device that answers without error but gives no window still fails with 1.
  if (window.first == nullptr) return 1;
  qvs__use_device_window(stack, reinterpret_cast<unsigned char*>(window.first), window.second);
  return 0;
}

// Used when BuildStates fails after OpenWindow. It gives a loopback link's pool window back and
// zeroes its cursor and sizes, so the next OpenWindow allocates again.
void TakeBackLoopbackWindow(QVLink* link) {
  device_kebab* stack = link->deviceStack;
  if (stack->loopback == 0 || stack->device || stack->window_start == nullptr) return;
  GeneralDealloc(&link->globals->pool, stack->window_start, nullptr);
  stack->window_start = stack->cursor = nullptr;
  stack->window_size = stack->room = 0;
}

// The link's states from the negotiated features; 0 or the code.
long BuildStates(QVLink* link, qv_environment* environment, const feature_set& features) {
  int code = 0;
  const _qvnumeric_env_descriptor* remote = nullptr;
  {
    // The numerics lock is held only for the lookup of the peer's description, not while the
    // states are built.
    std::lock_guard<std::mutex> numerics(environment->numericsLock);
    remote = QVPeerNumericEnvDescription(environment->numericMap, features.numerics_id, &code);
  }
  // A lookup that fails without a code reports 56.
  if (remote == nullptr) return code != 0 ? code : 56;
  QVLink_globals* globals = link->globals;
  auto* state = static_cast<write_state*>(GeneralAlloc(&globals->pool, sizeof(write_state), nullptr));
  if (state == nullptr) return 8;
  // A dictionary is passed to the states only while its in-use flag is set; otherwise null.
  Quorvane::QVStringDictionary* symbols = link->symbolDictionaryInUse != 0 ? link->symbolDictionary.get() : nullptr;
  Quorvane::QVStringDictionary* strings = link->stringDictionaryInUse != 0 ? link->stringDictionary.get() : nullptr;
  // The states' constructors answer 1 when built.
  if (ws__construct(state, &features, environment->ownDescriptor, remote, features.string_optimization, symbols,
                    strings) != 1) {
    GeneralDealloc(&globals->pool, state, nullptr);
    return 8;
  }
  // Loopback links always use six-digit escapes; other links take the link's flag, which defaults
  // to 1.
  state->six_digit_escapes = link->deviceStack->loopback != 0 ? 1 : link->sixDigitUnicode;
  // The text converter chooses escaped ASCII by its own copy of the flag.
  state->converter.six_digit = state->six_digit_escapes;
  const rs_memory_stack memory = QVLinkMemory(globals);
  if (rs__construct(&link->readState, state->features.dispatch, state->features.text_environment,
                    state->features.text_factory, &memory, environment->ownDescriptor, remote,
                    features.string_optimization, symbols, strings) != 1) {
    // The read state failed after the write state was built, so the write state is torn down
    // before it is freed.
    ws__deconstruct(state);
    GeneralDealloc(&globals->pool, state, nullptr);
    return 8;
  }
  link->writeState = state;
  link->deviceStack->bytes_flushed = 1;
  return 0;
}

}  // namespace

// The binary types and encodings are intersected with the environment's own. For example, a peer
// encodings mask 0b1011 against our 0b0110 leaves 0b0010. Dispatch and the text settings are not
// intersected; ours replace the peer's.
void QVMaskFeatures(qv_environment* environment, feature_set* features) noexcept {
  const feature_set& own = environment->ownFeatures;
  features->binary_types[0] &= own.binary_types[0];
  features->binary_types[1] &= own.binary_types[1];
  features->encodings.mask &= own.encodings.mask;
  features->dispatch = own.dispatch;
  features->text_environment = own.text_environment;
  features->text_factory = own.text_factory;
}

qv_environment* QVLink::environment() const { return globals != nullptr ? globals->environment : nullptr; }

QVLink::~QVLink() = default;

QVLink* QVInternalMake(QVLink_globals* globals, Quorvane::QVSmartPointer<Quorvane::QVDeviceInstance> device,
                       long* error) noexcept {
  if (globals == nullptr) {
    SetCode(error, 32);
    return nullptr;
  }
  // Set on every make, so the closer is in place before any link exists.
  QVSetLinkCloser(CloseLink);
  QVLink* link = QVAllocLink(globals);
  if (link == nullptr) {
    SetCode(error, 8);
    return nullptr;
  }
  // Error 10 marks a link made but not yet established; RVEstablish only proceeds while it holds
  // 10.
  link->error = 10;
  try {
    link->deviceStack = new device_kebab();
  } catch (...) {
    link->deviceStack = nullptr;
  }
  if (link->deviceStack == nullptr) {
    QVDeallocLink(link);
    SetCode(error, 8);
    return nullptr;
  }
  link->deviceStack->references = 1;
  link->deviceStack->device = device;
  link->nameRecord = QVNewNameRecord(globals);
  // Each later step runs only while code is 0, and the first failure's code is the one reported.
  long code = link->nameRecord == nullptr ? 8 : BuildQueues(link);
  // Remembered for the cleanup below, since later steps may fail after the queues exist.
  bool queuesBuilt = code == 0;
  qv_environment* environment = globals->environment;
  if (code == 0) {
    link->valid = 1;
    RVSetYieldFunction(link, nullptr);
    try {
      globals->addLink(link->nameRecord->number, link);
    } catch (...) {
      code = 8;
    }
  }
  if (code == 0) {
    link->symbolReplacements = QVNewSymbolVariantEnv(environment);
    if (link->symbolReplacements == nullptr) code = 8;
  }
  // A lock is made only for environments with thread-safe links. If making it fails, code 8 sends
  // the link through the cleanup, so no returned link has lockOn set without a lock.
  if (code == 0 && environment != nullptr && environment->threadSafeLinks != 0) {
    link->lock = qvplatform::CreateLinkLockPointer();
    if (!link->lock) code = 8;
    link->lockOn = 1;
  }
  if (code == 0) {
    if (environment != nullptr) link->markPool = environment->memoryPool;
    SetCode(error, 0);
    return link;
  }
  // Teardown runs in roughly the reverse order of building and undoes only what was made.
  if (link->symbolReplacements != nullptr) QVDestroySymbolVariantEnv(link->symbolReplacements);
  if (queuesBuilt) DestroyQueues(link);
  QVDropNameRecord(link, true);
  ReleaseDeviceStack(link);
  QVDeallocLink(link);
  SetCode(error, code);
  return nullptr;
}

int RVEstablish(QVLink* link, feature_set* given) noexcept {
  if (link == nullptr) return 0;
  qv_environment* environment = link->environment();
  QVLinkLockGuard guard(link);
  // A link already established answers 1; a failed link answers 0. Neither retries.
  if (link->error != 10) return link->error == 0 ? 1 : 0;
  QVConnectPlace& place = link->connectPlace;
  long code = 0;
  bool stopped = false;
  // A resumed connect skips the window when an earlier attempt already took it.
  if (!place.windowTaken) {
    code = link->deviceStack == nullptr || environment == nullptr ? 1 : OpenWindow(link);
    place.windowTaken = code == 0;
    // No listener yet, or a yield stop, both count as stopped: the caller may call again and go on
    // from connectPlace.
    stopped = code == kNoListenerYet || qvs__stopped_by_yield(code);
  }
  feature_set features{};
  if (code == 0) {
    // Given features are used as they are, with no handshake and no masking.
    if (given != nullptr) {
      features = *given;
    } else {
      code = feature_greeting(environment, link, link->deviceStack, &link->queueStack, &features);
      stopped = code == kHandshakeStopped;
      if (code == 0) QVMaskFeatures(environment, &features);
    }
  }
  if (code == 0) {
    code = BuildStates(link, environment, features);
    // A failed state build gives back a loopback window, so a later attempt starts from a fresh
    // allocation.
    if (code != 0) TakeBackLoopbackWindow(link);
  }
  // Stopped by the yield function, the device and the handshake keep their
  // place, and the link stays unconnected for the next connect to go on.
  if (stopped) return 0;
  // Reset on both success and failure, so the next establish of a fresh attempt starts from the
  // beginning.
  link->connectPlace = QVConnectPlace();
  if (code == 0) {
    link->error = 0;
    // Read under the lock; the stop takes the lock again to clear it.
    void* const registration = link->serviceRegistration;
    guard.unlock();
    if (registration != nullptr) RVStopRegisteringLinkServiceForLink(environment, link, registration);
    return 1;
  }
  // From here every RVEstablish on this link returns 0 at once.
  link->error = 1;
  return 0;
}

int RVConnect(QVLink* link) noexcept { return RVEstablish(link, nullptr); }

int RVActivate(QVLink* link) noexcept { return RVEstablish(link, nullptr); }

QVLink* RVDuplicateLink(QVLink* source, const char* name, long* error) noexcept {
  if (source == nullptr) {
    SetCode(error, 999);
    return nullptr;
  }
  // A source with a pending error is not duplicated; its code is reported instead.
  if (const long pending = RVError(source); pending != 0) {
    SetCode(error, pending);
    return nullptr;
  }
  QVLink_globals* globals = source->globals;
  QVLink* link = QVAllocLink(globals);
  if (link == nullptr) {
    SetCode(error, 8);
    return nullptr;
  }
  long code = 0;
  bool queuesCopied = false;
  bool readCopied = false;
  {
    QVLinkLockGuard guard(source);
    // The device stack and, below, the write state are shared by reference count under the
    // source's lock. The queue stack and read state are copied.
    link->deviceStack = source->deviceStack;
    ++link->deviceStack->references;
    link->nameRecord = QVNewNameRecord(globals);
    if (link->nameRecord == nullptr) code = 8;
    if (code == 0) {
      code = qvqk__copy_construct(&link->queueStack, &source->queueStack);
      queuesCopied = code == 0;
    }
    if (code == 0) {
      link->writeState = source->writeState;
      ws__inc_refcnt(link->writeState);
      const rs_memory_stack memory = QVLinkMemory(globals);
      readCopied = rs__copy_construct(&link->readState, &source->readState, &memory) == 1;
      if (!readCopied) code = 8;
    }
  }
  if (code == 0) {
    link->valid = 1;
    if (name != nullptr && RVSetName(link, name) == nullptr) code = 8;
  }
  if (code == 0) {
    try {
      globals->addLink(link->nameRecord->number, link);
    } catch (...) {
      code = 8;
    }
  }
  if (code == 0) {
    link->symbolReplacements = QVDuplicateSymbolVariantEnv(source->symbolReplacements);
    if (link->symbolReplacements == nullptr) code = 8;
  }
  if (code == 0) {
    qv_environment* environment = link->environment();
    // A duplicate shares its source's lock while the source has it on, so both ends serialize on
    // one mutex.
    if (source->lockOn != 0) {
      link->lock = source->lock;
    } else if (environment != nullptr && environment->threadSafeLinks != 0) {
      // A thread-safe environment never hands out a link without a lock.
      link->lock = qvplatform::CreateLinkLockPointer();
      if (!link->lock) code = 8;
    }
    // lockOn follows whether a lock ended up present.
    link->lockOn = link->lock ? 1 : 0;
  }
  if (code == 0) {
    if (source->symbolDictionaryInUse != 0) {
      link->symbolDictionary = source->symbolDictionary;
      link->symbolDictionaryInUse = 1;
    }
    if (source->stringDictionaryInUse != 0) {
      link->stringDictionary = source->stringDictionary;
      link->stringDictionaryInUse = 1;
    }
    link->sixDigitUnicode = source->sixDigitUnicode;
    link->markPool = source->markPool;
    SetCode(error, 0);
    return link;
  }
  if (link->symbolReplacements != nullptr) QVDestroySymbolVariantEnv(link->symbolReplacements);
  if (readCopied) {
    rs_memory_stack memory = QVLinkMemory(globals);
    rs__deconstruct(&link->readState, &memory);
  }
  // Only the count drops here; the source still holds the write state.
  if (link->writeState != nullptr) ws__dec_refcnt(link->writeState);
  link->writeState = nullptr;
  if (queuesCopied) DestroyQueues(link);
  // The name is cleared first, because RVSetName above may have given the record pool text.
  if (link->nameRecord != nullptr) {
    RVSetName(link, nullptr);
    QVDropNameRecord(link, true);
  }
  ReleaseDeviceStack(link);
  QVDeallocLink(link);
  SetCode(error, code);
  return nullptr;
}

void QVDestroy(QVLink* link, long* first, long* second) noexcept {
  SetCode(first, 0);
  SetCode(second, 0);
  if (link == nullptr) return;
  RVStopLoggingStream(link);
  // Runs before the device goes, so the device's close finds the program ended.
  QVEndUnconnectedLaunchedPeer(link);
  {
    QVLinkLockGuard guard(link);
    // Only an established link has pending output to flush.
    if (link->error == 0) RVFlush(link);
    // The user's function runs while the name record and states still exist.
    if (link->nameRecord != nullptr && link->nameRecord->user_function != nullptr)
      link->nameRecord->user_function(link);
    RVSetName(link, nullptr);
    QVDropNameRecord(link, false);
    ReleaseWriteState(link);
    DestroyQueues(link);
    // The device's close may ask the link's yield function (a TCPIP close
    // that waits for its peer): a call that function makes on the link
    // finds it lost and refuses, instead of meeting what is already freed.
    link->error = 1;
    ReleaseDeviceStack(link);
    if (link->symbolReplacements != nullptr) QVDestroySymbolVariantEnv(link->symbolReplacements);
    link->symbolReplacements = nullptr;
  }
  // Done outside the guard, because the stop takes the link's lock itself, as in RVEstablish.
  if (link->serviceRegistration != nullptr)
    RVStopRegisteringLinkServiceForLink(link->environment(), link, link->serviceRegistration);
  link->error = 999;
  link->valid = 0;
  QVDeallocLink(link);
}

int QVMakeMarkPool(QVLink* link) noexcept {
  if (link == nullptr) return 0;
  qv_environment* environment = link->environment();
  QVLinkLockGuard guard(link);
  if (environment != nullptr) link->markPool = environment->memoryPool;
  return 1;
}

void QVMakeLoopback(QVLink* link) noexcept {
  if (link == nullptr || link->deviceStack == nullptr) return;
  QVLinkLockGuard guard(link);
  link->deviceStack->loopback = 1;
  link->symbolDictionaryInUse = 0;
  link->stringDictionaryInUse = 0;
  qv_environment* environment = link->environment();
  if (environment == nullptr) return;
  std::lock_guard<std::mutex> numbering(environment->loopbackLock);
  // A counter that has fallen below -1 starts again from 0; -1 itself is handed out as it is.
  if (environment->loopbackCounter < -1) environment->loopbackCounter = 0;
  link->deviceStack->loopback_number = environment->loopbackCounter++;
}

int RVIsLinkLoopback(QVLink* link) noexcept {
  if (link == nullptr) return 0;
  QVLinkLockGuard guard(link);
  return link->deviceStack != nullptr && link->deviceStack->loopback != 0 ? 1 : 0;
}

void QVSetConnectionMode(QVLink* link, int32_t mode) noexcept {
  if (link != nullptr) link->connectionMode = mode;
}

// Switching the lock on again makes a new lock; any retired one stays in retiredLock.
void RVEnableLinkLock(QVLink* link) noexcept {
  if (link == nullptr || link->lockOn != 0) return;
  link->lock = qvplatform::CreateLinkLockPointer();
  if (link->lock) link->lockOn = 1;
}

void RVDisableLinkLock(QVLink* link) noexcept {
  if (link == nullptr || link->lockOn == 0) return;
  link->lockOn = 0;
  // The handle is kept in retiredLock, so a guard that took the mutex just before still unlocks a
  // live one.
  link->retiredLock = link->lock;
  link->lock = Quorvane::QVSmartPointer<Quorvane::QVMutexHandle>();
}

int RVValid(QVLink* link) noexcept {
  if (link == nullptr) return 0;
  QVLinkLockGuard guard(link);
  return link->valid;
}
