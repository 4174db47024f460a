/*
 * Builds and reads the TXT record of a service announced through the DNS-SD calls in a
 * QVDNSSDFunctions table. For registration, QVRegistrationTXTEntries makes the key/value list,
 * QVTXTEntriesFitQ checks each item's size, and a QVServiceTXT writes the items into a record that
 * Length and Bytes then expose. For resolving, QVReadResolveReply reads the same keys back and
 * fills any gaps with defaults made from the port and the interface or host.
 */
#include "utilities/qvservicetxt.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "utilities/qvdecimal.h"
#include "utilities/qvexception.h"
#include "utilities/qvservicediscovery.h"

namespace Quorvane {

namespace {
constexpr char kSourceFile[] = "utilities/qvservicetxt";
constexpr char kEarlyKeyFailure[] = "TXTRecordSetValue returned an error in DarwinServiceManager::registerLinkService";
constexpr char kLateKeyFailure[] = "txtRecordSetValue returned an error in DarwinServiceManager::registerLinkService";

bool GivenQ(const char* text) { return text != nullptr && *text != '\0'; }

QVString Decimal(long value) { return ToQVString(std::to_string(value)); }

// The value of key as zero-terminated text; false when the record lacks it.
bool TXTValue(const platform::QVDNSSDFunctions& functions, uint16_t length, const unsigned char* record,
              const char* key, QVString* value) {
  if (record == nullptr || functions.txtContainsKey(length, record, key) == 0) return false;
  uint8_t size = 0;
  const void* bytes = functions.txtGetValuePtr(length, record, key, &size);
  // A key that is present without a value yields an empty value, which still counts as found.
  if (bytes == nullptr) {
    value->clear();
    return true;
  }
  const auto* text = static_cast<const char*>(bytes);
  // Stops at the first zero byte inside the value, so the text never runs past size bytes.
  value->assign(text, strnlen(text, size));
  return true;
}

// The decimal value at the start of text, as the C library's atoi reads it;
// a value no int holds reads as no value (0), since clamped it would stand
// for every option bit.
int LeadingInt(const QVString& text) {
  int64_t value = 0;
  const bool fits = qvdecimal::LeadingNumber(text.c_str(), INT_MIN, INT_MAX, &value) == qvdecimal::Leading::kFits;
  return fits ? static_cast<int>(value) : 0;
}
}  // namespace

QVTXTEntries QVRegistrationTXTEntries(int options, uint16_t port, const char* interfaceText, const char* protocol,
                                      const char* linkName) {
  QVTXTEntries entries;
  entries.push_back({"options", Decimal(options), kEarlyKeyFailure});
  if (GivenQ(interfaceText)) entries.push_back({"interface", QVString(interfaceText), kEarlyKeyFailure});
  entries.push_back({"protocol", QVString(GivenQ(protocol) ? protocol : "TCPIP"), kLateKeyFailure});
  QVString name;
  if (GivenQ(linkName)) {
    name = linkName;
  } else {
    // Without a given name, the port and interface make one: port 5000 on interface "en0" gives
    // "5000@en0". QVReadResolveReply builds the same default when reading.
    name = Decimal(port);
    if (GivenQ(interfaceText)) name += QVString("@") + interfaceText;
  }
  entries.push_back({"linkname", name, kLateKeyFailure});
  return entries;
}

bool QVTXTEntriesFitQ(const QVTXTEntries& entries) {
  for (const QVTXTEntry& entry : entries) {
    // An item takes the key, one separator byte and the value: key "options" (7 bytes) with value
    // "12" (2 bytes) takes 10 bytes.
    if (std::strlen(entry.key) + 1 + entry.value.size() > kTXTItemLimit) return false;
  }
  return true;
}

QVServiceTXT::QVServiceTXT(const platform::QVDNSSDFunctions& functions) : functions_(functions) {
  // The record is built inside this object's own buffer_, and the destructor releases it through
  // txtDeallocate.
  functions_.txtCreate(&record_, sizeof buffer_, buffer_);
}

QVServiceTXT::~QVServiceTXT() { functions_.txtDeallocate(&record_); }

void QVServiceTXT::Write(const QVTXTEntries& entries) {
  for (const QVTXTEntry& entry : entries) {
    const platform::QVDNSServiceError error = functions_.txtSetValue(
        &record_, entry.key, static_cast<uint8_t>(entry.value.size()), entry.value.data());
    // The first refused key throws with that entry's message. Keys set before it stay in the
    // record.
    if (error != 0) {
      throw QVException(entry.failure, kSourceFile, __LINE__, qvexceptiontype::systemCallFailed,
                        QVConvertToSDError(error));
    }
  }
}

uint16_t QVServiceTXT::Length() const { return functions_.txtGetLength(&record_); }

const void* QVServiceTXT::Bytes() const { return functions_.txtGetBytesPtr(&record_); }

QVResolvedService QVReadResolveReply(const platform::QVDNSSDFunctions& functions, const char* hostTarget,
                                     uint16_t networkPort, uint16_t txtLength, const unsigned char* txtRecord) {
  QVResolvedService service;
  QVString value;
  QVString defaultName = Decimal(ntohs(networkPort));
  if (TXTValue(functions, txtLength, txtRecord, "interface", &value)) {
    defaultName += "@" + value;
  } else if (hostTarget != nullptr) {
    QVString host(hostTarget);
    if (!host.empty() && host.back() == '.') host.pop_back();
    defaultName += "@" + host;
  }
  if (TXTValue(functions, txtLength, txtRecord, "options", &value)) service.options = LeadingInt(value);
  if (TXTValue(functions, txtLength, txtRecord, "protocol", &value)) service.protocol = value;
  // An empty linkname counts as absent, so the default name is used instead.
  if (TXTValue(functions, txtLength, txtRecord, "linkname", &value) && !value.empty()) {
    service.linkName = value;
  } else {
    service.linkName = defaultName;
  }
  return service;
}

}  // namespace Quorvane
