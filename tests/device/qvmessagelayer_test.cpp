// The message layer's descriptor calls: the eight-byte record over a pipe and
// a socket pair (checked against the words decoded independently), the
// yield rules of the waiting read and write, and the readiness wait.
#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/qvmessagelayer.h"
#include "device/qvsockcalls.h"
#include "device/qvmessagetest.h"
#include "support/qvtest.h"
#include "utilities/platform/qvsignaldriven.h"

namespace {

using qvtest::DescriptorPair;

// Names a transport for the trace output and holds the factory that makes a fresh connected pair,
// so each case starts on descriptors that carry no bytes from another case.
struct Transport {
  const char* name;
  DescriptorPair (*make)();
};

const Transport kTransports[] = {{"pipe", &qvtest::MakePipe}, {"socket pair", &qvtest::MakeSocketPair}};

// A value pair handed to unix_writemsg, beside the two 32-bit words the tests expect on the wire
// and back out of unix_readmsg.
struct RecordCase {
  uint64_t code;
  uint64_t argument;
  uint32_t wireCode;  // what travels: the low 32 bits
  uint32_t wireArgument;
};

// The last case carries bits above 32: 0x1ffffffff must travel as 0xffffffff and 0x100000007 as 7,
// so the upper halves are expected to be dropped, not clamped; the all-ones case checks that the
// top 32-bit value passes unchanged.
const RecordCase kRecords[] = {
    {0, 0, 0, 0},
    {1, 2, 1, 2},
    {0x01020304, 0xa0b0c0d0, 0x01020304, 0xa0b0c0d0},
    {4294967295u, 4294967295u, 4294967295u, 4294967295u},
    {0x1ffffffffull, 0x100000007ull, 0xffffffffu, 7},
};

// Builds the expected record: each word goes through htonl, so code 0x01020304 becomes bytes 01 02
// 03 04, followed by the argument in the same order; the two-word array has no padding between the
// words, so the eight bytes copy straight out.
std::vector<unsigned char> Wire(uint32_t code, uint32_t argument) {
  const uint32_t words[2] = {htonl(code), htonl(argument)};
  std::vector<unsigned char> bytes(8);
  std::memcpy(bytes.data(), words, 8);
  return bytes;
}

// A fatal assertion inside a void helper returns only from the helper, so a short write is
// reported while the calling test goes on.
void WriteAll(int fd, const unsigned char* bytes, size_t length) {
  ASSERT_EQ(write(fd, bytes, length), static_cast<ssize_t>(length));
}

// For each transport and record, checks that unix_writemsg answers 1 and puts exactly eight bytes
// on the descriptor: the big-endian code word, then the argument word.
TEST(MessageRecord, GoesOutAsBigEndianCodeThenArgument) {
  for (const Transport& transport : kTransports) {
    for (const RecordCase& c : kRecords) {
      SCOPED_TRACE(std::string(transport.name) + " code " + std::to_string(c.code));
      DescriptorPair pair = transport.make();
      ASSERT_EQ(unix_writemsg(pair.write, c.code, c.argument), 1);
      // The buffer is twice the record size, so a write of more than eight bytes would show up as
      // a read longer than 8.
      unsigned char got[16] = {};
      // One read takes the whole record: it went out in one piece.
      ASSERT_EQ(read(pair.read, got, sizeof got), 8);
      EXPECT_EQ(std::vector<unsigned char>(got, got + 8), Wire(c.wireCode, c.wireArgument));
    }
  }
}

// Splits the wire form at every cut from 0 to 7: the first part alone must answer 0 with both
// outputs zeroed, and the rest must complete the record, so unix_readmsg has to keep a partial
// record between calls on one descriptor. With cut 3 the first call sees three bytes and answers
// 0; the second sees the other five and answers 1.
TEST(MessageRecord, ArrivesWholeWhereverTheBytesAreCut) {
  for (const Transport& transport : kTransports) {
    for (const RecordCase& c : kRecords) {
      const std::vector<unsigned char> wire = Wire(c.wireCode, c.wireArgument);
      for (size_t cut = 0; cut < 8; ++cut) {
        SCOPED_TRACE(std::string(transport.name) + " code " + std::to_string(c.code) + " cut at " + std::to_string(cut));
        DescriptorPair pair = transport.make();
        // Starting both outputs at 99 shows that an answer of 0 writes zero into them rather than
        // leaving them as they were.
        uint64_t code = 99;
        uint64_t argument = 99;
        if (cut > 0) {
          WriteAll(pair.write, wire.data(), cut);
          EXPECT_EQ(unix_readmsg(pair.read, &code, &argument), 0);
          EXPECT_EQ(code, 0u);
          EXPECT_EQ(argument, 0u);
        }
        WriteAll(pair.write, wire.data() + cut, 8 - cut);
        ASSERT_EQ(unix_readmsg(pair.read, &code, &argument), 1);
        EXPECT_EQ(code, c.wireCode);
        EXPECT_EQ(argument, c.wireArgument);
        // Once a whole record has been taken nothing is kept back, so a further read on the empty
        // descriptor answers 0.
        EXPECT_EQ(unix_readmsg(pair.read, &code, &argument), 0) << "nothing more";
      }
    }
  }
}

// Five records written back to back must come out one per call and in order, so each read takes
// exactly eight bytes and leaves the next record's bytes for the next call.
TEST(MessageRecord, RoundTripsAndKeepsRecordsApart) {
  for (const Transport& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    DescriptorPair pair = transport.make();
    for (const RecordCase& c : kRecords) ASSERT_EQ(unix_writemsg(pair.write, c.code, c.argument), 1);
    for (const RecordCase& c : kRecords) {
      uint64_t code = 0;
      uint64_t argument = 0;
      ASSERT_EQ(unix_readmsg(pair.read, &code, &argument), 1);
      EXPECT_EQ(code, c.wireCode);
      EXPECT_EQ(argument, c.wireArgument);
    }
  }
}

// Four of the eight bytes, then the writer's end: both reads must answer 0 with zeroed outputs, so
// the kept half-record is never completed from later input or reported as a record.
TEST(MessageRecord, PeerClosingInsideARecordGivesNothing) {
  for (const Transport& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    DescriptorPair pair = transport.make();
    const std::vector<unsigned char> wire = Wire(7, 8);
    WriteAll(pair.write, wire.data(), 4);
    close(pair.write);
    pair.write = -1;
    uint64_t code = 5;
    uint64_t argument = 5;
    EXPECT_EQ(unix_readmsg(pair.read, &code, &argument), 0);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(argument, 0u);
    EXPECT_EQ(unix_readmsg(pair.read, &code, &argument), 0);
  }
}

// A part kept for a descriptor must not prefix the stream of the next
// descriptor that gets the same number.
TEST(MessageRecord, ADescriptorNumberUsedAgainStartsClean) {
  // Five bytes are kept as a partial record for the first pipe's number; that number is then
  // either disarmed or read to its end, before the second pipe's read end is moved onto it. Record
  // 3, 4 must come out whole, not as the kept five bytes joined to the first three of the new
  // record.
  const std::vector<unsigned char> wire = Wire(0x11111111, 0x22222222);
  for (bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "disarmed before closing" : "ended by the peer");
    DescriptorPair first = qvtest::MakePipe();
    const int number = first.read;
    WriteAll(first.write, wire.data(), 5);
    uint64_t code = 0;
    uint64_t argument = 0;
    ASSERT_EQ(unix_readmsg(number, &code, &argument), 0);
    if (stopFirst) {
      EXPECT_EQ(unix_arrange_to_stop_msgs(number), 1);
    } else {
      close(first.write);
      first.write = -1;
      ASSERT_EQ(unix_readmsg(number, &code, &argument), 0);
    }
    DescriptorPair second = qvtest::MakePipe();
    ASSERT_TRUE(second.moveReadTo(number));
    // The first pipe gives up the number, so only the second pipe owns it from here on.
    first.read = -1;  // the number now belongs to the second pipe
    ASSERT_EQ(unix_writemsg(second.write, 3, 4), 1);
    ASSERT_EQ(unix_readmsg(number, &code, &argument), 1);
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(argument, 4u);
  }
}

