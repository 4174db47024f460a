/*
 * Writes a record, a pair of ints, as the text "first:second\n" and reads it back. A zero side is
 * written as nothing and read back as 0. Reading cuts the text at its first NUL and then at its
 * first line feed. It needs a colon there and reads a leading signed decimal on each side of it;
 * bad text throws badRecordFile.
 */
#include "device/qvshmrecordfileformat.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "utilities/qvdecimal.h"
#include "utilities/qvexception.h"

namespace Quorvane {

namespace {

constexpr char kSourceFile[] = "device/qvshmrecordfileformat";

[[noreturn]] void InvalidFormat(unsigned int line) {
  throw QVException("Record file has invalid format.", kSourceFile, line,
                    qvexceptiontype::badRecordFile, 0);
}

// A signed decimal at the start of text, blanks first, stopping at the first
// character that cannot continue it; no digits is 0, and a number no process
// id holds makes the file invalid.
int LeadingNumber(const char* text, size_t length) {
  int64_t value = 0;
  // A number outside the int range makes the file invalid, not clipped.
  if (qvdecimal::LeadingNumber(std::string_view(text, length), INT_MIN, INT_MAX, &value) ==
      qvdecimal::Leading::kOutside) {
    InvalidFormat(__LINE__);
  }
  return static_cast<int>(value);
}

}  // namespace

QVSmartPointer<QVData> QVSHMRecordFileFormat::makeFileContents(const QVString& /*segmentName*/,
                                                               const QVSHMRecord& record) const {
  std::string text;
  // For example, {1234, 0} becomes "1234:\n".
  if (record.first != 0) text += std::to_string(record.first);
  text += ':';
  if (record.second != 0) text += std::to_string(record.second);
  text += '\n';
  return QVData::initWithBytesAndLength(text.data(), static_cast<unsigned long>(text.size()));
}

QVSHMRecord QVSHMRecordFileFormat::interpretFileContents(const QVSmartPointer<QVData>& data) const {
  // Null or empty data throws badRecordFile.
  if (!data || data->length() == 0) InvalidFormat(__LINE__);
  const char* bytes = static_cast<const char*>(data->bytes());
  size_t length = static_cast<size_t>(data->length());
  if (const void* zero = std::memchr(bytes, '\0', length)) {
    length = static_cast<size_t>(static_cast<const char*>(zero) - bytes);
  }
  if (const void* lineFeed = std::memchr(bytes, '\n', length)) {
    length = static_cast<size_t>(static_cast<const char*>(lineFeed) - bytes);
  }
  const void* colon = std::memchr(bytes, ':', length);
  if (colon == nullptr) InvalidFormat(__LINE__);
  const size_t split = static_cast<size_t>(static_cast<const char*>(colon) - bytes);
  // For "12:34", split is 2: the left field is "12", and the right starts at byte 3 with length 5
  // - 2 - 1 = 2.
  return {LeadingNumber(bytes, split), LeadingNumber(bytes + split + 1, length - split - 1)};
}

}  // namespace Quorvane
