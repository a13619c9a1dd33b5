/*
 * Supplies the shared pieces of the addressing tests: a status callback that logs every report
 * into a mutex-guarded global list, a gtest fixture that resets that log, the service trace and
 * the environment around each test, and small loopback peers on raw POSIX sockets. The peers are a
 * TCP acceptor that runs a handler per connection on its own thread, a listener whose accept queue
 * is kept full, a mapper that replies in timed pieces, and a UDP responder. The UDP responder is
 * driven from inside the platform layer's fault observer, so each datagram is sent in step with
 * the lookup's own send and recv calls.
 */
#include "tests/addressing/fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "addressing/internal.h"
#include "outside/svclib.h"

namespace zw::test {
namespace {

// Upper bound, in milliseconds, on each wait for a peer's bytes, so a silent peer ends the wait
// instead of hanging the test.
constexpr int kWaitMs = 5000;

// Guards the four globals below, which the callback may touch from a worker thread while the test
// thread reads them.
std::mutex gLogMutex;
std::vector<Report> gReports;
Answer gAnswer;
// Thread that last called reset(); any callback from another thread is marked onWorker.
std::thread::id gTestThread;

// Builds an IPv4 socket address with the port in network byte order, e.g. port 449 is stored as
// bytes 01 C1.
sockaddr_in inetAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
  return in;
}

// True only when data or a pending connection is ready within ms; a timeout and a poll error both
// give false.
bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

// Besides emptying the log and dropping any answer, this makes the calling thread the test thread,
// so it must run on the thread that drives the code under test.
void StatusLog::reset() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gReports.clear();
  gAnswer = nullptr;
  gTestThread = std::this_thread::get_id();
}

void StatusLog::answerWith(Answer answer) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gAnswer = std::move(answer);
}

// Returns a copy taken under the lock, so the filters below iterate without holding it.
std::vector<Report> StatusLog::reports() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  return gReports;
}

std::vector<std::uint32_t> StatusLog::numbers() {
  std::vector<std::uint32_t> out;
  for (const Report& r : reports())
    if (r.number != 0) out.push_back(r.number);
  return out;
}

std::vector<std::uint32_t> StatusLog::bareStatusValues() {
  std::vector<std::uint32_t> out;
  for (const Report& r : reports())
    if (r.number == 0) out.push_back(r.statusValue);
  return out;
}

std::optional<Report> StatusLog::find(std::uint32_t number) {
  for (const Report& r : reports())
    if (r.number == number) return r;
  return std::nullopt;
}

std::string StatusLog::textOf(std::uint32_t number) {
  std::optional<Report> r = find(number);
  return r ? r->text : std::string();
}

// The message fields are read before the lock is taken; the answer is then computed under the lock
// over a list that already ends with this report. With no answer set, every report gets 0.
std::int32_t ZELWIRE_CALL StatusLog::callback(ZoCoStatus* status) {
  Report r;
  r.statusValue = status->statusValue;
  r.number = zelwireMessageNumber(status->message);
  r.messageClass = zelwireMessageClass(status->message);
  r.text = zelwireMessageText(status->message);
  std::lock_guard<std::mutex> lock(gLogMutex);
  r.onWorker = std::this_thread::get_id() != gTestThread;
  gReports.push_back(std::move(r));
  return gAnswer ? gAnswer(gReports) : 0;
}

// The whole list is scanned on each call, so once one matching report has been logged, it and
// every later report get 1.
Answer cancelOnceSeen(std::function<bool(const Report&)> when) {
  return [when](const std::vector<Report>& reports) {
    for (const Report& r : reports)
      if (when(r)) return 1;
    return 0;
  };
}

// The log is reset before anything can report, and both variables are removed so a value in the
// environment cannot change the settings a test writes. The socket count is taken last, as the
// baseline that expectNothingLeft compares against.
void AddressingTest::SetUp() {
  HomeTest::SetUp();
  StatusLog::reset();
  resetLocalPortState();
  ::unsetenv("ZELWIRE_EXE_NAME");
  ::unsetenv("ZELWIRE_IPX_NETWORK");
  ASSERT_TRUE(svc::openServiceTrace(home_ + "/service.trc"));
  socketsAtStart_ = plat::fault::openSockets();
}

// Any "closesocket rc=" line in the trace fails the test unless the test declared that it closes a
// socket twice.
void AddressingTest::TearDown() {
  plat::fault::reset();
  expectNothingLeft();
  if (!closeFailureExpected_) {
    EXPECT_FALSE(traceHas(" - disconnect; closesocket rc="));
  }
  svc::closeServiceTrace();
  HomeTest::TearDown();
}

