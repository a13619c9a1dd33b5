#include "bench/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "signon/datastreams.h"

namespace zw::bench {
namespace {

// The fixed mapper port, used by both hosts' mapper listeners and by every client lookup; all
// other listeners take a kernel-chosen port.
constexpr std::uint16_t kMapperPort = 449;
// A secure sink reads whole records of up to 16 KiB at a time.
constexpr std::size_t kSinkChunk = 64 * 1024;

// Fills an IPv4 address with the port in network order. Returns false unless the text is a valid
// dotted IPv4 literal, because inet_pton returns 1 only on success.
bool toAddress(const std::string& address, std::uint16_t port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return ::inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

// Opens a listening socket and writes the port actually bound to *bound. That way port 0 comes
// back as the ephemeral port the kernel picked. Any failed step closes the socket and returns -1.
int listenOn(const std::string& address, std::uint16_t port, std::uint16_t* bound) {
  sockaddr_in in;
  if (!toAddress(address, port, &in)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = sizeof in;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(in.sin_port);
  return fd;
}

}  // namespace

// The epoll set and the data thread exist before any listener, so sink and echo connections
// accepted at once land in a set that is already being waited on. If a listener fails, stop()
// joins whatever threads were already started.
bool LoopbackPeer::start() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    std::fprintf(stderr, "zw_bench: epoll_create1: %s\n", std::strerror(errno));
    return false;
  }
  dataThread_ = std::thread([this] { dataLoop(); });
  const struct {
    const char* name;
    std::uint16_t port;
    Role role;
  } kListeners[] = {{"mapper", kMapperPort, Role::kMapper},
                    {"sink", 0, Role::kSink},
                    {"echo", 0, Role::kEcho}};
  for (const auto& l : kListeners) {
    std::uint16_t bound = 0;
    int fd = listenOn(address_, l.port, &bound);
    if (fd < 0) {
      std::fprintf(stderr, "zw_bench: cannot listen on %s port %u: %s\n", address_.c_str(),
                   l.port, std::strerror(errno));
      stop();
      return false;
    }
    // port() answers mapper queries from this map, keyed by the service name.
    ports_[l.name] = bound;
    listeners_.push_back(fd);
    // Each listener gets its own acceptor thread; the role is copied into the lambda so it
    // outlives the loop variable.
    acceptors_.emplace_back([this, fd, role = l.role] { acceptLoop(fd, role); });
  }
  return true;
}

// Setting stopping_ first makes every polling loop exit within its 100 ms timeout. Acceptors are
// joined before anything is closed, so no thread adds to open_ or workers_ after that point.
void LoopbackPeer::stop() {
  stopping_ = true;
  for (std::thread& t : acceptors_) t.join();
  acceptors_.clear();
  if (dataThread_.joinable()) dataThread_.join();
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes the mapper workers still blocked on a connection the client left
    // open; the data thread's connections are closed here.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The workers are joined outside mutex_ because each one ends in closeConnection, which takes
    // mutex_; joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  // By now every worker has removed its own fd, so open_ holds only the sink and echo connections
  // the data thread left open.
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : open_) ::close(fd);
  open_.clear();
  if (epoll_ >= 0) ::close(epoll_);
  epoll_ = -1;
}

// Returns 0 for an unknown service; serveMapper turns 0 into a '-' reply.
std::uint16_t LoopbackPeer::port(const std::string& service) const {
  auto it = ports_.find(service);
  return it == ports_.end() ? 0 : it->second;
}