// A negative descriptor is refused by both calls: the read answers 0 and zeroes its outputs, the
// same answer as an incomplete record, and the write answers 0.
TEST(MessageRecord, NegativeDescriptorsAreRefused) {
  uint64_t code = 1;
  uint64_t argument = 1;
  EXPECT_EQ(unix_readmsg(-1, &code, &argument), 0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(argument, 0u);
  EXPECT_EQ(unix_writemsg(-1, 1, 2), 0);
}

// A yield function that asks to stop from its stopAt-th call on.
struct Yielder {
  // Counts every call; with the default stopAt of 1 the very first call asks to stop, and the
  // tests below use 1 << 30 to mean it never asks within a test.
  int calls = 0;
  int stopAt = 1;
  // The cookie is the Yielder itself and the yield parameters go unused; an answer of 1 asks the
  // waiting call to stop, 0 lets it go on.
  static int Call(void* cookie, QVYieldParams*) {
    Yielder* self = static_cast<Yielder*>(cookie);
    return ++self->calls >= self->stopAt ? 1 : 0;
  }
};

// Prepares the yield record given to the waiting calls; RVCountYP on it is later compared with the
// number of yield calls made.
QVYieldParams FreshYieldData() {
  QVYieldParams data{};
  QVNewYieldData(&data);
  QVResetYieldData(&data, 3);
  return data;
}

// The table expects: with nothing there the read calls the yield function until it asks to stop
// and answers 0, so stopAt 3 means three calls; bytes present come back at once, at most length of
// them, without any yield call; end of file answers -2 with or without a yield function; length 0
// answers 0 even with data waiting.
TEST(WaitingRead, AnswersByTheYieldRules) {
  struct Case {
    const char* what;
    const char* sent;   // written before the read; null for nothing
    bool closeWriter;
    long length;
    int stopAt;         // 0: no yield function
    long expected;
    int yieldCalls;
  };
  const Case cases[] = {
      {"nothing there, stopped at once", nullptr, false, 8, 1, 0, 1},
      {"nothing there, stopped at the third call", nullptr, false, 8, 3, 0, 3},
      {"a part of what was asked", "abcd", false, 10, 1, 4, 0},
      {"no more than asked", "abcdefgh", false, 3, 1, 3, 0},
      {"end of file", nullptr, true, 8, 1, -2, 0},
      {"end of file without a yield function", nullptr, true, 8, 0, -2, 0},
      {"a part of what was asked, without a yield function", "abcd", false, 10, 0, 4, 0},
      {"length 0", "abcd", false, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DescriptorPair pair = qvtest::MakePipe();
    // A null entry leaves the pipe empty.
    if (c.sent != nullptr) WriteAll(pair.write, reinterpret_cast<const unsigned char*>(c.sent), std::strlen(c.sent));
    if (c.closeWriter) {
      close(pair.write);
      pair.write = -1;
    }
    Yielder yielder;
    yielder.stopAt = c.stopAt;
    QVYieldParams data = FreshYieldData();
    char buffer[16] = {};
    // A stopAt of 0 passes no yield function; every such case has data or an end of file waiting,
    // so the read returns without blocking.
    const long got = unix_read(pair.read, buffer, c.length, c.stopAt == 0 ? nullptr : &Yielder::Call, &yielder, 0, &data);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(yielder.calls, c.yieldCalls);
    // The count kept in the yield data must match the yielder's own count, which shows that the
    // record given to unix_read reaches each yield call.
    EXPECT_EQ(RVCountYP(&data), c.yieldCalls) << "the record reaches the yield function";
    // Compared only when bytes came back: "abcdefgh" read with length 3 must give "abc".
    if (got > 0) {
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), std::string(c.sent, static_cast<size_t>(got)));
    }
  }
}

