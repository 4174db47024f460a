/*
 * Splits a link name into its host, data port and message port, and builds a name back from ports.
 * Parse chooses one of four shapes by whether a comma and an "@" occur. A non-empty host given
 * with the link then replaces any host the name held. Port numbers and range checks both go
 * through ReadPort, so they agree on which texts mean any port.
 */
#include "device/qvtcpipname.h"

#include <cstdint>
#include <string_view>

#include "utilities/qvdecimal.h"

namespace Quorvane {

namespace {

// The number at the start of a port text, as the C library's strtol reads
// it; kNone (no digits) is "any port".
qvdecimal::Leading ReadPort(const QVString& text, int64_t* port) {
  return qvdecimal::LeadingNumber(std::string_view(text.data(), text.size()), 0, 65535, port);
}

}  // namespace

QVNameAndPorts QVNameAndPorts::Parse(const QVString& name, const QVString& linkHost) {
  QVNameAndPorts nap;
  const size_t comma = name.find(',');
  const size_t firstAt = name.find('@');
  const size_t lastAt = name.rfind('@');
  const bool hasComma = comma != QVString::npos;
  const bool hasAt = firstAt != QVString::npos;
  if (!hasComma && !hasAt) {
    nap.DataPort = name;
  } else if (!hasComma) {
    nap.DataPort = name.substr(0, firstAt);
    nap.Hostname = name.substr(firstAt + 1);
  } else if (!hasAt) {
    nap.DataPort = name.substr(0, comma);
    nap.MesgPort = name.substr(comma + 1);
  } else {
    nap.DataPort = name.substr(0, firstAt);
    // An "@" that only follows the comma names no host for the data port.
    if (firstAt < comma) nap.Hostname = name.substr(firstAt + 1, comma - firstAt - 1);
    // For example, "5000@h,5001@h" gives firstAt 4, comma 6 and lastAt 11, so MesgPort is "5001".
    // With one "@" before the comma, as in "5000@h,5001", the whole tail is the message port.
    if (lastAt != firstAt && lastAt > comma) {
      nap.MesgPort = name.substr(comma + 1, lastAt - comma - 1);
    } else {
      nap.MesgPort = name.substr(comma + 1);
    }
  }
  if (!linkHost.empty()) nap.Hostname = linkHost;
  return nap;
}

std::ostream& operator<<(std::ostream& os, const QVNameAndPorts& nap) {
  return os << "<QVNameAndPorts><Hostname>" << nap.Hostname << "</Hostname><DataPort>" << nap.DataPort
            << "</DataPort><MesgPort>" << nap.MesgPort << "</MesgPort></QVNameAndPorts>";
}

QVString QVTCPIPLinkName(const QVString& dataPort, const QVString& mesgPort, const QVString& host) {
  QVString name = dataPort + "@" + host;
  // For example, ("5000", "5001", "h") gives "5000@h,5001@h", and an empty message port gives
  // "5000@h".
  if (!mesgPort.empty()) name += "," + mesgPort + "@" + host;
  return name;
}

unsigned short QVTCPIPPortNumber(const QVString& text) {
  int64_t port = 0;
  // Only kFits returns the number. Both kNone and kOutside give 0, so "70000" yields 0.
  return ReadPort(text, &port) == qvdecimal::Leading::kFits ? static_cast<unsigned short>(port) : 0;
}

bool QVTCPIPPortInRange(const QVString& text) {
  int64_t port = 0;
  // Text with no digits counts as in range here, because it means any port.
  return ReadPort(text, &port) != qvdecimal::Leading::kOutside;
}

}  // namespace Quorvane
