// Making a TCP record: the protocol text, the mode, the name and location,
// and the socket each side starts with.
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "device/qvfileutils.h"
#include "device/qvmessagelayer.h"
#include "device/qvsockcalls.h"
#include "device/qvtcp.h"
#include "device/qvtcprecord.h"
#include "utilities/qvdecimal.h"

namespace Quorvane::tcp {

namespace {

constexpr unsigned long kListen = 2;
constexpr unsigned long kConnect = 4;
// This is compared with the low two option bits. Only the exact value 1 gives acceptAnyHost 0; the
// values 0, 2 and 3 give 1.
constexpr unsigned long kLocallyVisible = 1;
constexpr unsigned long kForceYield = 0x200;

// Both parsers refuse anything above this, so the uint16_t casts below never wrap.
constexpr int64_t kMostPort = 65535;

// Joins name and location with '@', takes the text before the first '@' as the port and the text
// after it as the host, then opens a socket on a port the system picks (0). For example, name
// "5000" with location "alpha" gives peerPort 5000, peerHost "alpha" and name "5000@alpha".
long MakeConnecting(socket_device* record, const char* name, const char* location) {
  char buffer[kParseBufferSize];
  char* port = nullptr;
  char* host = nullptr;
  char* rest = nullptr;
  // This fails only when the joined text and its terminator are longer than the 133-byte buffer.
  if (qvu_parse_name(name, location, buffer, sizeof buffer, &port, &host, &rest, "@") != 0) return kNameMalformed;
  // Read as the C library reads a number (blanks, a sign, digits up to the
  // first other character; none is 0), but a port outside 0-65535 is no
  // port: wrapped, it would name another.
  int64_t peerPort = 0;
  if (qvdecimal::LeadingNumber(port, 0, kMostPort, &peerPort) == qvdecimal::Leading::kOutside) return kNameMalformed;
  int error = 0;
  // A failed socket leaves dataFd at -1, so DropConnections skips it when socket_make destroys the
  // record.
  record->dataFd = new_device(0, &record->localPort, &error);
  if (record->dataFd < 0) return -1;
  record->peerPort = static_cast<uint16_t>(peerPort);
  // An empty host falls back to the world's own host text, which lazy_init filled in before this
  // call.
  std::snprintf(record->peerHost, kHostTextSize, "%s", *host != '\0' ? host : record->globals->host);
  std::snprintf(record->name, kNameSize, "%u@%s", static_cast<unsigned>(record->peerPort), record->peerHost);
  record->listening = 0;
  return 0;
}

// With no name, the socket binds port 0 and the system picks the port. A named port must be all
// digits and at most 65535.
long MakeListening(socket_device* record, const char* name, unsigned long options) {
  record->acceptAnyHost = (options & 3) == kLocallyVisible ? 0 : 1;
  const bool named = *name != '\0';
  // Digits only, and a number a port can be.
  uint64_t port = 0;
  if (named && !qvdecimal::Digits(name, kMostPort, &port)) return kNameMalformed;
  int error = 0;
  record->dataFd = new_device(static_cast<uint16_t>(port), &record->localPort, &error);
  // EADDRINUSE means the port is taken, and -1 means a setup step other than socket or bind
  // failed. Any other errno is a bad name for a named port; for port 0 it is returned as the error
  // itself.
  if (record->dataFd < 0) {
    if (error == EADDRINUSE) return kNameInUse;
    if (error == -1) return -1;
    return named ? kNameMalformed : error;
  }
  record->peerPort = 0;
  record->peerAddress = 0;
  record->peerHost[0] = '\0';
  record->listening = 1;
  // This uses the port read back from the socket, so an unnamed listener shows the port the system
  // chose, e.g. "40123@host".
  std::snprintf(record->name, kNameSize, "%u@%s", static_cast<unsigned>(record->localPort), record->globals->host);
  // The backlog is one pending connection. If this fails, dataFd stays open and socket_make's
  // destroy closes it.
  if (qvsock__listen(record->dataFd, 1) != 0) return -1;
  return 0;
}

}  // namespace

int new_device(uint16_t port, uint16_t* localPort, int* error) noexcept {
  const int fd = qvsock__socket();
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  // The socket options are set before bind, so an address that is still in use after a close can
  // be bound again.
  if (qvsock___reuseaddr(fd) != 0 || qvsock___closeonexec(fd) < 0) {
    *error = -1;
  } else if (qvsock__bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = errno;
  } else if (qvsock__getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = -1;
  } else {
    *localPort = ntohs(address.sin_port);
    return fd;
  }
  // Every failure path closes the socket, so the caller gets only -1 and the cause in *error.
  qvsock__closesocket(fd);
  return -1;
}

socket_device* socket_make(World* world, const char* protocol, unsigned long mode, const char* name,
                           const char* location, unsigned long options, long* error) noexcept {
  // An absent or empty protocol means TCP. Any other text must be "TCP", in any case.
  if (protocol != nullptr && *protocol != '\0' && (std::strlen(protocol) != 3 || strcasecmp(protocol, "TCP") != 0)) {
    *error = kProtocolUnavailable;
    return nullptr;
  }
  // Mode 0 is chosen from the name: a name connects and no name listens.
  if (mode == 0) mode = name != nullptr && *name != '\0' ? kConnect : kListen;
  // A mode with both bits set listens, because kListen is tested first below.
  if ((mode & (kListen | kConnect)) == 0) {
    *error = kModeUnavailable;
    return nullptr;
  }
  if (world->globals == nullptr) {
    *error = kBadWorldArguments;
    return nullptr;
  }
  lazy_init(world->globals);
  auto* record = static_cast<socket_device*>(world->allocator(sizeof(socket_device)));
  if (record == nullptr) {
    *error = kNoMemory;
    return nullptr;
  }
  // The record is zeroed so the handler, the yield function and the state start empty. The
  // descriptors are then set to -1, because 0 is a valid descriptor and DropConnections closes any
  // that is not negative.
  std::memset(record, 0, sizeof(socket_device));
  record->dataFd = record->msgFd = record->listenFd = -1;
  record->globals = world->globals;
  record->forceYield = (options & kForceYield) != 0;
  const char* text = name != nullptr ? name : "";
  *error = (mode & kListen) != 0 ? MakeListening(record, text, options)
                                 : MakeConnecting(record, text, location != nullptr ? location : "");
  // A half-made record goes through the same destroy path, so a socket that was already opened
  // gets closed.
  if (*error != 0) {
    socket_destroy(record);
    return nullptr;
  }
  return record;
}

// Takes the record out of the message registry first. It then stops message notice on each open
// descriptor before closing it and setting it to -1, so a second call closes nothing.
void DropConnections(socket_device* record) noexcept {
  unix_rmvmsghandler(record);
  for (int* fd : {&record->dataFd, &record->msgFd}) {
    if (*fd < 0) continue;
    unix_arrange_to_stop_msgs(*fd);
    qvsock__closesocket(*fd);
    *fd = -1;
  }
}

// The order is: handler cleared, connections closed, kept listening socket settled, and only then
// the memory returned through the world's deallocator.
void socket_destroy(socket_device* record) noexcept {
  socket_rmvmsghandler(record);
  DropConnections(record);
  Settle(record);
  record->globals->deallocator(record);
}

}  // namespace Quorvane::tcp