// Atomic because the handler runs on the reader thread while the main thread polls the count.
std::atomic<int> gInterruptions{0};
void CountInterruption(int) { gInterruptions.fetch_add(1); }

// Without a yield function a read waits until data or the end comes, through
// any number of signals (installed without restart, so each ends the wait
// the system call was in); a descriptor set non-blocking waits as well.
TEST(WaitingRead, WithoutAYieldFunctionWaitsThroughSignalsForData) {
  // watchsignal answers the handler it replaced, which is kept to put SIGUSR2 back at the end.
  const qv_plain_signal_function previous = watchsignal(SIGUSR2, &CountInterruption);
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking descriptor" : "blocking descriptor");
    DescriptorPair pair = qvtest::MakePipe();
    // On an empty non-blocking pipe a plain read would return at once; the test expects unix_read
    // to wait anyway.
    if (nonBlocking) fcntl(pair.read, F_SETFL, fcntl(pair.read, F_GETFL) | O_NONBLOCK);
    gInterruptions = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    long got = -9;
    char buffer[8] = {};
    // started is set before the call, so it only shows that the thread runs; the loop below keeps
    // signalling until five interruptions are counted.
    std::thread reader([&] {
      started = true;
      got = unix_read(pair.read, buffer, sizeof buffer, nullptr, nullptr, 0, nullptr);
      ended = true;
    });
    // The native handle lets pthread_kill aim SIGUSR2 at the reader thread alone.
    const pthread_t target = reader.native_handle();
    ASSERT_TRUE(qvtest::WaitUntil([&] { return started.load(); }));
    // Each check of the condition sends one more signal while the read has not ended, and stops
    // once five interruptions are counted or the read ends; a read that ended is then a failure.
    EXPECT_TRUE(qvtest::WaitUntil([&] {
      if (!ended) pthread_kill(target, SIGUSR2);
      return gInterruptions.load() >= 5 || ended;
    }));
    EXPECT_FALSE(ended) << "the read ended before any data came";
    // Data arrives only after the signals, and the read must answer with these four bytes rather
    // than with an interruption.
    WriteAll(pair.write, reinterpret_cast<const unsigned char*>("late"), 4);
    reader.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
  }
  watchsignal(SIGUSR2, previous);
}