// The 100 ms poll lets the loop notice stopping_ without a wake-up. Each mapper connection gets
// its own worker thread. Sink and echo connections go to the shared epoll set instead, with the
// role packed above the fd. For example, fd 7 with role value r is stored as (r << 32) | 7.
void LoopbackPeer::acceptLoop(int listener, Role role) {
  while (!stopping_) {
    pollfd p{listener, POLLIN, 0};
    // A timeout and a poll error both just go round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The lock is held from the push into open_ to the end of the iteration, so stop() and
    // closeConnection see each fd and its worker together.
    std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back(fd);
    if (role == Role::kMapper) {
      workers_.emplace_back([this, fd] {
        serveMapper(fd);
        closeConnection(fd);
      });
      continue;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = (static_cast<std::uint64_t>(role) << 32) | static_cast<std::uint32_t>(fd);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      // pop_back removes exactly this fd, because the lock has been held since it was pushed.
      open_.pop_back();
      ::close(fd);
    }
  }
}

// One 256 KiB buffer serves all connections, since each event is handled to completion before the
// next. Sink bytes are only counted. Echo bytes are written back with rawSendAll on the blocking
// socket, so the loop waits until all n bytes are queued.
void LoopbackPeer::dataLoop() {
  std::vector<char> buffer(256 * 1024);
  epoll_event events[16];
  while (!stopping_) {
    int ready = ::epoll_wait(epoll_, events, 16, 100);
    for (int i = 0; i < ready; ++i) {
      // Unpacks what acceptLoop packed: the low 32 bits are the fd and the high bits the role.
      int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
      auto role = static_cast<Role>(events[i].data.u64 >> 32);
      // Level-triggered: one read per wake-up, so a busy connection does not
      // starve the other.
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // A transient error leaves the connection registered; level-triggered epoll reports it
      // again.
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n > 0 && role == Role::kSink) {
        // A running total of the bytes swallowed by all sink connections together.
        sunk_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
        continue;
      }
      // The deregistration below is reached on an orderly close (n == 0), a hard error, or an echo
      // that could not be written.
      if (n > 0 && rawSendAll(fd, buffer.data(), static_cast<std::size_t>(n))) continue;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      closeConnection(fd);
    }
  }
}

// The fd leaves open_ before it is closed, and both happen under mutex_. A new connection that
// reuses the same number therefore cannot be pushed into open_ in between and then erased by
// mistake.
void LoopbackPeer::closeConnection(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (*it == fd) {
      open_.erase(it);
      break;
    }
  }
  ::close(fd);
}

// Reads the service name one byte at a time up to a NUL, or up to 256 bytes without one. If the
// client closes first, no reply is sent. The 5-byte reply is '+' or '-', two zero bytes, then the
// port high byte first; port 12345 (0x3039) gives '+', 0, 0, 0x30, 0x39.
void LoopbackPeer::serveMapper(int fd) {
  std::string name;
  char c;
  while (name.size() < 256) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (c == '\0') break;
    name += c;
  }
  std::uint16_t p = port(name);
  unsigned char reply[5] = {static_cast<unsigned char>(p ? '+' : '-'), 0, 0,
                            static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)};
  rawSendAll(fd, reply, sizeof reply);
  // As a host's mapper: half-close and drain, so the reply is never lost to
  // a reset.
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

// Binds the calling thread to one CPU; false if the affinity call fails.
bool pinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

// Lists the CPU ids in the process's affinity mask in ascending order; the list is empty if the
// mask cannot be read.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

// One object per epoll registration, for listeners and accepted sockets alike. A Connection is
// deleted by loop() once close() has set its fd to -1, or by stop() for the listeners.
struct FastHost::Connection {
  // Listeners first, in the order of listeners_; an accepted connection's
  // role is its listener's plus kAccepted.
  enum Role { kListenMapper, kListenPlain, kListenSignon, kListenSink, kListenEcho,
              kMapper, kPlain, kSignon, kSink, kEcho };
  // Here 5, so for example kListenSignon (2) + 5 = kSignon (7). Listener i is created with role i,
  // so the enum order must match the order of listeners_ and ports_.
  static constexpr int kAccepted = kMapper - kListenMapper;
  Connection(Role r, int f) : role(r), fd(f) {}
  Role role;
  int fd;
  int signonStep = 0;  // 0: the seed exchange is next, 1: the start-server request, 2: done
  // Bytes received but not yet consumed by answerMapper or answerSignon.
  std::string in;
  SSL* ssl = nullptr;        // a secure host's session
  bool handshaking = false;  // its handshake is not done yet
};