// Copies the name into buffer, adding the first separator and the location when the location is
// not empty. It splits at the first separator into port and host, then at the second separator
// inside host into host and rest. For example, "80@h:x" with "@:" gives port "80", host "h" and
// rest "x". When a separator is missing, the pointer points at an empty string at the end.
int qvu_parse_name(const char* name, const char* location, char* buffer, size_t size, char** port, char** host,
                   char** rest, const char* separators) noexcept {
  if (name == nullptr) name = "";
  // A null name reads as empty; -1 is returned only for a missing buffer or missing separators.
  if (buffer == nullptr || size == 0 || separators == nullptr || separators[0] == '\0') return -1;
  const bool located = location != nullptr && *location != '\0';
  const size_t nameLength = std::strlen(name);
  const size_t locationLength = located ? std::strlen(location) : 0;
  // The joined text and its terminator must fit: nothing is cut silently.
  if (nameLength + (located ? 1 + locationLength : 0) + 1 > size) return -1;
  std::memcpy(buffer, name, nameLength);
  size_t at = nameLength;
  if (located) {
    buffer[at++] = separators[0];
    std::memcpy(buffer + at, location, locationLength);
    at += locationLength;
  }
  buffer[at] = '\0';
  *port = buffer;
  char* first = std::strchr(buffer, separators[0]);
  if (first != nullptr) {
    *first = '\0';
    *host = first + 1;
  } else {
    *host = buffer + at;
  }
  char* cut = separators[1] != '\0' ? std::strchr(*host, separators[1]) : nullptr;
  if (cut != nullptr) {
    *cut = '\0';
    *rest = cut + 1;
  } else {
    *rest = *host + std::strlen(*host);
  }
  return 0;
}
