// The "TCPIP" device between two processes over 127.0.0.1 (new model),
// driven through its device class, against raw TCP in the same run. The fork
// and the connection come before each timed loop; the peer serves the whole
// run and is stopped after it.
// - BM_TCPIPDeviceRoundTrip: kPacketBytes there and back; floor
//   BM_FloorRawTcpPingPong.
// - BM_TCPIPDeviceOneWay/MiB:N: N MiB of reals one way, answered by one
//   byte; floors BM_FloorRawTcpStream/MiB:N and BM_FloorMemcpy/MiB:N.
// - BM_TCPIPDeviceSendAndClose/MiB:N: N MiB committed on a new link, then
//   the device destroyed, which returns once the peer has all of them; the
//   peer reads each link to its end. Floor BM_FloorRawTcpSendAndClose/MiB:N:
//   the same bytes sent on a raw connection, then shutdown and close, which
//   return with bytes still in the kernel. The connects are not timed.
// The link over this device, through the public calls, is measured in
// qvhostdevices_bench.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/qvbenchfloors.h"
#include "device/qvtcpipdevice.h"
#include "device/qvtcpipworld.h"
#include "tests/device/qvtcpipraw.h"
#include "utilities/qvexception.h"

namespace {

using namespace Quorvane;
using qvbench::kPacketBytes;

// The message connections raise SIGIO and SIGURG; the environment would
// install the world's handler for them.
const bool kHandlerInstalled = [] {
  struct sigaction action {};
  action.sa_handler = &QVTCPIPWorld::SignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGIO, &action, nullptr) == 0 && sigaction(SIGURG, &action, nullptr) == 0;
}();

std::string Block(unsigned long mode, const std::string& name) {
  std::string block;
  for (const std::string& field : {std::string("TCPIP"), std::to_string(mode), name, std::string(), std::string(),
                                   std::to_string(QVUseNewTCPIPConnection)}) {
    block += field;
    block.push_back('\0');
  }
  return block;
}

std::unique_ptr<QVTCPIPDevice> Make(QVTCPIPWorld& world, const std::string& block) {
  std::string copy = block;
  return std::unique_ptr<QVTCPIPDevice>(static_cast<QVTCPIPDevice*>(world.MakeDevice(copy.data())));
}

void Send(QVTCPIPDevice& device, const char* bytes, size_t count) {
  while (count > 0) {
    char* window = nullptr;
    unsigned long size = 0;
    device.WriteWindow(&window, &size);
    const size_t n = std::min<size_t>(size, count);
    std::memcpy(window, bytes, n);
    device.Write(window, n);
    bytes += n;
    count -= n;
  }
}

// Reads count bytes; false when the stream ended first.
bool Receive(QVTCPIPDevice& device, char* into, size_t count) {
  while (count > 0) {
    char* buffer = nullptr;
    unsigned long size = 0;
    device.Read(&buffer, &size);
    if (size == 0) return false;
    if (into != nullptr) {
      std::memcpy(into, buffer, size);
      into += size;
    }
    count -= std::min<size_t>(size, count);
  }
  return true;
}

