// The TCP world's state: this machine's host text and address, worked out on
// first use, and the host lookups of the device.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "device/qvsockcalls.h"
#include "device/qvtcprecord.h"
#include "network/qvhostlookup.h"
#include "utilities/platform/qvinterfaceaddress.h"
#include "utilities/qvdecimal.h"

namespace Quorvane::tcp {

namespace {

constexpr size_t kFirstLookupBuffer = 1024;
constexpr size_t kLargestLookupBuffer = 1 << 16;

// The text cut to the field, always terminated.
void CopyCut(char* field, long size, const char* text) {
  const size_t length = std::strlen(text);
  const size_t copied = length < static_cast<size_t>(size) ? length : static_cast<size_t>(size) - 1;
  std::memcpy(field, text, copied);
  field[copied] = '\0';
}

// Calls lookup with a buffer that grows while the resolver asks for more.
// The reentrant calls answer in the buffer: lookups on several threads go on
// at once, none waiting for another.
template <typename Lookup>
struct hostent* Resolve(std::vector<char>* buffer, struct hostent* entry, Lookup lookup) {
  for (size_t size = kFirstLookupBuffer; size <= kLargestLookupBuffer; size *= 2) {
    buffer->assign(size, 0);
    struct hostent* result = nullptr;
    int herror = 0;
    const int failed = lookup(entry, buffer->data(), size, &result, &herror);
    if (failed == ERANGE) continue;
    return failed == 0 ? result : nullptr;
  }
  return nullptr;
}

// The dotted address of this machine's main interface, for a host whose name
// resolves to nothing better than the loopback names; false when there is
// none.
bool socket_desparately_find_ip(char* text, size_t size) { return platform::MainInterfaceAddress(text, size); }

// Dotted decimal, each part a byte, the address built part by part from the
// left; at most four parts, since a fifth would push the first out of the
// 32 bits and name another address. The device reads so the dotted texts the
// system takes for no number (a part 08, a dot at the end).
bool ParseDotted(const char* text, uint64_t* address) {
  constexpr int kMostParts = 4;
  uint64_t result = 0;
  uint64_t part = 0;
  int parts = 0;
  for (const char* at = text;; ++at) {
    if (qvdecimal::IsDigit(*at)) {
      if (!qvdecimal::AppendDigit(&part, static_cast<unsigned>(*at - '0'), 255)) return false;
    } else if (*at == '.' || *at == '\0') {
      if (++parts > kMostParts) return false;
      result = (result << 8) + part;
      part = 0;
      if (*at == '\0') break;
    } else {
      return false;
    }
  }
  *address = result;
  return result != 0;
}

// kRefused: a number of the other family, or a reading that failed.
enum class Numeric { kNumber, kRefused, kName };

// The text as an IPv4 number, asking no name service: first as the system
// reads numbers (as the TCPIP device does), then part by part.
Numeric ReadNumber(const char* text, uint64_t* address) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList list;
  const int read = ReadNumericHost(text, hints, &list);
  if (read == 0 && list.head != nullptr && list.head->ai_family == AF_INET) {
    *address = ntohl(reinterpret_cast<const struct sockaddr_in*>(list.head->ai_addr)->sin_addr.s_addr);
    return Numeric::kNumber;
  }
  if (read != EAI_NONAME) return Numeric::kRefused;
  return ParseDotted(text, address) ? Numeric::kNumber : Numeric::kName;
}

}  // namespace

bool LookUpName(const char* name, uint64_t* address, char* official, long officialSize) noexcept {
  try {
    // A number is its own answer, as the resolver would give it (the text its
    // official name), and never waits for a name server; an IPv6 one names
    // no address of this device.
    uint64_t number = 0;
    const Numeric read = ReadNumber(name, &number);
    if (read == Numeric::kRefused) return false;
    if (read == Numeric::kNumber) {
      if (official != nullptr && static_cast<long>(std::strlen(name)) < officialSize) std::strcpy(official, name);
      *address = number;
      return true;
    }
    std::vector<char> buffer;
    struct hostent entry {};
    struct hostent* found = Resolve(&buffer, &entry, [&](struct hostent* e, char* b, size_t n, struct hostent** r, int* h) {
      return gethostbyname_r(name, e, b, n, r, h);
    });
    if (found == nullptr) return false;
    if (official != nullptr && found->h_name != nullptr && static_cast<long>(std::strlen(found->h_name)) < officialSize) {
      std::strcpy(official, found->h_name);
    }
    *address = 0;
    if (found->h_addrtype != AF_INET || found->h_length != 4 || found->h_addr_list[0] == nullptr) return true;
    uint32_t network = 0;
    std::memcpy(&network, found->h_addr_list[0], 4);
    *address = ntohl(network);
    return true;
  } catch (...) {
    return false;
  }
}

bool LookUpAddress(uint64_t address, char* name, long nameSize, uint64_t compared, bool* matched) noexcept {
  *matched = false;
  name[0] = '\0';
  try {
    const uint32_t network = htonl(static_cast<uint32_t>(address));
    std::vector<char> buffer;
    struct hostent entry {};
    struct hostent* found = Resolve(&buffer, &entry, [&](struct hostent* e, char* b, size_t n, struct hostent** r, int* h) {
      return gethostbyaddr_r(&network, sizeof network, AF_INET, e, b, n, r, h);
    });
    if (found == nullptr) return false;
    if (found->h_name != nullptr) CopyCut(name, nameSize, found->h_name);
    if (found->h_addrtype == AF_INET && found->h_length == 4) {
      for (char** at = found->h_addr_list; *at != nullptr; ++at) {
        uint32_t one = 0;
        std::memcpy(&one, *at, 4);
        if (ntohl(one) == compared) *matched = true;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

socket_globals* socket_init(qv_allocator_fn allocator, qv_deallocator_fn deallocator) noexcept {
  auto* globals = static_cast<socket_globals*>(allocator(sizeof(socket_globals)));
  if (globals == nullptr) return nullptr;
  std::memset(globals, 0, sizeof(socket_globals));
  globals->allocator = allocator;
  globals->deallocator = deallocator;
  return globals;
}

void socket_deinit(socket_globals* globals) noexcept {
  if (globals != nullptr) globals->deallocator(globals);
}

void lazy_init(socket_globals* globals) noexcept {
  if (globals->initialised != 0) return;
  char host[kHostTextSize + 1] = {};
  qvsock__gethostname(host, kHostTextSize);
  CopyCut(globals->host, kHostTextSize, host);
  globals->address = 0;
  char official[kHostTextSize] = {};
  uint64_t address = 0;
  if (!LookUpName(globals->host, &address, official, kHostTextSize)) {
    globals->initialised = 1;
    return;
  }
  if (official[0] != '\0') std::strcpy(globals->host, official);
  if (std::strstr(globals->host, "localhost.localdomain") != nullptr) {
    char text[16] = {};
    if (socket_desparately_find_ip(text, sizeof text)) CopyCut(globals->host, kHostTextSize, text);
  }
  globals->address = address;
  globals->initialised = 1;
}

}  // namespace Quorvane::tcp
