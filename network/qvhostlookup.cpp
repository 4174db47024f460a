/*
 * Reads each host text as a numeric address before any name-service lookup, filling the caller's
 * list.
 */
#include "network/qvhostlookup.h"

namespace Quorvane {

int ReadNumericHost(const char* text, const addrinfo& hints, AddrInfoList* list) {
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  return getaddrinfo(text, nullptr, &numeric, &list->head);
}

int LookUpHost(const char* text, const addrinfo& hints, AddrInfoList* list) {
  const int read = ReadNumericHost(text, hints, list);
  // Only EAI_NONAME falls through; success and other errors return as they are.
  if (read != EAI_NONAME) return read;
  return getaddrinfo(text, nullptr, &hints, &list->head);
}

}  // namespace Quorvane
