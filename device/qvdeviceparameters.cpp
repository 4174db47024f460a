// Unpacking of the device parameter block.
#include "device/qvdeviceparameters.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "utilities/qvdecimal.h"

namespace Quorvane {

namespace {

// A decimal number filling the whole field; anything else (empty, a sign, a
// stray character, a value beyond the range) reads as 0.
unsigned long ParseDecimal(const QVString& field) {
  uint64_t value = 0;
  const std::string_view text(field.data(), field.size());
  // When Digits answers false the result is 0, so a malformed field cannot be told apart from a
  // field that reads "0".
  return qvdecimal::Digits(text, std::numeric_limits<unsigned long>::max(), &value) ? value : 0;
}

}  // namespace

// Walks the six fields with strnlen, and each must find its NUL inside the bound. For example,
// "tcp\0" followed by five empty fields ends at offset 9 and passes.
bool QVDeviceParameters::WellFormedBlock(const char* block) {
  if (block == nullptr) return false;
  size_t at = 0;
  for (int field = 0; field < 6; ++field) {
    // The previous field's NUL sat on the last allowed byte, so this field would start outside the
    // bound.
    if (at >= kQVDeviceParameterBlockLimit) return false;
    const size_t length = strnlen(block + at, kQVDeviceParameterBlockLimit - at);
    if (at + length == kQVDeviceParameterBlockLimit) return false;  // no NUL within the bound
    at += length + 1;
  }
  return true;
}

QVDeviceParameters::QVDeviceParameters(const char* block, void*) {
  if (block == nullptr) return;
  QVString fields[6];
  size_t at = 0;
  for (QVString& field : fields) {
    // Fields that start at or past the bound keep their empty value. A field that the bound cuts
    // off keeps the bytes up to the bound, because strnlen stops there.
    if (at >= kQVDeviceParameterBlockLimit) break;
    size_t length = strnlen(block + at, kQVDeviceParameterBlockLimit - at);
    field.assign(block + at, length);
    at += length + 1;
  }
  // Fields are taken in block order: protocol, mode, name, location, authentication, options. Only
  // mode and options are read as numbers.
  Protocol = fields[0];
  Mode = ParseDecimal(fields[1]);
  Name = fields[2];
  Location = fields[3];
  Authentication = fields[4];
  Options = ParseDecimal(fields[5]);
}

void QVDeviceParameters::PrintParameters(std::ostream& os) const {
  os << "<QVDeviceParameters><Protocol>" << Protocol << "</Protocol><Name>" << Name
     << "</Name><Location>" << Location << "</Location><Authentication>" << Authentication
     << "</Authentication><Mode>" << Mode << "</Mode><Options>" << Options
     << "</Options></QVDeviceParameters>";
}

std::ostream& operator<<(std::ostream& os, const QVDeviceParameters& parameters) {
  parameters.PrintParameters(os);
  return os;
}

}  // namespace Quorvane
