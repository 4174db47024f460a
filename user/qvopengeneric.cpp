// Opening a link of a protocol and mode: a launch, or a device from the
// device manager, made into a named link.
#include <cstdio>
#include <cstring>

#include "api/qvlaunchedpeer.h"
#include "api/qvyield.h"
#include "device/qvdevicemanager.h"
#include "device/qvdeviceparameters.h"
#include "device/qvpipes.h"
#include "user/qvargvstrings.h"
#include "user/qvlinkoptions.h"
#include "user/qvopen.h"
#include "utilities/qvexception.h"

namespace {

// The device-information code of the process a Pipes device launched.
constexpr unsigned long kLaunchedProcessCode = 0x80000101UL;

// Maps the two launch failures to their error codes: a missing executable gives 46 and one that
// cannot be run gives 50. Any other exception type gives -1.
int LaunchErrorOf(const Quorvane::QVException& exception) {
  switch (exception.getType()) {
    case Quorvane::qvexceptiontype::noExecutable:
      return 46;
    case Quorvane::qvexceptiontype::notExecutable:
      return 50;
    default:
      return -1;
  }
}

// Appends one NUL-terminated field; false when it would pass the limit.
bool AppendField(char* block, size_t& used, const char* text) {
  // The length counts the terminating NUL, so each field keeps its own terminator in the block.
  const size_t length = std::strlen(text) + 1;
  // Two bytes beyond the field are kept free. In a zeroed block this leaves at least two NULs
  // after the last field. For example, with 10 bytes used and "abc" (4 bytes), the field fits only
  // when 16 is within kDeviceBlockLimit.
  if (used + length + 2 > kDeviceBlockLimit) return false;
  std::memcpy(block + used, text, length);
  used += length;
  return true;
}

// Without endpoints the block alone makes the device. If either endpoint is given, both go in as
// extra pointers, data first and then message, even when one of them is null.
Quorvane::QVDeviceResult MakeDevice(qv_environment* environment, const char* block, void* dataEndpoint,
                                    void* messageEndpoint, long* code) {
  Quorvane::QVDeviceManager& manager = *environment->deviceManager;
  if (dataEndpoint == nullptr && messageEndpoint == nullptr) return manager.createDevice(block, code);
  Quorvane::QVDeviceParameters parameters(block);
  parameters.ExtraPointers.push_back(dataEndpoint);
  parameters.ExtraPointers.push_back(messageEndpoint);
  return manager.createDevice(parameters, code);
}

// The device of the request made into a link; null with the error.
QVLink* OpenDevice(qv_environment* environment, const char* protocol, uint64_t mode, const char* name,
                   const char* host, const char* authentication, uint64_t options, void* dataEndpoint,
                   void* messageEndpoint, int* error) {
  // Zeroed so that every byte past the last written field reads as NUL.
  char block[kDeviceBlockLimit] = {};
  // A length of 0 means some field did not fit, so nothing is opened.
  if (QVBuildDeviceBlock(block, protocol, mode, name, host, authentication, options) == 0) {
    *error = kOpenBlockTooLong;
    return nullptr;
  }
  // Without a device manager this returns null and leaves *error as the caller set it, which is -1
  // when called from QVGenericOpen.
  if (!environment->deviceManager) return nullptr;
  long code = 0;
  const Quorvane::QVDeviceResult made = MakeDevice(environment, block, dataEndpoint, messageEndpoint, &code);
  // A nonzero code from the call takes precedence over the error the result carries.
  if (code != 0 || made.isErr()) {
    *error = static_cast<int>(code != 0 ? code : made.error());
    return nullptr;
  }
  const Quorvane::QVSmartPointer<Quorvane::QVDeviceInstance> device = made.unwrap();
  const Quorvane::QVString deviceName = device->name(&code);
  if (code != 0) {
    *error = static_cast<int>(code);
    return nullptr;
  }
  // check_for_single_quotes writes into the copy's buffer in place. The resize then cuts the
  // string at its first NUL, so its length matches what was written.
  Quorvane::QVString linkName = deviceName;
  check_for_single_quotes(deviceName.c_str(), linkName.data());
  linkName.resize(std::strlen(linkName.c_str()));
  code = 0;
  QVLink* link = QVInternalMake(environment->globals, device, &code);
  if (link == nullptr) {
    *error = static_cast<int>(code);
    return nullptr;
  }
  // If the name cannot be set, the new link is destroyed (its two outputs are ignored) and the
  // error is 8.
  if (RVSetName(link, linkName.c_str()) == nullptr) {
    long first = 0;
    long second = 0;
    QVDestroy(link, &first, &second);
    *error = 8;
    return nullptr;
  }
  if (environment->defaultYieldFunction != nullptr) RVSetYieldFunction(link, environment->defaultYieldFunction);
  // A device that started the program itself (Pipes) tells which, and
  // hands over a copy of the process descriptor its launch took: the link
  // watches it as it watches a program the shell launch started.
  if ((mode & QVLINKMODE_LAUNCH) != 0) {
    int32_t child = 0;
    // Only a successful call that gives a positive id makes the link wait on the process. The
    // launch descriptor is passed only when the device's raw function is pipe_main; otherwise -1
    // is passed.
    if (device->callWithSelector(kLaunchedProcessCode, &child, sizeof child) == 0 && child > 0) {
      const auto [object, function] = device->getRawDeviceInterface();
      QVAwaitLaunchedPeer(link, child, function == &pipe_main ? pipe_launched_child_end(object) : -1);
    }
  }
  QVMakeMarkPool(link);
  // Either connecting mode sets connection mode 1. A link that only listens or launches keeps the
  // default.
  if ((mode & (QVLINKMODE_CONNECT | QVLINKMODE_PARENTCONNECT)) != 0) QVSetConnectionMode(link, 1);
  *error = 0;
  return link;
}

}  // namespace

