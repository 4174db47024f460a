// Transfers of the TCP record and its out-of-band messages: eight-byte
// records on the message connection, or one byte of urgent data without it,
// and the handler that hears them.
#include <sys/socket.h>

#include <cerrno>

#include "device/qvmessagelayer.h"
#include "utilities/platform/qvsigpipeheld.h"
#include "device/qvsockcalls.h"
#include "device/qvtcprecord.h"

namespace Quorvane::tcp {

namespace {

// Reads and writes reset their yield data with different values but the same sleep value.
constexpr int64_t kReadYieldValue = 3;
constexpr int64_t kWriteYieldValue = 4;
constexpr long kYieldSleep = 12;

// This is the adapter the message registry calls. It turns socket_readmsg's -2, 0 and 1 into 0 or
// 1, so only a message that was actually read counts.
int ReadRegistered(void* device, uint64_t* code, uint64_t* argument) {
  return socket_readmsg(static_cast<socket_device*>(device), code, argument) == 1 ? 1 : 0;
}

}  // namespace

// State -1 (an attempt under way) does not count as unconnected, so transfers may run while a
// connect is in progress.
bool Unconnected(const socket_device* record) noexcept { return record->state == 0 && record->connecting == 0; }

long socket_read(socket_device* record, void* buffer, long length) noexcept {
  if (Unconnected(record)) return -2;
  // The yield data lives until unix_read returns and is freed at scope end.
  YieldData yield(kReadYieldValue, kYieldSleep);
  return unix_read(record->dataFd, buffer, length, record->yielder, record->yieldCookie, record->forceYield ? 1 : 0,
                   yield.get());
}

long socket_write(socket_device* record, const void* bytes, long length) noexcept {
  // A zero-length write returns before the connection check, so it reports 0 even without a
  // connection.
  if (length == 0) return 0;
  // The single buffer is wrapped in one iovec so both write paths share RecordWritePieces.
  iovec piece{const_cast<void*>(bytes), static_cast<size_t>(length)};
  return RecordWritePieces(record, &piece, 1);
}

long RecordWritePieces(socket_device* record, iovec* pieces, int count) noexcept {
  if (Unconnected(record)) {
    // errno is set so a caller given -2 can tell that the connection is missing.
    errno = ENOTCONN;
    return -2;
  }
  YieldData yield(kWriteYieldValue, kYieldSleep);
  return unix_write_pieces(QVWriteTarget::kDataSocket, record->dataFd, pieces, count, record->yielder,
                           record->yieldCookie, record->forceYield ? 1 : 0, yield.get());
}

long socket_writemsg(socket_device* record, uint64_t code, uint64_t argument) noexcept {
  if (Unconnected(record)) return kConnectionLost;
  // With a message connection, the code and argument go as one record over it.
  if (record->msgFd >= 0) {
    SigpipeHeld held;
    return unix_writemsg(record->msgFd, code, argument) == 1 ? 0 : kMessageWriteFailed;
  }
  // Urgent data carries one byte: codes 1 to 255 without an argument.
  if (code < 1 || code > 255 || argument != 0 || record->dataFd < 0) return kMessageWriteFailed;
  const unsigned char byte = static_cast<unsigned char>(code);
  // MSG_NOSIGNAL makes a closed connection return an error instead of raising SIGPIPE.
  return qvsock__send(record->dataFd, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1 ? 0 : kMessageWriteFailed;
}

int socket_readmsg(socket_device* record, uint64_t* code, uint64_t* argument) noexcept {
  if (Unconnected(record)) return -2;
  // Returns 0 when unix_select reports nothing waiting or fails.
  if (unix_select(record->msgFd, -1, record->dataFd, 1) <= 0) return 0;
  *code = 0;
  *argument = 0;
  if (record->msgFd < 0) {
    unsigned char byte = 0;
    const ssize_t got = qvsock__recv(record->dataFd, &byte, 1, MSG_OOB);
    // Zero bytes read from the urgent data sets state 0, so the record reads as unconnected unless
    // a connect is under way.
    if (got == 0) {
      record->state = 0;
      return 0;
    }
    if (got != 1) return 0;
    *code = byte;
    // A zero byte is not a message: urgent codes start at 1, which matches what socket_writemsg
    // sends.
    return byte != 0 ? 1 : 0;
  }
  // An incomplete record is kept by the layer for the rest to come.
  return unix_readmsg(record->msgFd, code, argument) == 1 ? 1 : 0;
}

long socket_hasmsg(socket_device* record, long* waiting) noexcept {
  if (Unconnected(record)) {
    *waiting = -2;
    return 1;
  }
  *waiting = unix_select(record->msgFd, -1, record->dataFd, 1);
  // Returns 1 only when the wait failed. It returns 0 whether or not a message waits, and *waiting
  // tells which.
  return *waiting < 0 ? 1 : 0;
}

void socket_setmsghandler(socket_device* record, qv_message_handler handler, void* cookie) noexcept {
  record->handler = handler;
  record->handlerCookie = cookie;
  // Only a connected record (state 1) enters the registry; otherwise the handler is just stored.
  if (record->state != 1) return;
  if (handler == nullptr) unix_rmvmsghandler(record);
  else unix_setmsghandler(record, ReadRegistered, handler, cookie, record->msgFd, record->dataFd);
}

long socket_getmsghandler(socket_device* record, qv_message_handler* handler, void** cookie) noexcept {
  // The handler pointer is required and the cookie is optional.
  if (handler == nullptr) return -1;
  *handler = record->handler;
  if (cookie != nullptr) *cookie = record->handlerCookie;
  return 0;
}

void socket_rmvmsghandler(socket_device* record) noexcept {
  unix_rmvmsghandler(record);
  record->handler = nullptr;
  record->handlerCookie = nullptr;
}

}  // namespace Quorvane::tcp