// Both -1 and a number just closed must answer -1 from read and write without a single yield call,
// though the yield function never asks to stop; length 0 answers 0 even on such a descriptor.
TEST(WaitingReadAndWrite, ABadDescriptorFailsRatherThanWaits) {
  DescriptorPair gone = qvtest::MakePipe();
  const int closed = gone.read;
  close(gone.read);
  gone.read = -1;
  char buffer[4] = {};
  for (int fd : {-1, closed}) {
    SCOPED_TRACE(fd);
    Yielder yielder;
    yielder.stopAt = 1 << 30;
    EXPECT_EQ(unix_read(fd, buffer, 4, &Yielder::Call, &yielder, 0, nullptr), -1);
    EXPECT_EQ(unix_write(fd, buffer, 4, &Yielder::Call, &yielder, 0, nullptr), -1);
    EXPECT_EQ(unix_read(fd, buffer, 0, &Yielder::Call, &yielder, 0, nullptr), 0) << "length 0 touches nothing";
    EXPECT_EQ(yielder.calls, 0);
  }
}

using WaitingWriteCall = long (*)(int, const void*, long, qv_yield_function, void*, int, QVYieldParams*);
// Pairs a waiting write call with its name for the trace; all three calls share one signature, so
// one test body drives each of them.
struct WriteCall {
  const char* name;
  WaitingWriteCall call;
};
// Sockets are written with unix_write and unix_send, pipes with unix_write and unix_write_pipe.
const WriteCall kSocketWrites[] = {{"unix_write", &unix_write}, {"unix_send", &unix_send}};
const WriteCall kPipeWrites[] = {{"unix_write", &unix_write}, {"unix_write_pipe", &unix_write_pipe}};

// A reader on a thread of its own that takes everything until the end.
std::thread DrainInto(int fd, std::vector<char>* received) {
  // The descriptor and pointer are captured by value; the caller must keep received alive and join
  // the thread before reading it. The loop ends when read answers 0 at end of file or -1 on an
  // error.
  return std::thread([fd, received] {
    char block[8192];
    ssize_t count;
    while ((count = read(fd, block, sizeof block)) > 0) received->insert(received->end(), block, block + count);
  });
}

// A write of four bytes on a thread of its own with SIGPIPE blocked: its
// answer, and whether it raised SIGPIPE (taken back before the thread ends).
struct HeldWrite {
  long answer = 0;
  bool raised = false;
};
// The thread is joined before returning, so the by-reference capture of written stays valid.
// SIGPIPE is blocked on this thread only, so one raised by the call stays pending instead of
// ending the process.
HeldWrite WriteWithSigpipeHeld(WaitingWriteCall call, int fd) {
  HeldWrite written;
  std::thread([&] {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
    written.answer = call(fd, "gone", 4, nullptr, nullptr, 0, nullptr);
    sigset_t now;
    // raised holds only when sigpending succeeds and SIGPIPE is in the pending set; sigtimedwait
    // with a zero wait then takes the pending signal back.
    written.raised = sigpending(&now) == 0 && sigismember(&now, SIGPIPE) == 1;
    const struct timespec zero {0, 0};
    if (written.raised) sigtimedwait(&only, nullptr, &zero);
  }).join();
  return written;
}