// Takes its own reference on the context, released in stop(). It only takes effect if called
// before start(), which decides from tls_ whether the sink and echo listeners open.
void FastHost::useTls(SSL_CTX* context) {
  SSL_CTX_up_ref(context);
  tls_ = context;
}

// Listener 0 is the mapper on its fixed port and the rest use kernel-chosen ports. Each listener
// is registered with epoll through its Connection pointer. A negative cpu leaves the loop thread
// unpinned.
bool FastHost::start(int cpu) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    std::fprintf(stderr, "zw_bench: epoll_create1: %s\n", std::strerror(errno));
    return false;
  }
  // A plain host has no sink and no echo server.
  const int count = tls_ ? kListeners : 3;
  for (int i = 0; i < count; ++i) {
    const std::uint16_t wanted = i == 0 ? kMapperPort : 0;
    // Writes the bound port into ports_[i], which answerMapper hands out by role index.
    listeners_[i] = listenOn(address_, wanted, &ports_[i]);
    if (listeners_[i] < 0) {
      std::fprintf(stderr, "zw_bench: cannot listen on %s port %u: %s\n", address_.c_str(),
                   wanted, std::strerror(errno));
      stop();
      return false;
    }
    auto* c = new Connection(static_cast<Connection::Role>(i), listeners_[i]);
    listenerConns_[i] = c;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = c;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listeners_[i], &event);
  }
  thread_ = std::thread([this, cpu] {
    if (cpu >= 0) pinToCpu(cpu);
    loop();
  });
  return true;
}

// Joins the loop thread before closing the epoll set and the listeners, so loop() never sees a
// closed fd or a deleted listener Connection. Releasing tls_ here balances the reference taken in
// useTls.
void FastHost::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (epoll_ >= 0) ::close(epoll_);
  epoll_ = -1;
  for (int i = 0; i < kListeners; ++i) {
    if (listeners_[i] >= 0) ::close(listeners_[i]);
    listeners_[i] = -1;
    delete listenerConns_[i];
    listenerConns_[i] = nullptr;
  }
  if (tls_) SSL_CTX_free(tls_);
  tls_ = nullptr;
}

// A role of kMapper or above marks an accepted connection, which is served. Anything below is a
// listener, which accepts one non-blocking socket per wake-up. accepted_ counts the accepted
// connections other than mapper ones.
void FastHost::loop() {
  epoll_event events[32];
  while (!stopping_) {
    int ready = ::epoll_wait(epoll_, events, 32, 100);
    for (int i = 0; i < ready; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (c->role >= Connection::kMapper) {
        serve(*c);
        // serve() cannot free the object it is working on, so it only sets fd to -1 through
        // close(), and the object is deleted here.
        if (c->fd < 0) delete c;
        continue;
      }
      // Level-triggered: one accept per wake-up.
      int fd = ::accept4(c->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto* conn = new Connection(static_cast<Connection::Role>(c->role + Connection::kAccepted), fd);
      // The mapper stays plain even on a secure host; every other accepted connection gets a
      // server-side TLS session.
      if (tls_ && conn->role != Connection::kMapper) {
        conn->ssl = SSL_new(tls_);
        if (!conn->ssl || SSL_set_fd(conn->ssl, fd) != 1) {
          close(*conn);
          delete conn;
          continue;
        }
        // The handshake is driven step by step by serve() on each readable event.
        conn->handshaking = true;
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = conn;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
      if (conn->role != Connection::kMapper) accepted_.fetch_add(1, std::memory_order_release);
    }
  }
}

namespace {

// Writes v high byte first; get32 and get16 read the same order, and callers make sure the bytes
// exist.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t get32(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 8) |
         static_cast<std::uint8_t>(s[at + 3]);
}
std::uint16_t get16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[at]) << 8) |
                                    static_cast<std::uint8_t>(s[at + 1]));
}

