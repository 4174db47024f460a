// A link's yield function, message handler and out-of-band messages, kept by
// its device; a loopback link holds one pending message itself.
#include "api/qvlink.h"
#include "api/qvstream.h"
#include "api/qvyield.h"

namespace {

// The device of a link that has one: null without device stack, for a
// loopback link, or with an empty handle.
Quorvane::QVDeviceInstance* DeviceOf(QVLink* link) {
  device_kebab* stack = link->deviceStack;
  // A loopback link keeps its message on the stack and has no device to address.
  if (stack == nullptr || stack->loopback != 0) return nullptr;
  return stack->device.get();
}

int SendMessage(QVLink* link, long code, long argument, bool withArgument) {
  if (link == nullptr) return 0;
  QVLinkLockGuard guard(link);
  device_kebab* stack = link->deviceStack;
  // A code or argument that is negative as a 32-bit value is refused with 0 before anything is
  // stored or sent.
  if (stack == nullptr || static_cast<int32_t>(code) < 0 || (withArgument && static_cast<int32_t>(argument) < 0))
    return 0;
  const int32_t sent = static_cast<int32_t>(code);
  // For codes 5 and 8, qvs__size(stack) replaces any caller argument; other calls without an
  // argument send 0.
  if (sent == 5 || sent == 8) argument = static_cast<long>(qvs__size(stack));
  else if (!withArgument) argument = 0;
  // A loopback keeps a single message: a second put before a get overwrites the first.
  if (stack->loopback != 0) {
    stack->message_code = sent;
    stack->message_argument = argument;
    return 1;
  }
  if (!stack->device) return 0;
  long error = 0;
  stack->device->writeMessage(sent, argument, &error);
  return error == 0 ? 1 : 0;
}

}  // namespace

int RVSetYieldFunction(QVLink* link, qv_yield_function function) noexcept {
  if (link == nullptr) return 0;
  QVLinkLockGuard guard(link);
  device_kebab* stack = link->deviceStack;
  if (stack == nullptr || stack->loopback != 0) return 0;
  // The flag is recorded even when no device exists yet; that case answers 1.
  stack->yield_set = function != nullptr ? 1 : 0;
  if (!stack->device) return 1;
  // When QVKeepLinkYield accepts the function it is held on the link side and the device is not
  // told.
  if (QVKeepLinkYield(link, function)) return 1;
  long error = 0;
  stack->device->setYielder(function, link, &error);
  return error == 0 ? 1 : 0;
}

qv_yield_function RVGetYieldFunction(QVLink* link) noexcept {
  if (link == nullptr) return nullptr;
  QVLinkLockGuard guard(link);
  Quorvane::QVDeviceInstance* device = DeviceOf(link);
  if (device == nullptr) return nullptr;
  // A function kept on the link side takes precedence over the one the device reports.
  if (qv_yield_function kept = nullptr; QVKeptLinkYield(link, &kept)) return kept;
  long error = 0;
  const Quorvane::QVDeviceYieldFunction function = device->getYielder(&error);
  return error == 0 ? function : nullptr;
}

qv_yield_function RVYieldFunction(QVLink* link) noexcept { return RVGetYieldFunction(link); }

int RVSetMessageHandler(QVLink* link, qv_message_handler handler) noexcept {
  if (link == nullptr) return 0;
  QVLinkLockGuard guard(link);
  Quorvane::QVDeviceInstance* device = DeviceOf(link);
  if (device == nullptr) return 0;
  long error = 0;
  device->setHandler(handler, link, &error);
  return error == 0 ? 1 : 0;
}

qv_message_handler RVGetMessageHandler(QVLink* link) noexcept {
  if (link == nullptr) return nullptr;
  QVLinkLockGuard guard(link);
  Quorvane::QVDeviceInstance* device = DeviceOf(link);
  if (device == nullptr) return nullptr;
  long error = 0;
  const Quorvane::QVDeviceMessageHandler handler = device->getHandler(&error);
  return error == 0 ? handler : nullptr;
}

qv_message_handler RVMessageHandler(QVLink* link) noexcept { return RVGetMessageHandler(link); }

int RVPutMessage(QVLink* link, long code) noexcept { return SendMessage(link, code, 0, false); }

int RVPutMessageWithArg(QVLink* link, long code, long argument) noexcept {
  return SendMessage(link, code, argument, true);
}

int RVGetMessage(QVLink* link, int* code, int* argument) noexcept {
  if (link == nullptr) return 0;
  QVLinkLockGuard guard(link);
  device_kebab* stack = link->deviceStack;
  if (stack == nullptr) return 0;
  long gotCode = 0;
  long gotArgument = 0;
  int answer = 1;
  if (stack->loopback != 0) {
    gotCode = static_cast<long>(stack->message_code);
    gotArgument = static_cast<long>(stack->message_argument);
    // Reading clears the pending message, so each message is delivered once; a code of 0 reads as
    // none.
    stack->message_code = stack->message_argument = 0;
    if (gotCode == 0) return 0;
  } else {
    if (!stack->device) return 0;
    long error = 0;
    const std::pair<long, long> message = stack->device->readMessage(&error);
    // With error 18 the call answers 0 and leaves both outputs untouched. Any other error still
    // hands out what was read, answering -1.
    if (error == 18) return 0;
    gotCode = message.first;
    gotArgument = message.second;
    if (error != 0) answer = -1;
  }
  if (code != nullptr) *code = static_cast<int>(gotCode);
  if (argument != nullptr) *argument = static_cast<int>(gotArgument);
  return answer;
}

int RVMessageReady(QVLink* link) noexcept {
  if (link == nullptr) return 0;
  QVLinkLockGuard guard(link);
  device_kebab* stack = link->deviceStack;
  if (stack == nullptr) return 0;
  // On a loopback a message is ready exactly while a nonzero code is pending.
  if (stack->loopback != 0) return stack->message_code != 0 ? 1 : 0;
  if (!stack->device) return 0;
  long error = 0;
  const bool waiting = stack->device->hasMessage(&error);
  // A device error counts as no message waiting.
  return error == 0 && waiting ? 1 : 0;
}