// Zeroing the whole struct first leaves every field not set here at zero or null.
ZoCoConnDesc AddressingTest::makeDesc(const char* system, std::uint32_t networkType) {
  ZoCoConnDesc d;
  std::memset(&d, 0, sizeof d);
  d.systemName = system;
  d.serviceName = "as-signon";
  d.callReportStatus = 1;
  d.networkType = networkType;
  d.ReportStatus = &StatusLog::callback;
  d.owner = reinterpret_cast<void*>(0xA11CE);
  return d;
}

// settings_ grows across calls, so each call adds one section and rewrites every section written
// so far in this test.
void AddressingTest::writeSystemSettings(const std::string& system,
                                         const std::vector<std::string>& lines) {
  settings_ += "[HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\Systems\\" +
               system + "]\n";
  for (const std::string& line : lines) settings_ += line + "\n";
  settings_ += "\n";
  writeRegistry(settings_);
}

std::string AddressingTest::serviceTrace() const { return readFile(home_ + "/service.trc"); }

// Polls every 5 ms for up to 10 s, so worker threads that are still winding down after the call
// returned are not counted as leaks.
void AddressingTest::expectNothingLeft() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (plat::fault::runningThreads() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(plat::fault::runningThreads(), 0);
  EXPECT_EQ(plat::fault::openSockets(), socketsAtStart_);
}