// Waits until fd can take more (a TLS write that would block).
void waitWritable(int fd) {
  // Waits at most one second; the result is ignored, and the caller simply tries SSL_write again.
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, 1000);
}

}  // namespace

// Deregisters the fd, frees any TLS session and marks the object closed with fd -1. The object
// itself is left for loop() to delete.
void FastHost::close(Connection& c) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  if (c.ssl) SSL_free(c.ssl);
  c.ssl = nullptr;
  ::close(c.fd);
  c.fd = -1;
}

// Returns the count of bytes read, 0 for "nothing now, wait for the next event", or -1 for a
// closed or failed connection. On a plain socket, recv returning 0 (peer closed) becomes -1.
// Clearing the error queue makes SSL_get_error report only this call.
long FastHost::readSome(Connection& c, char* buffer, std::size_t size) {
  if (!c.ssl) {
    ssize_t n = ::recv(c.fd, buffer, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n <= 0 ? -1 : n;
  }
  ERR_clear_error();
  int n = SSL_read(c.ssl, buffer, static_cast<int>(size));
  if (n > 0) return n;
  const int error = SSL_get_error(c.ssl, n);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

// Plain connections use rawSendAll. Over TLS the loop repeats SSL_write on partial writes, and on
// a want-read or want-write it waits for writability and retries; any other error returns false.
bool FastHost::sendAll(Connection& c, const void* data, std::size_t length) {
  if (!c.ssl) return rawSendAll(c.fd, data, length);
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ERR_clear_error();
    int n = SSL_write(c.ssl, p, static_cast<int>(length));
    if (n > 0) {
      p += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    const int error = SSL_get_error(c.ssl, n);
    if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return false;
    waitWritable(c.fd);
  }
  return true;
}

// A handshake that wants more I/O just returns and resumes on the next event. A handshake that
// completes falls through to read any application data that already arrived with it.
void FastHost::serve(Connection& c) {
  if (c.handshaking) {
    ERR_clear_error();
    const int rc = SSL_accept(c.ssl);
    if (rc != 1) {
      const int error = SSL_get_error(c.ssl, rc);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) close(c);
      return;
    }
    c.handshaking = false;
  }
  char buffer[kSinkChunk];
  // A TLS session may hold records already read from the socket: it is
  // read until it wants more.  A plain socket is read once per wake-up.
  for (;;) {
    const long n = readSome(c, buffer, sizeof buffer);
    if (n < 0) {
      close(c);
      return;
    }
    // Nothing more for now; the connection stays registered.
    if (n == 0) return;
    switch (c.role) {
      // Plain connections only have their bytes discarded.
      case Connection::kPlain: break;
      case Connection::kSink: sunk_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release); break;
      case Connection::kEcho:
        if (!sendAll(c, buffer, static_cast<std::size_t>(n))) {
          close(c);
          return;
        }
        break;
      default:
        // Reached for kMapper and kSignon, whose requests may arrive split across reads, so they
        // are gathered in c.in.
        c.in.append(buffer, static_cast<std::size_t>(n));
        if (c.role == Connection::kMapper) {
          answerMapper(c);
        } else {
          answerSignon(c);
        }
    }
    // Returns after any close, so a closed Connection is never read again. A plain socket also
    // stops after one read.
    if (!c.ssl || c.fd < 0) return;
  }
}

