// Host texts to addresses, for every device that takes a host text: a text
// the system reads as a number is answered as one, and never waits for a
// name server (nor for another thread's lookup).
#pragma once

#include <netdb.h>

namespace Quorvane {

// getaddrinfo's list, released on every path.
struct AddrInfoList {
  addrinfo* head = nullptr;
  AddrInfoList() = default;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
};

// The text read as a number by the system's rules alone (dotted, shortened
// as in 127.1, parts in octal or hexadecimal, one whole number; IPv6 text),
// asking nothing of any name service: 0 with the list, EAI_NONAME for a text
// that is no number, EAI_ADDRFAMILY for a number of a family other than the
// hints ask for.
int ReadNumericHost(const char* text, const addrinfo& hints, AddrInfoList* list);

// getaddrinfo for the text, read as a number first (above): only a text that
// is no number is looked up.
int LookUpHost(const char* text, const addrinfo& hints, AddrInfoList* list);

}  // namespace Quorvane