std::uint32_t ipv4(const char* dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::string bytesOf(std::uint32_t value) {
  std::uint8_t b[4];
  std::memcpy(b, &value, 4);
  char text[12];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X", b[0], b[1], b[2], b[3]);
  return text;
}

// Static trampoline for the fault observer: context is the recorder given in attach(). The lock is
// needed because platform calls may come from worker threads.
void CallRecorder::observe(plat::fault::Call call, std::intptr_t arg, std::intptr_t result,
                           void* context) {
  auto* self = static_cast<CallRecorder*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->entries_.push_back({call, arg, result});
}

std::vector<CallRecorder::Entry> CallRecorder::of(plat::fault::Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry> out;
  for (const Entry& e : entries_)
    if (e.call == call) out.push_back(e);
  return out;
}

std::vector<std::intptr_t> CallRecorder::results(plat::fault::Call call) {
  std::vector<std::intptr_t> out;
  for (const Entry& e : of(call)) out.push_back(e.result);
  return out;
}

// If socket, bind or listen fails, listenFd_ stays -1 and no thread starts, so listening() reports
// false. SO_REUSEADDR lets a later test bind the same address and port again.
TcpServer::TcpServer(const std::string& address, std::uint16_t port, Handler handler,
                     int backlog)
    : handler_(std::move(handler)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in in = inetAddress(address, port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(fd, backlog) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listenFd_ = fd;
  // Started only after listenFd_ is set, since run() polls it.
  thread_ = std::thread([this] { run(); });
}

// Uses a backlog of 0 and fills the queue with one connection of its own that is never accepted.
// Waiting until the listener is readable confirms that connection is queued before the constructor
// returns.
SilentHost::SilentHost(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in in = inetAddress(address, port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(fd, 0) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listenFd_ = fd;
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On any failure fillerFd_ stays -1, so silent() reports false.
  if (filler < 0) return;
  // Queued once the listener is readable: from then on SYNs go unanswered.
  if (::connect(filler, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      !waitReadable(listenFd_, 5000)) {
    ::close(filler);
    return;
  }
  fillerFd_ = filler;
}

SilentHost::~SilentHost() {
  if (fillerFd_ >= 0) ::close(fillerFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

// run() rechecks the flag at least every 20 ms, so the join waits at most that long plus any
// handler still running; the listener is closed only after the thread has stopped using it.
TcpServer::~TcpServer() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

// Handles one connection at a time on this thread: the handler runs to completion, then the
// connection is closed, so the peer sees end of stream right after the handler's last send.
void TcpServer::run() {
  while (!stop_.load()) {
    if (!waitReadable(listenFd_, 20)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    if (handler_) handler_(fd);
    ::close(fd);
  }
}

// Reads one byte at a time so nothing past the zero byte is taken from the socket. It stops at the
// zero byte, which is kept, or on a timeout, end of stream or error; "as-signon" plus its zero
// byte comes back as 10 bytes.
std::string readRequest(int fd) {
  std::string request;
  char c;
  while (waitReadable(fd, kWaitMs) && ::recv(fd, &c, 1, 0) == 1) {
    request += c;
    if (c == '\0') break;
  }
  return request;
}

// An empty piece sends nothing; MSG_NOSIGNAL keeps a peer that has already closed from raising
// SIGPIPE.
void sendBytes(int fd, const std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// mutex_, requests_ and script_ are declared before server_, so they exist before its thread can
// run the handler and are destroyed only after server_ has joined that thread.
MapperServer::MapperServer(const std::string& address, std::uint16_t port, MapperScript script,
                           int connections)
    : script_(std::move(script)),
      server_(address, port,
              [this](int fd) {
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::string request = readRequest(fd);
                {
                  std::lock_guard<std::mutex> lock(mutex_);
                  requests_.push_back(request);
                }
                for (std::size_t i = 0; i < script_.pieces.size(); ++i) {
                  if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  sendBytes(fd, script_.pieces[i]);
                }
              },
              connections) {}

std::vector<std::string> MapperServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// 0x0452 is port 1106. If socket or bind fails, fd_ stays -1 and bound() is false.
SapResponder::SapResponder(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in in = inetAddress(address, 0x0452);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  fd_ = fd;
}

// The observer is removed before the socket is closed, so no platform call can reach observe()
// with a closed fd_.
SapResponder::~SapResponder() {
  plat::fault::setObserver(nullptr, nullptr);
  if (fd_ >= 0) ::close(fd_);
}

void SapResponder::attach() { plat::fault::setObserver(&SapResponder::observe, this); }

// Runs inside the platform call. A socket result is taken as the lookup's socket, and a 4-byte
// send that fully succeeds is taken as the query: it is read here, with its sender address kept as
// the reply peer. Every recv is counted, and each one that does not fail releases the next
// datagram.
void SapResponder::observe(plat::fault::Call call, std::intptr_t arg, std::intptr_t result,
                           void* context) {
  auto* self = static_cast<SapResponder*>(context);
  using plat::fault::Call;
  if (call == Call::socket && result >= 0) {
    self->client_ = result;
  } else if (call == Call::send && arg == 4 && result == 4) {
    // The query: take it, and answer with the first datagram.
    if (!waitReadable(self->fd_, kWaitMs)) return;
    std::uint8_t buffer[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(self->fd_, buffer, sizeof buffer, 0,
                           reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    self->query_.assign(buffer, buffer + n);
    self->peer_.assign(reinterpret_cast<std::uint8_t*>(&from),
                       reinterpret_cast<std::uint8_t*>(&from) + length);
    self->sendNext();
  } else if (call == Call::recv) {
    self->recvCalls_.fetch_add(1);
    if (result >= 0) self->sendNext();
  }
}

// Does nothing until a query has been seen or when there is no script. Past the script's end it
// does nothing unless repeatLast() was called, in which case it waits 1 ms and resends the last
// datagram.
void SapResponder::sendNext() {
  if (peer_.empty() || datagrams_.empty()) return;
  if (next_ >= datagrams_.size()) {
    if (!repeatLast_) return;
    ::usleep(1000);
  }
  const std::vector<std::uint8_t>& d =
      next_ < datagrams_.size() ? datagrams_[next_++] : datagrams_.back();
  ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(peer_.data()),
           static_cast<socklen_t>(peer_.size()));
  // Queued at the lookup's socket before it polls again.
  waitReadable(static_cast<int>(client_), kWaitMs);
}

// Each name is copied up to 48 bytes and zero-padded. The network goes in most significant byte
// first at offsets 50 to 53, so 0x00140009 becomes 00 14 00 09. Two entries make 2 + 2 × 64 = 130
// bytes.
std::vector<std::uint8_t> sapResponse(
    const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  std::vector<std::uint8_t> out = {0x00, 0x02};
  for (const auto& [name, network] : entries) {
    std::uint8_t entry[64] = {};
    entry[0] = 0x08;
    entry[1] = 0x99;
    std::memcpy(entry + 2, name.data(), name.size() < 48 ? name.size() : 48);
    entry[50] = static_cast<std::uint8_t>(network >> 24);
    entry[51] = static_cast<std::uint8_t>(network >> 16);
    entry[52] = static_cast<std::uint8_t>(network >> 8);
    entry[53] = static_cast<std::uint8_t>(network);
    entry[59] = 1;     // node ...01
    entry[60] = 0x22;  // socket 8856
    entry[61] = 0x98;
    entry[63] = 1;     // hops
    out.insert(out.end(), entry, entry + 64);
  }
  return out;
}

}  // namespace zw::test