// Does nothing until a NUL has arrived, then drops everything in c.in, including bytes after the
// NUL. On a secure host the names need the "-s" suffix: "signon-s" finds the sign-on port, and a
// bare "signon" gets '-'. The names in plainNames_ all map to the plain listener. The connection
// stays registered until the client closes, when readSome returns -1.
void FastHost::answerMapper(Connection& c) {
  std::size_t end = c.in.find('\0');
  if (end == std::string::npos) return;
  std::string name = c.in.substr(0, end);
  c.in.clear();
  // A secure host knows its programs by the names of their secure variants.
  const std::string suffix = tls_ ? "-s" : "";
  std::uint16_t port = 0;
  if (name == "signon" + suffix) {
    port = ports_[Connection::kListenSignon];
  } else if (name == "plain" + suffix) {
    port = ports_[Connection::kListenPlain];
  } else if (tls_ && name == "sink-s") {
    port = ports_[Connection::kListenSink];
  } else if (tls_ && name == "echo-s") {
    port = ports_[Connection::kListenEcho];
  } else {
    for (const std::string& p : plainNames_)
      if (p + suffix == name) port = ports_[Connection::kListenPlain];
  }
  unsigned char reply[5] = {static_cast<unsigned char>(port ? '+' : '-'), 0, 0,
                            static_cast<unsigned char>(port >> 8),
                            static_cast<unsigned char>(port)};
  rawSendAll(c.fd, reply, sizeof reply);
  // As a host's mapper: half-close and wait for the client's close.
  ::shutdown(c.fd, SHUT_WR);
}

// The sign-on server: whole datastreams, each answered at once.
void FastHost::answerSignon(Connection& c) {
  // Handles each complete datastream in c.in: at least a header, and as many bytes as the 4-byte
  // length at offset 0 says. The server id is read from offset 6 and the request id from offset
  // 18.
  while (c.in.size() >= kHeaderLength && c.in.size() >= get32(c.in, 0)) {
    const std::size_t length = get32(c.in, 0);
    const std::uint16_t serverId = get16(c.in, 6), id = get16(c.in, 18);
    std::uint8_t reply[kSeedReplyLength] = {};
    std::size_t replyLength = 0;
    // signonStep goes up on every datastream. So only the first may be a seed request and only the
    // second a start request, and every later one falls to the refusal branch.
    if (c.signonStep == 0 && id == kSeedRequestId && length == kSeedRequestLength) {
      replyLength = kSeedReplyLength;
      writeHeader(reply, kSeedReplyLength, serverId, 12, kSeedReplyId);
      // The host seed is eight fixed bytes at offset 24, the same on every connection.
      for (int i = 0; i < 8; ++i) reply[24 + i] = static_cast<std::uint8_t>(0x31 + i);
    } else if (c.signonStep == 1 && id == kStartRequestId && length > kStartRequestBaseLength) {
      replyLength = kStartReplyLength;
      writeHeader(reply, kStartReplyLength, serverId, 4, kStartReplyId);
    } else {
      // Refusals are counted and answered with a start reply that carries 1 at offset 20, where
      // the accepted start reply has zeros.
      refused_.fetch_add(1, std::memory_order_relaxed);
      replyLength = kStartReplyLength;
      writeHeader(reply, kStartReplyLength, serverId, 4, kStartReplyId);
      put16(reply + 20, 1);
    }
    ++c.signonStep;
    // The datastream is consumed before the reply is sent, so a failed send closes the connection
    // with nothing left to re-handle.
    c.in.erase(0, length);
    if (!sendAll(c, reply, replyLength)) {
      close(c);
      return;
    }
  }
}

