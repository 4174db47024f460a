// The device header of the new wire model, and writing one buffer whole over
// an end point.
#include <cstring>

#include "device/qvtcpipdevice.h"
#include "utilities/qvexception.h"

namespace Quorvane {

namespace {

// Names this file's exceptions as their source; the headers' word count is fixed at four, so Words
// and TakeWords always move kWordBytes bytes.
constexpr char kSource[] = "device/qvtcpip";
constexpr int kWords = 4;

}  // namespace

// A write may send only part of what is left, so the loop goes on from where it stopped. For
// example, 100 bytes sent as 60 and then 40 take two calls. A result of zero or less ends the loop
// with false, and the caller is not told how many bytes went before that.
bool QVTCPIPWriteWhole(QVEndPoint& endPoint, const char* buffer, size_t count, QVYieldFunction yield, void* cookie) {
  size_t sent = 0;
  while (sent < count) {
    const ssize_t n = endPoint.WriteAndHandleBlock(buffer + sent, count - sent, yield, cookie);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

QVTCPIPDeviceHeader::QVTCPIPDeviceHeader(const QVVersion& version)
    : major(version.major), minor(version.minor), revision(version.revision) {}

QVString QVTCPIPDeviceHeader::Words() const {
  // The words are copied raw, in host byte order, with no conversion.
  const int32_t words[kWords] = {major, minor, revision, payloadSize};
  static_assert(sizeof words == kWordBytes, "four 32-bit words");
  return QVString(reinterpret_cast<const char*>(words), sizeof words);
}

void QVTCPIPDeviceHeader::TakeWords(const char* bytes) {
  int32_t words[kWords];
  // The bytes are copied first because the caller's buffer need not be aligned for int32_t; the
  // caller must supply at least kWordBytes bytes.
  std::memcpy(words, bytes, sizeof words);
  // The size is checked before any field is assigned, so a refused header leaves the object as it
  // was. For example, a size of 70000 is above 65536 and is refused.
  if (words[3] < 0 || words[3] > kPayloadCap) {
    throw QVException("TCPIP header announces a payload of impossible size.", kSource, __LINE__,
                      qvexceptiontype::badPreamble, 0);
  }
  major = words[0];
  minor = words[1];
  revision = words[2];
  payloadSize = words[3];
  // The old payload is dropped here, so TakePayload must follow with payloadSize bytes.
  payload.reset();
}

void QVTCPIPDeviceHeader::TakePayload(const char* bytes) {
  payload.reset();
  // A size of zero leaves payload null.
  if (payloadSize <= 0) return;
  payload = std::make_unique<char[]>(static_cast<size_t>(payloadSize));
  std::memcpy(payload.get(), bytes, static_cast<size_t>(payloadSize));
}

std::ostream& operator<<(std::ostream& os, const QVTCPIPDeviceHeader& header) {
  return os << "<QVTCPIPDeviceHeader><Version>" << QVVersion(header.major, header.minor, header.revision)
            << "</Version><Payload size=\"" << header.payloadSize << "\">"
            << static_cast<const void*>(header.payload.get()) << "</Payload></QVTCPIPDeviceHeader>";
}

}  // namespace Quorvane