// Fills the pipe so that no byte more can be written without a reader.
void FillPipe(int fd) {
  // The 4096-byte blocks go in until one no longer fits, then single bytes fill the rest, so
  // afterwards even one more byte cannot be written; the original flags are restored, so a
  // blocking descriptor stays blocking.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  char one = 0;
  while (write(fd, &one, 1) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

// On a full pipe the first yield call asks to stop, and the write answers 0 with nothing written.
// With room for only a part, the write sends what fits, goes on after the first yield call and
// stops at the second, answering -1 with errno ECANCELED.
TEST(WaitingWrite, StoppedBeforeAnyByteGivesZeroAfterAPartMinusOne) {
  for (const WriteCall& write : kPipeWrites) {
    SCOPED_TRACE(write.name);
    {
      SCOPED_TRACE("full pipe");
      DescriptorPair pair = qvtest::MakePipe();
      FillPipe(pair.write);
      Yielder yielder;
      QVYieldParams data = FreshYieldData();
      EXPECT_EQ(write.call(pair.write, "x", 1, &Yielder::Call, &yielder, 0, &data), 0);
      EXPECT_EQ(yielder.calls, 1);
    }
    {
      SCOPED_TRACE("room for a part only");
      DescriptorPair pair = qvtest::MakePipe();
      // Non-blocking, so that the write takes the part that fits and then waits.
      fcntl(pair.write, F_SETFL, fcntl(pair.write, F_GETFL) | O_NONBLOCK);
      // A payload of 1 << 20 bytes is more than the empty pipe takes at once, so the write must
      // wait for room after the first part.
      const std::vector<char> big(1 << 20, 'y');
      Yielder yielder;
      yielder.stopAt = 2;
      QVYieldParams data = FreshYieldData();
      EXPECT_EQ(write.call(pair.write, big.data(), static_cast<long>(big.size()), &Yielder::Call, &yielder, 0, &data),
                -1);
      EXPECT_EQ(errno, ECANCELED) << "a stop, not the reader's end";
      EXPECT_EQ(yielder.calls, 2);
      char first = 0;
      EXPECT_EQ(read(pair.read, &first, 1), 1) << "a part went out";
    }
  }
}

// Without a yield function a write into a pipe waits for room as long as it
// takes, also on a descriptor set non-blocking, and a reader that has gone
// fails it.
TEST(WaitingWrite, IntoAPipeWithoutAYieldFunctionWaitsForRoom) {
  // The pipe starts full and a thread drains it while the write, given no yield function, waits
  // for room; the reader gets the filling bytes first and then the 300000 sent bytes, which must
  // be the last ones received.
  for (const WriteCall& write : kPipeWrites) {
    for (const bool nonBlocking : {false, true}) {
      SCOPED_TRACE(std::string(write.name) + (nonBlocking ? ", non-blocking" : ", blocking"));
      DescriptorPair pair = qvtest::MakePipe();
      if (nonBlocking) fcntl(pair.write, F_SETFL, fcntl(pair.write, F_GETFL) | O_NONBLOCK);
      FillPipe(pair.write);
      std::vector<char> sent(300000);
      // The byte changes from each position to the next, so a shifted, repeated or reordered
      // stretch shows up in the comparison.
      for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 13);
      std::vector<char> received;
      std::thread reader = DrainInto(pair.read, &received);
      EXPECT_EQ(write.call(pair.write, sent.data(), static_cast<long>(sent.size()), nullptr, nullptr, 0, nullptr),
                static_cast<long>(sent.size()));
      // Closing the write end gives the reader end of file, so the join below returns.
      close(pair.write);
      pair.write = -1;
      reader.join();
      // With F filling bytes in front, received.end() minus the sent size points at index F, where
      // the sent bytes must begin.
      ASSERT_GE(received.size(), sent.size());
      EXPECT_TRUE(std::equal(sent.begin(), sent.end(), received.end() - static_cast<long>(sent.size())))
          << "the bytes came after what filled the pipe, in order";
    }
    DescriptorPair gone = qvtest::MakePipe();
    close(gone.read);
    gone.read = -1;
    // The pipe's read end is closed, so the write must answer -1; SIGPIPE is held blocked on its
    // thread, so the test process is not ended by it.
    EXPECT_EQ(WriteWithSigpipeHeld(write.call, gone.write).answer, -1) << "the reader has gone";
  }
}

// With a reader draining, each call must answer the full 300000 and the reader must get exactly
// the bytes sent; the yield function never asks to stop, so any waiting it is called for goes on.
TEST(WaitingWrite, WritesEveryByteWhileTheReaderDrains) {
  struct Case {
    const char* what;
    DescriptorPair (*make)();
    WaitingWriteCall call;
  };
  const Case cases[] = {{"pipe", &qvtest::MakePipe, &unix_write},
                        {"pipe, unix_write_pipe", &qvtest::MakePipe, &unix_write_pipe},
                        {"socket pair", &qvtest::MakeSocketPair, &unix_write},
                        {"socket pair, unix_send", &qvtest::MakeSocketPair, &unix_send}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DescriptorPair pair = c.make();
    std::vector<char> sent(300000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    std::vector<char> received;
    std::thread reader = DrainInto(pair.read, &received);
    Yielder yielder;
    yielder.stopAt = 1 << 30;
    EXPECT_EQ(c.call(pair.write, sent.data(), static_cast<long>(sent.size()), &Yielder::Call, &yielder, 0, nullptr),
              static_cast<long>(sent.size()));
    EXPECT_EQ(c.call(pair.write, sent.data(), 0, nullptr, nullptr, 0, nullptr), 0);
    // On a pipe, shutdown fails with ENOTSOCK and changes nothing, so one sequence closes both
    // kinds of descriptor.
    shutdown(pair.write, SHUT_WR);
    close(pair.write);
    pair.write = -1;
    reader.join();
    EXPECT_EQ(received, sent);
  }
}

// Many pieces, empty ones among them, on a descriptor set non-blocking so
// that the writes take what fits and stop inside a piece, with and without a
// yield function: every byte goes, in order, exactly once.
TEST(WaitingWrite, PiecesGoWholeAndInOrderWhereverAWriteStops) {
  struct Case {
    const char* what;
    DescriptorPair (*make)();
    QVWriteTarget target;
  };
  const Case cases[] = {{"pipe", &qvtest::MakePipe, QVWriteTarget::kPipe},
                        {"pipe, any descriptor", &qvtest::MakePipe, QVWriteTarget::kAny},
                        {"socket pair", &qvtest::MakeSocketPair, QVWriteTarget::kSocket}};
  std::vector<char> sent(400000);
  // The pattern depends on the position, so a byte in the wrong place or written twice breaks the
  // comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 11 + i / 251);
  for (const Case& c : cases) {
    for (const bool yields : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (yields ? ", yielding" : ""));
      DescriptorPair pair = c.make();
      fcntl(pair.write, F_SETFL, fcntl(pair.write, F_GETFL) | O_NONBLOCK);
      // Pieces of 0 to 5000 bytes over the whole payload.
      std::vector<iovec> pieces;
      for (size_t at = 0, k = 0; at < sent.size(); ++k) {
        // k = 0 gives length 0, an empty first piece; the modulo keeps lengths from 0 to 5000, and
        // the last piece is cut to what is left, so the pieces add up to exactly 400000.
        const size_t length = std::min(sent.size() - at, (k * 2654435761u) % 5001);
        pieces.push_back(iovec{sent.data() + at, length});
        at += length;
      }
      std::vector<char> received;
      std::thread reader = DrainInto(pair.read, &received);
      Yielder yielder;
      yielder.stopAt = 1 << 30;
      QVYieldParams data = FreshYieldData();
      // The answer must be the sum of all piece lengths, with or without a yield function.
      EXPECT_EQ(unix_write_pieces(c.target, pair.write, pieces.data(), static_cast<int>(pieces.size()),
                                  yields ? &Yielder::Call : nullptr, &yielder, 0, &data),
                static_cast<long>(sent.size()));
      shutdown(pair.write, SHUT_WR);
      close(pair.write);
      pair.write = -1;
      reader.join();
      EXPECT_EQ(received, sent);
    }
  }
  // No pieces, or only empty ones: nothing to write, and no call is made.
  DescriptorPair closed = qvtest::MakePipe();
  // A single empty piece on descriptor -1 must answer 0, so no write is tried at all; a count of 0
  // with null pieces answers 0, while a count of 1 with null pieces answers -1.
  iovec empty{sent.data(), 0};
  EXPECT_EQ(unix_write_pieces(QVWriteTarget::kPipe, -1, &empty, 1, nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(unix_write_pieces(QVWriteTarget::kPipe, closed.write, nullptr, 0, nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(unix_write_pieces(QVWriteTarget::kPipe, closed.write, nullptr, 1, nullptr, nullptr, 0, nullptr), -1);
}

// Urgent data waiting on the writer's own socket fails the write, room or
// not, unless it is a stream device's data socket; once it is taken, the
// same write goes.
TEST(WaitingWrite, UrgentDataWaitingFailsTheWrite) {
  // The urgent byte is sent from the peer, and poll for POLLPRI waits up to 5000 ms until it is
  // pending at tcp.write. Then both calls must answer -1 with errno EAGAIN and make no yield call,
  // with or without a yield function.
  for (const WriteCall& write : kSocketWrites) {
    SCOPED_TRACE(write.name);
    DescriptorPair tcp = qvtest::MakeTcpPair();
    const char mark = 'U';
    ASSERT_EQ(send(tcp.read, &mark, 1, MSG_OOB), 1);
    pollfd urgent{tcp.write, POLLPRI, 0};
    ASSERT_EQ(poll(&urgent, 1, 5000), 1) << "the urgent byte arrived";
    for (qv_yield_function yielder : {static_cast<qv_yield_function>(nullptr), &Yielder::Call}) {
      SCOPED_TRACE(yielder == nullptr ? "no yield function" : "a yield function");
      // counting is the cookie handed to the calls; the loop variable only chooses whether a yield
      // function is passed.
      Yielder counting;
      counting.stopAt = 1 << 30;
      EXPECT_EQ(write.call(tcp.write, "data", 4, yielder, &counting, 0, nullptr), -1);
      EXPECT_EQ(errno, EAGAIN) << "urgent data, not the reader's end";
      EXPECT_EQ(counting.calls, 0);
    }
    // A stream device's data socket goes on: its urgent data are messages,
    // which nobody may ever read.
    iovec piece{const_cast<char*>("more"), 4};
    // The data-socket target writes although the urgent byte is still pending.
    EXPECT_EQ(unix_write_pieces(QVWriteTarget::kDataSocket, tcp.write, &piece, 1, nullptr, nullptr, 0, nullptr), 4);
    char taken = 0;
    // recv with MSG_OOB takes the urgent byte, after which the same call that failed must write
    // all four bytes.
    ASSERT_EQ(recv(tcp.write, &taken, 1, MSG_OOB), 1);
    EXPECT_EQ(taken, 'U');
    EXPECT_EQ(write.call(tcp.write, "data", 4, nullptr, nullptr, 0, nullptr), 4);
    char got[4] = {};
    pollfd readable{tcp.read, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
    // The peer's ordinary stream must hold "more" and then "data", with no bytes from the failed
    // writes before them.
    ASSERT_EQ(read(tcp.read, got, sizeof got), 4) << "nothing of the failed writes went";
    EXPECT_EQ(std::string(got, 4), "more");
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
    ASSERT_EQ(read(tcp.read, got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "data");
  }
}

// A send to a socket whose peer has gone fails without raising SIGPIPE (held
// blocked here, so a raised one would stay pending); a plain write raises it.
TEST(WaitingWrite, SendToAGonePeerFailsWithoutSigpipe) {
  // unix_send to a socket whose peer has gone must answer -1 without SIGPIPE pending, while
  // unix_write answers -1 and leaves SIGPIPE pending.
  struct Case {
    const char* what;
    WaitingWriteCall call;
    bool raises;
  };
  const Case cases[] = {{"unix_send", &unix_send, false}, {"unix_write", &unix_write, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DescriptorPair pair = qvtest::MakeSocketPair();
    close(pair.read);
    pair.read = -1;
    const HeldWrite written = WriteWithSigpipeHeld(c.call, pair.write);
    EXPECT_EQ(written.answer, -1);
    EXPECT_EQ(written.raised, c.raises);
  }
}

// A negative slot is skipped. The answer is 1 when any descriptor is ready, not a count; 0 when
// none is ready within the wait; -1 when all slots are negative or a descriptor is closed.
TEST(ReadinessWait, AnswersOneZeroOrMinusOne) {
  DescriptorPair ready = qvtest::MakePipe();
  WriteAll(ready.write, reinterpret_cast<const unsigned char*>("z"), 1);
  DescriptorPair empty = qvtest::MakePipe();
  DescriptorPair full = qvtest::MakePipe();
  FillPipe(full.write);
  DescriptorPair gone = qvtest::MakePipe();
  const int closed = gone.read;
  close(gone.read);
  gone.read = -1;
  struct Case {
    const char* what;
    int r, w, e;
    int expected;
  };
  const Case cases[] = {
      {"all negative", -1, -1, -1, -1},
      {"readable", ready.read, -1, -1, 1},
      {"writable", -1, ready.write, -1, 1},
      {"nothing within the time-out", empty.read, full.write, empty.read, 0},
      {"one ready among idle ones", empty.read, ready.write, empty.read, 1},
      {"a closed descriptor", closed, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unix_select(c.r, c.w, c.e, 1000), c.expected);
  }
}

// Moves the read end to 1100, above FD_SETSIZE where that is 1024, and checks that both calls
// still see it, idle and then readable.
TEST(ReadinessWait, SeesDescriptorsAboveTheSelectCeiling) {
  if (!qvtest::AllowDescriptorsUpTo(1200)) GTEST_SKIP() << "the open-file limit stays below 1200";
  DescriptorPair pair = qvtest::MakePipe();
  ASSERT_TRUE(pair.moveReadTo(1100));
  EXPECT_EQ(unix_select(pair.read, -1, -1, 0), 0);
  EXPECT_EQ(qvsock__select(pair.read, -1, -1, 0), 0);
  WriteAll(pair.write, reinterpret_cast<const unsigned char*>("z"), 1);
  EXPECT_EQ(unix_select(pair.read, -1, -1, 0), 1);
  // qvsock__select answers 2 for one readable and one writable descriptor, the sum as select
  // gives, where unix_select answers 1 once anything is ready.
  EXPECT_EQ(qvsock__select(pair.read, pair.write, -1, 0), 2) << "counted as select counts";
}

void FirstHandler(int) {}
void SecondHandler(int) {}

// watchsignal answers the handler it replaces, SIG_DFL on the first call, and WatchSignalRefused()
// for SIGKILL. unix_arrange_to_get_msgs arms its first descriptor when that is not negative and
// the second otherwise, answering 0 when both are negative; stopping disarms a descriptor, and
// stopping -1 answers 0.
TEST(MessageSignals, WatchingAndArming) {
  EXPECT_EQ(watchsignal(SIGUSR1, &FirstHandler), SIG_DFL);
  EXPECT_EQ(watchsignal(SIGUSR1, &SecondHandler), &FirstHandler);
  EXPECT_EQ(watchsignal(SIGUSR1, SIG_DFL), &SecondHandler);
  EXPECT_EQ(watchsignal(SIGKILL, &FirstHandler), WatchSignalRefused());

  DescriptorPair pair = qvtest::MakePipe();
  EXPECT_EQ(unix_arrange_to_get_msgs(-1, -1), 0);
  EXPECT_EQ(unix_arrange_to_get_msgs(-1, pair.read), 1) << "B when A is negative";
  EXPECT_TRUE(Quorvane::platform::SignalDrivenInputQ(pair.read));
  EXPECT_FALSE(Quorvane::platform::SignalDrivenInputQ(pair.write));
  EXPECT_EQ(unix_arrange_to_stop_msgs(pair.read), 1);
  EXPECT_FALSE(Quorvane::platform::SignalDrivenInputQ(pair.read));
  EXPECT_EQ(unix_arrange_to_get_msgs(pair.write, pair.read), 1) << "A first";
  EXPECT_TRUE(Quorvane::platform::SignalDrivenInputQ(pair.write));
  EXPECT_FALSE(Quorvane::platform::SignalDrivenInputQ(pair.read));
  EXPECT_EQ(unix_arrange_to_stop_msgs(-1), 0);
}

// qvsock__htonl keeps only the low 32 bits of its unsigned long, as the 0x1ffffffff case shows.
// After the socket is closed, qvsock___reuseaddr answers EBADF itself rather than -1.
TEST(SocketCalls, ByteOrderAndOptions) {
  EXPECT_EQ(qvsock__htons(0x0102), htons(0x0102));
  EXPECT_EQ(qvsock__ntohs(htons(0xbeef)), 0xbeef);
  EXPECT_EQ(qvsock__htonl(0x1ffffffffUL), static_cast<unsigned long>(htonl(0xffffffffu)));
  EXPECT_EQ(qvsock__ntohl(htonl(0x01020304u)), 0x01020304UL);
  const int fd = qvsock__socket();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qvsock___reuseaddr(fd), 0);
  EXPECT_EQ(qvsock___keepalive(fd), 0);
  EXPECT_NE(qvsock___closeonexec(fd), -1);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(qvsock__closesocket(fd), 0);
  EXPECT_EQ(qvsock___reuseaddr(fd), EBADF);
  qvsock__setlasterror(EPIPE);
  EXPECT_EQ(qvsock__getlasterror(), EPIPE);
}

}  // namespace