// Opens a blocking connection with no time limit. The linger setting makes a later close wait up
// to 60 s for unsent data. Returns -1 if any step fails.
int rawConnect(const std::string& address, std::uint16_t port) {
  sockaddr_in in;
  if (!toAddress(address, port, &in)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  linger l{1, 60};
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the service name with its terminating NUL (size() + 1 bytes from c_str). Reads once, and
// accepts the port only if all 5 reply bytes arrive in that one read with '+' first. Returns 0 for
// every failure.
std::uint16_t rawMapperLookup(const std::string& address, const std::string& service) {
  int fd = rawConnect(address, kMapperPort);
  if (fd < 0) return 0;
  std::uint16_t port = 0;
  unsigned char reply[5];
  ssize_t n = -1;
  if (rawSendAll(fd, service.c_str(), service.size() + 1)) {
    do {
      n = ::recv(fd, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n == 5 && reply[0] == '+') port = static_cast<std::uint16_t>((reply[3] << 8) | reply[4]);
  ::close(fd);
  return port;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE. A zero-byte send
// also counts as failure, so the loop cannot spin.
bool rawSendAll(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns false if the peer closes (recv 0) before length bytes have arrived.
bool rawRecvExactly(int fd, void* buffer, std::size_t length) {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t n = ::recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// The seed exchange and the start-server request over any byte stream.
template <typename Send, typename Recv>
bool signonExchange(Send send, Recv recv, std::uint16_t serverId, const std::string& userId,
                    const std::string& password) {
  // Four fixed bytes, then the current time low byte first; time 0x01020304 gives bytes 04 03 02
  // 01 at offsets 4 to 7.
  std::uint8_t clientSeed[8] = {1, 2, 3, 4, 0, 0, 0, 0};
  auto now = static_cast<std::uint32_t>(std::time(nullptr));
  for (int i = 0; i < 4; ++i) clientSeed[4 + i] = static_cast<std::uint8_t>(now >> (8 * i));
  // One buffer carries each request out and then receives its reply.
  std::uint8_t buffer[100];
  std::size_t length = buildSeedRequest(buffer, sizeof buffer, serverId, clientSeed);
  if (!send(buffer, length) || !recv(buffer, kSeedReplyLength)) return false;
  ReplyCodes codes;
  std::uint8_t hostSeed[8];
  // The host seed is used only after the reply parses as accepted with return code 0.
  if (parseSeedReply(buffer, kSeedReplyLength, codes, hostSeed) != kReplyAccepted ||
      codes.returnCode != 0)
    return false;
  // Normalised copies are used, so the caller's strings are left unchanged.
  std::string user = userId, pw = password;
  normaliseSignonText(user);
  normaliseSignonText(pw);
  length = buildStartRequest(buffer, sizeof buffer, serverId, user, pw, clientSeed, hostSeed);
  // buildStartRequest returns 0 when it cannot build the request, which ends the exchange with
  // false.
  if (length == 0 || !send(buffer, length) || !recv(buffer, kStartReplyLength)) return false;
  return parseStartReply(buffer, kStartReplyLength, codes) == kReplyAccepted &&
         codes.returnCode == 0;
}

}  // namespace

// The sign-on exchange over a blocking plain socket, with no time limit.
bool rawSignon(int fd, std::uint16_t serverId, const std::string& userId,
               const std::string& password) {
  return signonExchange([fd](const void* p, std::size_t n) { return rawSendAll(fd, p, n); },
                        [fd](void* p, std::size_t n) { return rawRecvExactly(fd, p, n); },
                        serverId, userId, password);
}

// The same exchange over an established TLS session.
bool rawSignonTls(SSL* ssl, std::uint16_t serverId, const std::string& userId,
                  const std::string& password) {
  return signonExchange([ssl](const void* p, std::size_t n) { return rawTlsSendAll(ssl, p, n); },
                        [ssl](void* p, std::size_t n) { return rawTlsRecvExactly(ssl, p, n); },
                        serverId, userId, password);
}

// lstat does not follow a final symlink, so the result is true whenever the path exists, even as a
// dangling link.
bool CarefulClient::lookAtConfiguration() const {
  struct stat st;
  return ::lstat(configFile_.c_str(), &st) == 0;
}

namespace {

// Converts milliseconds to a timeval; 2500 gives {2, 500000}. On Linux a zero timeout means no
// limit, which callers use to clear a bound.
bool setLimit(int fd, int option, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

using Deadline = std::chrono::steady_clock::time_point;

// Deadlines use the steady clock, so wall-clock changes do not stretch or cut them.
Deadline after(int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

// Milliseconds left until the deadline; 0 or less once it passed.
long long msLeft(Deadline end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                               std::chrono::steady_clock::now())
      .count();
}

}  // namespace

// Linux bounds a blocking connect by the socket's send time limit, and a
// receive by its receive time limit: one call sets each bound, fewer than a
// non-blocking connect and a poll before every reply.  A cancellable client
// cannot block in the system for the whole limit: it must come back to ask
// whether to cancel, so it connects non-blocking and polls in slices, and
// waits for each reply the same way.
int CarefulClient::connect(const std::string& address, std::uint16_t port,
                           bool keepsTheSocket) const {
  // Every failed step closes the socket and returns -1.
  sockaddr_in in;
  if (!toAddress(address, port, &in)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  linger l{1, 60};
  int on = 1, off = 0;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 &&
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  if (ok && cancellable_) {
    ok = ::ioctl(fd, FIONBIO, &on) == 0;
    // A non-blocking connect reports EINPROGRESS; any other errno fails at once. Otherwise the
    // wait for writability is bounded by kConnectLimitMs.
    if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
      ok = errno == EINPROGRESS && waitFor(fd, POLLOUT, kConnectLimitMs);
    // A socket closed after one exchange may stay non-blocking; one that
    // carries a conversation is used blocking.
    ok = ok && (!keepsTheSocket || ::ioctl(fd, FIONBIO, &off) == 0);
  } else if (ok) {
    // A socket that goes on to carry a conversation must not keep the
    // bound: its sends wait as long as the system does.
    ok = setLimit(fd, SO_SNDTIMEO, kConnectLimitMs) &&
         ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
         (!keepsTheSocket || setLimit(fd, SO_SNDTIMEO, 0));
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Polls in slices, asking between them whether to cancel (this client
// never does), for at most limitMs.
bool CarefulClient::waitFor(int fd, short events, int limitMs) const {
  constexpr int kSliceMs = 100;
  const Deadline end = after(limitMs);
  for (;;) {
    const long long left = msLeft(end);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // Each slice is the smaller of 100 ms and the time left. A 250 ms limit polls for 100, 100,
    // then 50 ms.
    const int n = ::poll(&p, 1, left < kSliceMs ? static_cast<int>(left) : kSliceMs);
    // EINTR and a timed-out slice both just go round again, within the same deadline.
    if (n < 0 && errno != EINTR) return false;
    // True only if a requested event is set with no POLLERR or POLLNVAL; a failed non-blocking
    // connect reports POLLERR.
    if (n == 1) return (p.revents & events) && !(p.revents & (POLLERR | POLLNVAL));
  }
}

// A whole reply within the reply limit, however the host splits it: the
// bound is set again to what is left before each read.  A reply that comes
// whole costs one read and one call that sets the bound (or one poll).
bool CarefulClient::receive(int fd, void* buffer, std::size_t length) const {
  // One deadline covers the whole reply, however many reads it takes.
  const Deadline end = after(kReplyLimitMs);
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    const long long left = msLeft(end);
    if (left <= 0) return false;
    ssize_t n;
    if (cancellable_) {
      if (!waitFor(fd, POLLIN, static_cast<int>(left))) return false;
      n = ::recv(fd, p, length, MSG_DONTWAIT);
      // Readiness with nothing to read goes round again under the same deadline.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    } else {
      // The receive limit is set to the time left. For example, if the first part takes 300 ms,
      // the next read is bounded by kReplyLimitMs - 300.
      if (!setLimit(fd, SO_RCVTIMEO, static_cast<int>(left))) return false;
      n = ::recv(fd, p, length, 0);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint16_t CarefulClient::mapperLookup(const std::string& address,
                                          const std::string& service) const {
  // The socket is closed after this one exchange, so it is opened with keepsTheSocket false.
  int fd = connect(address, kMapperPort, false);
  if (fd < 0) return 0;
  std::uint16_t port = 0;
  unsigned char reply[5];
  if (rawSendAll(fd, service.c_str(), service.size() + 1) && receive(fd, reply, sizeof reply) &&
      reply[0] == '+')
    port = static_cast<std::uint16_t>((reply[3] << 8) | reply[4]);
  ::close(fd);
  return port;
}

// Sends with rawSendAll and waits for each reply with the deadline-bounded receive. On success, a
// non-cancellable client clears SO_RCVTIMEO back to 0.
bool CarefulClient::signon(int fd, std::uint16_t serverId, const std::string& userId,
                           const std::string& password) const {
  // The conversation's own receives later wait as long as the system does.
  return signonExchange([fd](const void* p, std::size_t n) { return rawSendAll(fd, p, n); },
                        [this, fd](void* p, std::size_t n) { return receive(fd, p, n); },
                        serverId, userId, password) &&
         (cancellable_ || setLimit(fd, SO_RCVTIMEO, 0));
}

// The checks the library makes of its log: a folder and a file of the
// user's (or root's) that nobody else may write.
bool CarefulClient::ownedSafely(const struct stat& st) const {
  // The owner must be the effective user or root, and neither group nor others may write; mode
  // 0755 passes, and 0775 fails on the group write bit.
  return (st.st_uid == euid_ || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder is checked first, then the file. The file is checked again through fstat on the
// descriptor actually opened, so the check and the write apply to the same file. Everything goes
// out in one write, and the result is true only if all of it was written.
bool CarefulClient::log(const std::vector<std::string>& texts) const {
  struct stat st;
  if (::stat(logFolder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownedSafely(st))
    return false;
  // One stamp a second, as the library formats it.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // stamp_ and stampSecond_ hold the formatted stamp between calls, so localtime_r and strftime
  // run at most once per second.
  if (now.tv_sec != stampSecond_) {
    std::tm t;
    ::localtime_r(&now.tv_sec, &t);
    std::strftime(stamp_, sizeof stamp_, "%Y-%m-%d %H:%M:%S ", &t);
    stampSecond_ = now.tv_sec;
  }
  std::string lines;
  // Every text gets the stamp in front and a newline after; {"a", "b"} becomes stamp + "a\n" +
  // stamp + "b\n".
  for (const std::string& text : texts) (lines += stamp_) += text + '\n';
  // No link followed, no FIFO waited on.
  int fd = ::open(logFile_.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // An open failure includes the O_NOFOLLOW refusal of a symlink; a new file is created with mode
  // 0600.
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ownedSafely(st) &&
            ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  ::close(fd);
  return ok;
}

// Frees the context if init() created one, even when init() itself failed.
RawTlsClient::~RawTlsClient() {
  if (ctx_) SSL_CTX_free(ctx_);
}

// Requires TLS 1.2 or newer, disables session caching and verifies the peer against the given CA
// file. Returns false if the context cannot be made or the CA file does not load.
bool RawTlsClient::init(const std::string& caFile) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return false;
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  return SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) == 1;
}

// The host name is tried first as an IP literal and then as a DNS name for certificate checking,
// and SSL_connect runs blocking on fd. The caller owns the returned session and ends it with
// end(); the fd is never closed here.
SSL* RawTlsClient::handshake(int fd, const std::string& hostName) const {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return nullptr;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const bool ok =
      SSL_set_fd(ssl, fd) == 1 &&
      (X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str()) == 1 ||
       X509_VERIFY_PARAM_set1_host(param, hostName.c_str(), 0) == 1) &&
      SSL_connect(ssl) == 1;
  if (!ok) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

// Sends one close_notify without waiting for the peer's, then frees the session; the socket stays
// open for the caller to close.
void RawTlsClient::end(SSL* ssl) {
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

// Any non-positive SSL_write result, including a want-read or want-write, ends with false.
bool rawTlsSendAll(SSL* ssl, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    int n = SSL_write(ssl, p, static_cast<int>(length));
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Any non-positive SSL_read result, including the peer's close_notify, ends with false before
// length bytes have arrived.
bool rawTlsRecvExactly(SSL* ssl, void* buffer, std::size_t length) {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    int n = SSL_read(ssl, p, static_cast<int>(length));
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zw::bench