// Writes six NUL-terminated fields in this order: protocol, mode in decimal, name, host,
// authentication, and options in decimal. A null field is written as a lone NUL. For example,
// "TCP", mode 3, three null strings and options 0 take 4+2+1+1+1+2 = 11 bytes. It returns 0 when a
// field does not fit, and the fields written before it stay in the block.
size_t QVBuildDeviceBlock(char (&block)[kDeviceBlockLimit], const char* protocol, uint64_t mode,
                          const char* name, const char* host, const char* authentication, uint64_t options) {
  // 24 bytes hold the 20 digits of the largest 64-bit value plus the NUL.
  char modeText[24];
  char optionsText[24];
  std::snprintf(modeText, sizeof modeText, "%llu", static_cast<unsigned long long>(mode));
  std::snprintf(optionsText, sizeof optionsText, "%llu", static_cast<unsigned long long>(options));
  size_t used = 0;
  for (const char* field : {protocol, static_cast<const char*>(modeText), name, host, authentication,
                            static_cast<const char*>(optionsText)}) {
    if (!AppendField(block, used, field != nullptr ? field : "")) return 0;
  }
  return used;
}

QVLink* QVGenericOpen(qv_environment* environment, const char* protocol, uint64_t mode, const char* name,
                      const char* host, const char* authentication, uint64_t options, void* dataEndpoint,
                      void* messageEndpoint, int* error) noexcept {
  int local = 0;
  // A null error pointer is redirected to a local, so every path can write a result. -1 stands
  // until a path sets its own code.
  if (error == nullptr) error = &local;
  *error = -1;
  if (environment == nullptr || environment->globals == nullptr) {
    *error = 32;
    return nullptr;
  }
  if (protocol == nullptr) protocol = "";
  try {
    // The "Pipes" device starts its program itself.
    if ((mode & QVLINKMODE_LAUNCH) != 0 && std::strcmp(protocol, "Pipes") != 0) {
      // In launch mode, every protocol except Pipes goes through QVLaunch, and an empty protocol
      // becomes SharedMemory. Host and authentication are passed to it as given, even when null.
      return QVLaunch(environment, *protocol != '\0' ? protocol : "SharedMemory", name != nullptr ? name : "",
                      host, authentication, options, error);
    }
    // Pipes in launch mode, and every other mode, open a device. Null name, host and
    // authentication become empty strings here.
    return OpenDevice(environment, protocol, mode, name != nullptr ? name : "", host != nullptr ? host : "",
                      authentication != nullptr ? authentication : "", options, dataEndpoint, messageEndpoint,
                      error);
  } catch (const Quorvane::QVException& exception) {
    *error = LaunchErrorOf(exception);
  } catch (const std::bad_alloc&) {
    *error = 8;
  } catch (...) {
    *error = -1;
  }
  // Reached only after an exception, with *error set by the handler that caught it.
  return nullptr;
}
