/*
 * Drives the hostsim binary from tests. SimProcess wraps a ChildProcess that must print "ready"
 * before start succeeds, and reads server ports back from that output, while runToEnd runs it once
 * to completion. The free functions are the client side: TCP and UDP sockets with timeouts, send
 * and recv loops, a one-shot query of the server mapper, and helpers for temporary folders and for
 * polling a file's contents.
 */
#include "tests/support/sim_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zw::hostsim::test {
namespace {

using zw::test::ChildOptions;
using zw::test::ChildRun;
using zw::test::runChild;

using Clock = std::chrono::steady_clock;

void setTimeout(int fd, int ms) {
  // Splits milliseconds into seconds and microseconds, so 1500 gives {1, 500000}. Set for both
  // directions, a blocked recv or send fails after that long instead of hanging.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in inet(const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

}  // namespace

bool SimProcess::start(const std::vector<std::string>& args) {
  // Succeeds only when "ready" and its newline appear on stdout within kWaitMs. If the program
  // ends first, waitForOutput reaps it so exitStatus() tells how.
  return child_.start(HOSTSIM_PATH, args) && child_.waitForOutput("ready\n", kWaitMs);
}

int SimProcess::stop(int signal) { return child_.stop(signal, kWaitMs); }

int SimProcess::runToEnd(const std::vector<std::string>& args, std::string* out,
                         std::string* err) {
  ChildOptions options;
  options.timeoutMs = kWaitMs;
  // Output is appended to *out and *err, so one string can gather several runs.
  ChildRun run = runChild(HOSTSIM_PATH, args, options);
  *out += run.out;
  *err += run.err;
  return run.status;
}

std::uint16_t SimProcess::serverPort(const std::string& address, const std::string& name) const {
  std::istringstream lines(child_.output());
  std::string line;
  std::string head = "server " + address + " ";
  while (std::getline(lines, line)) {
    if (line.compare(0, head.size(), head) != 0) continue;
    std::size_t blank = line.find(' ', head.size());
    if (blank != std::string::npos && line.substr(blank + 1) == name)
      return static_cast<std::uint16_t>(std::stoul(line.substr(head.size(), blank - head.size())));
  }
  return 0;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/hostsim-test.XXXXXX";
  // mkdtemp fills in the X's in place. On failure path_ stays empty, and the destructor removes
  // nothing.
  if (::mkdtemp(pattern)) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitForText(const std::string& path, const std::string& text) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < deadline) {
    // Rereads the whole file every 20 ms, and a file that does not exist yet reads as empty.
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int connectTo(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setTimeout(fd, kWaitMs);
  sockaddr_in addr = inet(address, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved across close so that connectRefused can still test it for ECONNREFUSED.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool connectRefused(const std::string& address, std::uint16_t port) {
  int fd = connectTo(address, port);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ECONNREFUSED;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string recvOnce(int fd, std::size_t max, int* status) {
  std::string buffer(max, '\0');
  ssize_t n = ::recv(fd, buffer.data(), max, 0);
  *status = n > 0 ? 1 : n == 0 ? 0 : -1;
  // End of stream, an error, or a receive timeout leaves the buffer empty.
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buffer;
}

std::string recvExactly(int fd, std::size_t count) {
  std::string data;
  while (data.size() < count) {
    int status = 0;
    std::string piece = recvOnce(fd, count - data.size(), &status);
    // The result falls short of count when the stream ends, fails or times out.
    if (status <= 0) break;
    data += piece;
  }
  return data;
}

std::string recvToEnd(int fd, bool* clean) {
  std::string data;
  for (;;) {
    int status = 0;
    std::string piece = recvOnce(fd, 65536, &status);
    if (status <= 0) {
      // clean is true only for an orderly close (recv answered 0).
      if (clean) *clean = status == 0;
      return data;
    }
    data += piece;
  }
}

MapperReply askMapper(const std::string& address, std::uint16_t port, const std::string& name) {
  MapperReply reply;
  int fd = connectTo(address, port);
  if (fd < 0) return reply;
  reply.connected = true;
  std::string request = name;
  request.push_back('\0');
  if (sendAll(fd, request)) {
    int status = 0;
    // The first recv is capped at 64 bytes and its size kept in firstPiece. The rest is read until
    // close only when that recv brought data. connected stays true even if the send fails.
    reply.bytes = recvOnce(fd, 64, &status);
    reply.firstPiece = reply.bytes.size();
    if (status > 0) reply.bytes += recvToEnd(fd);
  }
  ::close(fd);
  return reply;
}

std::uint32_t replyPort(const std::string& reply) {
  if (reply.size() < 5) return 0;
  std::uint32_t port = 0;
  // Bytes 1 to 4 form a big-endian number, and byte 0 is skipped. Bytes 0x00 0x00 0x0F 0xA0 there
  // give 4000.
  for (int i = 1; i < 5; ++i) port = (port << 8) | static_cast<std::uint8_t>(reply[i]);
  return port;
}

int udpConnected(const std::string& address, std::uint16_t port, int waitMs) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setTimeout(fd, waitMs);
  sockaddr_in addr = inet(address, port);
  // Connecting the UDP socket fixes its peer, so plain send and recv work on it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zw::hostsim::test