// A child process that serves one peer; its port comes back through a pipe.
struct Child {
  pid_t pid = -1;
  unsigned short port = 0;
  explicit Child(const std::function<void(int portPipe)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      body(fds[1]);
      _exit(0);
    }
    ::close(fds[1]);
    if (qvtcpiptest::Readable(fds[0]) && ::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(fds[0]);
  }
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

void TellPort(int fd, unsigned short port) { [[maybe_unused]] ssize_t n = ::write(fd, &port, sizeof port); }

// Echoes each packet (stream 0), or takes each stream of that many bytes
// whole and answers one byte, until the other side goes.
void DeviceServeOnce(int portPipe, size_t stream) {
  QVTCPIPWorld world;
  auto device = Make(world, Block(2, "@127.0.0.1"));
  TellPort(portPipe, static_cast<unsigned short>(
                         std::stoi(std::string(QVNameAndPorts::Parse(device->Name(), "").DataPort.c_str()))));
  device->Connect();
  std::vector<char> packet(kPacketBytes);
  for (;;) {
    if (stream == 0) {
      if (!Receive(*device, packet.data(), kPacketBytes)) return;
      Send(*device, packet.data(), kPacketBytes);
    } else {
      if (!Receive(*device, nullptr, stream)) return;
      Send(*device, "k", 1);
    }
  }
}

void DeviceServe(int portPipe, size_t stream) {
  try {
    DeviceServeOnce(portPipe, stream);
  } catch (const QVException&) {
    // The other process went away: the run is over.
  }
}

void BM_TCPIPDeviceRoundTrip(benchmark::State& state) {
  Child child([](int fd) { DeviceServe(fd, 0); });
  QVTCPIPWorld world;
  auto device = Make(world, Block(4, std::to_string(child.port) + "@127.0.0.1"));
  device->Connect();
  char packet[kPacketBytes] = {};
  for (auto _ : state) {
    Send(*device, packet, kPacketBytes);
    if (!Receive(*device, packet, kPacketBytes)) return state.SkipWithError("echo ended");
  }
}
BENCHMARK(BM_TCPIPDeviceRoundTrip)->Apply(qvbench::RoundTrips);

void BM_TCPIPDeviceOneWay(benchmark::State& state) {
  const std::vector<double> reals = qvbench::BulkReals(state);
  const size_t bytes = reals.size() * sizeof(double);
  Child child([bytes](int fd) { DeviceServe(fd, bytes); });
  QVTCPIPWorld world;
  auto device = Make(world, Block(4, std::to_string(child.port) + "@127.0.0.1"));
  device->Connect();
  for (auto _ : state) {
    Send(*device, reinterpret_cast<const char*>(reals.data()), bytes);
    if (!Receive(*device, nullptr, 1)) return state.SkipWithError("sink ended");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TCPIPDeviceOneWay)->Apply(qvbench::OneWaySizes);

// Tells count through the pipe.
void Tell(int fd, uint64_t count) { [[maybe_unused]] ssize_t n = ::write(fd, &count, sizeof count); }

uint64_t Told(int fd) {
  uint64_t count = 0;
  return qvtcpiptest::Readable(fd) && ::read(fd, &count, sizeof count) == sizeof count ? count : 0;
}

// One listening device after another on the same port, each link read to
// its end and its byte count told once the next listener is there, until
// the run is over.
void DeviceSinkServe(int portPipe, int told) {
  try {
    QVTCPIPWorld world;
    auto device = Make(world, Block(2, "@127.0.0.1"));
    const std::string port = QVNameAndPorts::Parse(device->Name(), "").DataPort.c_str();
    TellPort(portPipe, static_cast<unsigned short>(std::stoi(port)));
    for (;;) {
      device->Connect();
      uint64_t count = 0;
      for (;;) {
        char* buffer = nullptr;
        unsigned long size = 0;
        device->Read(&buffer, &size);
        if (size == 0) break;
        count += size;
      }
      device.reset();
      device = Make(world, Block(2, port + "@127.0.0.1"));
      Tell(told, count);
    }
  } catch (const QVException&) {
  }
}

// A pipe whose write end a child keeps.
struct CountPipe {
  int fds[2] = {-1, -1};
  CountPipe() {
    if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
  }
  ~CountPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void BM_TCPIPDeviceSendAndClose(benchmark::State& state) {
  const std::vector<double> reals = qvbench::BulkReals(state);
  const size_t bytes = reals.size() * sizeof(double);
  CountPipe counts;
  Child child([&counts](int fd) { DeviceSinkServe(fd, counts.fds[1]); });
  QVTCPIPWorld world;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<QVTCPIPDevice> device;
    try {
      device = Make(world, Block(4, std::to_string(child.port) + "@127.0.0.1"));
      device->Connect();
    } catch (const QVException& e) {
      return state.SkipWithError(("the connect failed: " + std::string(e.getWhat().c_str())).c_str());
    }
    state.ResumeTiming();
    Send(*device, reinterpret_cast<const char*>(reals.data()), bytes);
    device.reset();
    state.PauseTiming();
    if (Told(counts.fds[0]) != bytes) return state.SkipWithError("the peer did not get every byte");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TCPIPDeviceSendAndClose)->Apply(qvbench::OneWaySizes);

// One raw connection after another, each read to its end and its byte count told.
void RawSinkServe(int portPipe, int told) {
  unsigned short port = 0;
  qvtcpiptest::Fd listening = qvtcpiptest::ListenLoopback(&port);
  TellPort(portPipe, port);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    qvtcpiptest::Fd connection(::accept(listening.get(), nullptr, nullptr));
    if (connection.get() < 0) return;
    uint64_t count = 0;
    ssize_t n = 0;
    while ((n = ::recv(connection.get(), buffer.data(), buffer.size(), 0)) > 0) count += static_cast<uint64_t>(n);
    Tell(told, count);
  }
}

void BM_FloorRawTcpSendAndClose(benchmark::State& state) {
  const std::vector<double> reals = qvbench::BulkReals(state);
  const size_t bytes = reals.size() * sizeof(double);
  CountPipe counts;
  Child child([&counts](int fd) { RawSinkServe(fd, counts.fds[1]); });
  for (auto _ : state) {
    state.PauseTiming();
    qvtcpiptest::Fd connection = qvtcpiptest::ConnectLoopback(child.port);
    state.ResumeTiming();
    if (!qvtcpiptest::SendAll(connection.get(), reals.data(), bytes)) return state.SkipWithError("send failed");
    ::shutdown(connection.get(), SHUT_WR);
    connection.reset();
    state.PauseTiming();
    if (Told(counts.fds[0]) != bytes) return state.SkipWithError("the peer did not get every byte");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FloorRawTcpSendAndClose)->Apply(qvbench::OneWaySizes);

using qvbench::BM_FloorMemcpy;
using qvbench::BM_FloorRawTcpPingPong;
using qvbench::BM_FloorRawTcpStream;
BENCHMARK(BM_FloorRawTcpPingPong)->Apply(qvbench::RoundTrips);
BENCHMARK(BM_FloorRawTcpStream)->Apply(qvbench::OneWaySizes);
BENCHMARK(BM_FloorMemcpy)->Apply(qvbench::OneWaySizes);

}  // namespace
