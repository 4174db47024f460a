/*
 * Fills the outputs of a link opening from an argument vector. argv_to_open_parameters copies the
 * shared option table and points each row at a caller's output or at a local flag. It then parses
 * with the environment's allocator and adjusts the results: it strips a "debug:" protocol prefix
 * in any case, adds the started-by-host option bit, and lets the launch, create or connect flags
 * replace the mode. argv_to_open_request passes a request's fields to it.
 */
#include "user/qvopenparameters.h"

#include <iterator>

#include "device/qvdeviceparameters.h"

namespace {

constexpr char kDebugPrefix[] = "debug:";
// 6, the prefix without its NUL.
constexpr size_t kDebugPrefixLength = sizeof kDebugPrefix - 1;

// Compares the first six characters, folding only ASCII capitals. A shorter string fails at its
// NUL before reading past it: "debug" stops at index 5, where NUL is not ':', while "DEBUG:TCP"
// matches.
bool DebugProtocolQ(const char* protocol) {
  for (size_t i = 0; i < kDebugPrefixLength; ++i) {
    char c = protocol[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDebugPrefix[i]) return false;
  }
  return true;
}

}  // namespace

long argv_to_open_parameters(qv_environment* environment, long argc, char** argv, const char** protocol,
                             uint64_t* mode, const char** name, const char** host, const char** authentication,
                             const char** device, uint64_t* options, QVArgvUsedSet* used) {
  *mode = 0;
  *name = "";
  *host = "";
  *protocol = "";
  // Returns 0 here with mode, name, host and protocol reset. Options, authentication and device
  // are left untouched.
  if (environment == nullptr || environment->linkOptionRows == 0) return 0;
  // The destinations are this call's own: parses on other threads never
  // write into them, nor this one into theirs.
  qvoption_row rows[std::size(linkopen_arguments)];
  std::copy(std::begin(linkopen_arguments), std::end(linkopen_arguments), rows);
  // The flag options write into these locals, not into the caller's memory.
  int64_t launch = 0;
  int64_t create = 0;
  int64_t connect = 0;
  int64_t startedByHost = 0;
  rows[QVLINKOPT_QUORVANE].destination = &startedByHost;
  rows[QVLINKOPT_NAME].destination = name;
  rows[QVLINKOPT_PROTOCOL].destination = protocol;
  rows[QVLINKOPT_MODE].destination = mode;
  rows[QVLINKOPT_HOST].destination = host;
  rows[QVLINKOPT_OPTIONS].destination = options;
  rows[QVLINKOPT_LAUNCH].destination = &launch;
  rows[QVLINKOPT_CREATE].destination = &create;
  rows[QVLINKOPT_CONNECT].destination = &connect;
  rows[QVLINKOPT_AUTHENTICATION].destination = authentication;
  rows[QVLINKOPT_DEVICE].destination = device;
  const mempool_qvt pool{environment->allocate, environment->deallocate};
  const long result = _parse_argv(argc, argv, rows, nullptr, used, &pool);
  // A negative result is returned as it is, and outputs the parser wrote before failing keep what
  // it wrote.
  if (result < 0) return result;
  // Only a positive parse result strips the prefix. The pointer moves past it, so "debug:TCP"
  // becomes "TCP".
  if (result > 0 && DebugProtocolQ(*protocol)) *protocol += kDebugPrefixLength;
  if (startedByHost != 0) *options |= Quorvane::kQVOptionStartedByHost;
  // Launch wins over create, and create over connect. With none of them set, the mode stays as the
  // mode option parsed it, or 0.
  if (launch != 0) {
    *mode = QVLINKMODE_LAUNCH;
  } else if (create != 0) {
    *mode = QVLINKMODE_LISTEN;
  } else if (connect != 0) {
    *mode = QVLINKMODE_CONNECT;
  }
  return result;
}

long argv_to_open_request(qv_environment* environment, long argc, char** argv, qvopen_request* request,
                          QVArgvUsedSet* used) {
  return argv_to_open_parameters(environment, argc, argv, &request->protocol, &request->mode, &request->name,
                                 &request->host, &request->authentication, &request->device, &request->options,
                                 used);
}
