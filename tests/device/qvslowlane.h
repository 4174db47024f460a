// A slow lane on the loopback interface of a network of the test's own: the
// TCP segments a connecting socket sends go out at a trickle, every other
// segment (a listener's side of its connections, and any reset) at once. A
// program that connects and sends then ends long before its last segments
// arrive, and a reset that its closed sockets send overtakes them: so a peer
// meets, every time, what on a busy machine a queue of received packets
// behind another CPU makes it meet only rarely.
//
// The system gives a socket that connects an even port and one that listens
// an odd one (while the range holds free ones of both, as it does in a
// network with only the test in it): that tells the two sides apart.
// Only in a process whose network is its own (tests/device/qvprivatehost.h).
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace qvtest {

// Puts the lane in place: empty, or why it could not (no traffic control
// here, say), for the test to skip with.
inline std::string AddSlowLaneForConnectors() {
  // IPv4 headers on loopback carry no options: the TCP header is at byte 20,
  // its flags at 33 (0x04 the reset), its source port's low bit at 21.
  const char* const steps[] = {
      "tc qdisc add dev lo root handle 1: htb default 10",
      "tc class add dev lo parent 1: classid 1:10 htb rate 10gbit quantum 60000",
      "tc class add dev lo parent 1: classid 1:20 htb rate 16kbit ceil 16kbit burst 200 cburst 200 quantum 1500",
      "tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip protocol 6 0xff match u8 0x04 0x04 at 33 "
      "flowid 1:10",
      "tc filter add dev lo parent 1: protocol ip prio 2 u32 match ip protocol 6 0xff match u16 0x0000 0x0001 at 20 "
      "flowid 1:20",
  };
  for (const char* step : steps) {
    if (std::system((std::string(step) + " >/dev/null 2>&1").c_str()) != 0) return std::string("refused: ") + step;
  }
  return "";
}

// How many packets wait in the slow lane now; -1 when it cannot be told.
// The check that a case holds back what it means to, at the moment it must.
inline long SlowLaneHeldPackets() {
  FILE* shown = popen("tc -s class show dev lo classid 1:20 2>/dev/null", "r");
  if (shown == nullptr) return -1;
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, shown) != nullptr) text += buffer;
  pclose(shown);
  // "backlog <bytes>b <packets>p"
  const size_t at = text.find("backlog ");
  if (at == std::string::npos) return -1;
  const size_t packets = text.find(' ', at + 8);
  return packets == std::string::npos ? -1 : std::strtol(text.c_str() + packets + 1, nullptr, 10);
}

}  // namespace qvtest
