/*
 * Runs a set of simulated host systems on loopback sockets and injects faults into their answers.
 * listen() must run first: it binds, for each configured system, the mapper listeners, a SAP
 * datagram socket and one listener per server, and keeps them in endpoints_. run() then loops on
 * ppoll. Mapper connections read a zero-terminated name and answer with a port or a configured
 * fault. Server connections go through SignonHost and then echo, optionally inside TLS, and may
 * send delayed output through the later/laterAt/drip fields. Connections are only marked dead
 * during a round and are freed at its end; closeAll releases connections, TLS contexts, endpoints
 * and filler sockets in that order.
 */
#include "tools/hostsim/simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/ipx.h"

namespace zw::hostsim {
namespace {

// accept closes any connection that arrives while this many are open, and logs the peer.
constexpr std::size_t kMaxConnections = 256;
// The size of the stack buffer that readFrom fills in one receive.
constexpr std::size_t kReadChunk = 16384;
// Echo input waits while this much output is still unsent.
constexpr std::size_t kEchoBacklog = 1 << 20;
// The fixed IPX socket the SAP endpoint binds and answers on.
constexpr std::uint16_t kSapSocket = 0x0452;
// The query packet type answerSap accepts; a reply starts with kSapGeneralResponse.
constexpr std::uint16_t kSapGeneralQuery = 1;
constexpr std::uint16_t kSapGeneralResponse = 2;
// The server type written into every entry; a query must ask for this type or kAnyServerType.
constexpr std::uint16_t kHostServerType = 0x0899;
constexpr std::uint16_t kAnyServerType = 0xFFFF;
// One entry as answerSap builds it: 2 type + 48 name + 4 network + 6 node + 2 socket + 2 hops = 64
// bytes.
constexpr std::size_t kSapEntryLength = 64;
// A new datagram starts after every seven entries, unless the mode is oversized.
constexpr std::size_t kSapEntriesPerDatagram = 7;
constexpr std::size_t kSapNameLength = 48;
// This is less than the 2 + 64 bytes of a header and one entry, so a short answer holds no whole
// entry.
constexpr std::size_t kSapShortLength = 40;
constexpr std::size_t kSapFullLength = 2 + kSapEntriesPerDatagram * kSapEntryLength;  // 450
// An oversized answer is padded with garbage up to this many bytes.
constexpr std::size_t kSapOversizedLength = 1000;
constexpr std::uint16_t kSapHops = 1;
// The node written into every SAP entry.
constexpr std::uint8_t kHostNode[6] = {0, 0, 0, 0, 0, 1};
// The refusal is five bytes long, the same length as portAnswer's reply.
constexpr char kRefusal[5] = {'-', 0, 0, 0, 0};

std::string errnoText(int error) { return std::strerror(error); }

// Takes the oldest queued OpenSSL error and then empties the queue, so the next call reports only
// newer failures; an empty queue gives "no detail".
std::string tlsErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Formats the address as addressText does, then a colon and the port in host order.
std::string endpointText(const sockaddr_in& addr) {
  return addressText(ntohl(addr.sin_addr.s_addr)) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Takes the address and port in host order and stores them in network order.
sockaddr_in inetAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  return addr;
}

// The loopback address that carries IPX socket `socket` of `network`, as
// the library's IPX stand-in maps it.
sockaddr_in ipxCarrier(std::uint32_t network, std::uint16_t socket, bool broadcast) {
  // Bytes 0-1 stay zero, bytes 2-5 carry the network big-endian, bytes 6-11 the node (all 0xFF
  // only for broadcast, otherwise zero), and bytes 12-13 the socket big-endian; toInet maps this
  // to the loopback address.
  std::uint8_t ipx[plat::kSockAddrIpxLen] = {};
  ipx[2] = static_cast<std::uint8_t>(network >> 24);
  ipx[3] = static_cast<std::uint8_t>(network >> 16);
  ipx[4] = static_cast<std::uint8_t>(network >> 8);
  ipx[5] = static_cast<std::uint8_t>(network);
  if (broadcast) std::memset(ipx + 6, 0xFF, 6);
  ipx[12] = static_cast<std::uint8_t>(socket >> 8);
  ipx[13] = static_cast<std::uint8_t>(socket);
  sockaddr_in addr{};
  plat::ipx::toInet(ipx, &addr);
  return addr;
}

// Appends big-endian: 0x1234 becomes the bytes 0x12, 0x34.
void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// High half first, so the result is big-endian as well.
void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

// Five bytes: the marker, then the port as a 32-bit big-endian number. For example, '+' with port
// 2000 gives '+', 0, 0, 0x07, 0xD0.
std::string portAnswer(char first, std::uint16_t port) {
  std::string answer(1, first);
  put32(answer, port);
  return answer;
}

// A name of the log: printable as it stands, other bytes as \xNN.
std::string shown(const std::string& name) {
  // A backslash is escaped as well, so a literal "\x00" in a name cannot be mistaken for a zero
  // byte; the five-byte buffer holds "\xNN" plus its terminator.
  std::string text;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  return text;
}

}  // namespace

// Each line is flushed at once, so a reader of the stream sees it without waiting for the buffer.
void Log::line(const std::string& text) {
  std::string whole = "hostsim: " + text + "\n";
  std::fwrite(whole.data(), 1, whole.size(), out_);
  std::fflush(out_);
}

// The log is kept as a pointer and used by every later log line, so it must outlive the simulator.
Simulator::Simulator(Config config, Log* log) : config_(std::move(config)), log_(log) {}

// Frees every socket and TLS object even if run was never called.
Simulator::~Simulator() { closeAll(); }

// Frees the session before closing its descriptor, and resets both fields, so a second release
// does nothing.
void Simulator::release(Connection& conn) {
  if (conn.tls) SSL_free(conn.tls);
  conn.tls = nullptr;
  if (conn.fd >= 0) ::close(conn.fd);
  conn.fd = -1;
}

// Connection sessions are freed before the contexts they were made from; the filler sockets are
// closed last.
void Simulator::closeAll() {
  for (Connection& conn : connections_) release(conn);
  connections_.clear();
  for (SSL_CTX* ctx : tlsContexts_) SSL_CTX_free(ctx);
  tlsContexts_.clear();
  for (Endpoint& endpoint : endpoints_) {
    if (endpoint.fd >= 0) ::close(endpoint.fd);
  }
  endpoints_.clear();
  for (int fd : fillers_) ::close(fd);
  fillers_.clear();
}

bool Simulator::addListener(Role role, const SystemConfig& system, const ServerConfig* server,
                            Net net, std::uint16_t port, std::string* error, bool stall) {
  // Mappers on IPX bind the carrier of their own port. SAP binds the broadcast carrier of the
  // fixed SAP socket. Every other endpoint binds the system address and the given port.
  sockaddr_in addr = inetAddress(system.address, port);
  if (role == Role::kMapper && net == Net::kIpx)
    addr = ipxCarrier(system.ipxNetwork, port, false);
  if (role == Role::kSap) addr = ipxCarrier(system.ipxNetwork, kSapSocket, true);
  // Only SAP uses datagrams; mappers, servers and refusing servers are streams.
  int type = role == Role::kSap ? SOCK_DGRAM : SOCK_STREAM;
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "socket: " + errnoText(errno);
    return false;
  }
  // Listening ports can be taken again at once after a stop, despite the
  // connections of the last run in TIME_WAIT.  Not the others: a datagram
  // port or a bound port with the option set could be shared by a second
  // program.
  if (type == SOCK_STREAM && role != Role::kRefusing) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    *error = "cannot bind " + endpointText(addr) + ": " + errnoText(e);
    // EACCES on a port below 1024 means privileged ports are closed to this user, so the message
    // says how to run it instead.
    if (e == EACCES && ntohs(addr.sin_port) < 1024)
      *error += " (run it as root or inside a network namespace of its own: tests/netns-run)";
    return false;
  }
  // A refusing server keeps its port bound but never listens, so connects
  // to it are refused and nothing else can take the port.
  // A stalled listener gets the shortest queue, which fillQueue fills.
  if (type == SOCK_STREAM && role != Role::kRefusing && ::listen(fd, stall ? 0 : 64) != 0) {
    int e = errno;
    ::close(fd);
    *error = "cannot listen on " + endpointText(addr) + ": " + errnoText(e);
    return false;
  }
  // Reads back the bound address, so a port of 0 becomes the port the system chose; both fillQueue
  // and endpoint.port use it.
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  // A stalled endpoint has its backlog filled before it is recorded, and run never accepts on it.
  if (stall && !fillQueue(addr, error)) {
    ::close(fd);
    return false;
  }
  Endpoint endpoint;
  endpoint.role = role;
  endpoint.fd = fd;
  endpoint.system = &system;
  endpoint.server = server;
  endpoint.net = net;
  endpoint.port = ntohs(addr.sin_port);
  endpoint.stalled = stall;
  // tlsContext has already stored any context it made in tlsContexts_, so on failure only the
  // descriptor has to be closed here.
  if (server && servesTls(server->tls)) {
    endpoint.tls = tlsContext(*server, error);
    if (!endpoint.tls) {
      ::close(fd);
      return false;
    }
  }
  // Endpoints hold pointers into config_.systems and their servers, so config_ must not change
  // while they exist.
  endpoints_.push_back(endpoint);
  return true;
}

// The TLS context of a secure server: its certificate chain and key, and
// the protocol versions its mode allows.
SSL_CTX* Simulator::tlsContext(const ServerConfig& server, std::string* error) {
  // The context goes into tlsContexts_ straight after creation, so each later failure can return
  // null and leave the freeing to closeAll.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *error = "server " + server.name + ": TLS: " + tlsErrorText();
    return nullptr;
  }
  tlsContexts_.push_back(ctx);
  // The file may hold the certificate followed by its chain.
  if (SSL_CTX_use_certificate_chain_file(ctx, server.tlsCert.c_str()) != 1) {
    *error = "server " + server.name + ": cannot use certificate " + server.tlsCert + ": " +
             tlsErrorText();
    return nullptr;
  }
  // The key must load and must match the certificate; both failures give the same message.
  if (SSL_CTX_use_PrivateKey_file(ctx, server.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *error = "server " + server.name + ": cannot use key " + server.tlsKey + ": " +
             tlsErrorText();
    return nullptr;
  }
  // No tickets: after the handshake the client hears only what is echoed.
  SSL_CTX_set_num_tickets(ctx, 0);
  // Old-protocol servers lower the security level to 0 and allow only TLS 1.0 and 1.1, so a client
  // that insists on newer versions fails.
  if (server.tls == TlsMode::kOldProtocol) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  }
  // Partial writes let SSL_write return after sending part, as writeTo expects. writeTo erases
  // what was sent from conn.out and retries with conn.out.data(), so the buffer may move between
  // retries.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// Connects to a listener that is never accepted from until a connect no
// longer completes: its queue is then full, and the system drops every
// further connection request, so a client's connect stays pending for as
// long as its system retries.
bool Simulator::fillQueue(const sockaddr_in& addr, std::string* error) {
  // At most 16 filler connections, each given 300 ms to complete.
  constexpr int kMaxFillers = 16;
  constexpr int kCompleteMs = 300;
  for (int i = 0; i < kMaxFillers; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // A connect counts as complete if it succeeds at once, or if the socket becomes writable
    // within the wait with SO_ERROR at 0.
    bool completed = rc == 0;
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t length = sizeof err;
      completed = ::poll(&p, 1, kCompleteMs) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0 && err == 0;
    }
    // This check runs before the socket is stored, so the pending attempt is never kept.
    if (!completed) {
      ::close(fd);  // still pending: the queue is full
      return true;
    }
    // A completed filler stays open until closeAll and keeps its place in the queue.
    fillers_.push_back(fd);
  }
  *error = "cannot fill the connection queue of " + endpointText(addr);
  return false;
}

bool Simulator::listen(std::string* error) {
  // Per system the order is mapper, IPX mapper, SAP, then each server. The first failure stops
  // everything, puts the system name in front of the error and closes all that was opened.
  bool ok = true;
  for (const SystemConfig& system : config_.systems) {
    std::string where = "system " + system.name + ": ";
    if (ok && system.mapper != MapperFault::kOff)
      ok = addListener(Role::kMapper, system, nullptr, Net::kTcpip, system.mapperPort, error,
                       system.mapper == MapperFault::kStallConnect);
    if (ok && system.spxMapper != MapperFault::kOff)
      ok = addListener(Role::kMapper, system, nullptr, Net::kIpx, system.spxMapperPort, error,
                       system.spxMapper == MapperFault::kStallConnect);
    if (ok && system.sap != SapMode::kOff)
      ok = addListener(Role::kSap, system, nullptr, Net::kIpx, kSapSocket, error);
    for (const ServerConfig& server : system.servers) {
      if (!ok) break;
      // A server that refuses connects is bound but never listens.
      Role role = server.fail == MapperFault::kRefuse ? Role::kRefusing : Role::kServer;
      ok = addListener(role, system, &server, Net::kTcpip, server.port, error,
                       server.fail == MapperFault::kStallConnect);
    }
    if (!ok) {
      *error = where + *error;
      break;
    }
  }
  if (!ok) closeAll();
  return ok;
}

std::string Simulator::readyText() const {
  // One "system" line per system, then its endpoints in the order they were bound. Endpoints are
  // matched by pointer to their config entry, so stalled and refusing endpoints are listed too.
  std::string text;
  for (const SystemConfig& system : config_.systems) {
    std::string address = addressText(system.address);
    text += "system " + address + " " + networkText(system.ipxNetwork) + " " + system.name + "\n";
    for (const Endpoint& e : endpoints_) {
      if (e.system != &system) continue;
      std::string port = std::to_string(e.port);
      switch (e.role) {
        case Role::kMapper:
          text += "mapper " + address + " " + port + (e.net == Net::kTcpip ? " tcpip\n" : " spx\n");
          break;
        case Role::kSap:
          text += "sap " + address + " " + port + "\n";
          break;
        case Role::kServer:
        case Role::kRefusing:
          text += "server " + address + " " + port + " " + e.server->name + "\n";
          break;
      }
    }
  }
  return text;
}

// Gives "address mapper", "address spx-mapper" or "address server NAME", then the peer in
// brackets. The server branch reads conn.server, which accept sets from the endpoint.
std::string Simulator::prefix(const Connection& conn) const {
  std::string text = addressText(conn.system->address);
  if (conn.role == Role::kMapper) {
    text += conn.net == Net::kTcpip ? " mapper" : " spx-mapper";
  } else {
    text += " server " + conn.server->name;
  }
  return text + " [" + conn.peer + "]: ";
}

bool Simulator::run(const volatile sig_atomic_t* stop, const sigset_t* waitMask) {
  // The buffers are reused each round. Listeners take the first slots of fds, and one slot per
  // connection follows.
  std::vector<pollfd> fds;
  std::vector<const Endpoint*> listeners;
  std::vector<Connection*> polled;
  bool ok = true;
  while (!*stop) {
    fds.clear();
    listeners.clear();
    polled.clear();
    for (const Endpoint& e : endpoints_) {
      // Refusing endpoints never listen. Stalled ones must never be accepted from, so their queue
      // stays full.
      if (e.role == Role::kRefusing || e.stalled) continue;
      fds.push_back({e.fd, POLLIN, 0});
      listeners.push_back(&e);
    }
    std::size_t firstConnection = fds.size();
    Clock::time_point now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    for (Connection& conn : connections_) {
      // Delayed output that is due moves into out: with drip, one byte, and the next byte is due a
      // pause later; otherwise all of it at once. For example, a dripping mapper answer sends '+'
      // at once and the four port bytes over four pauses.
      if (!conn.later.empty() && conn.laterAt <= now) {
        if (conn.drip) {
          conn.out.push_back(conn.later.front());
          conn.later.erase(0, 1);
          conn.laterAt = now + std::chrono::milliseconds(config_.pauseMs);
        } else {
          conn.out += conn.later;
          conn.later.clear();
        }
      }
      // The earliest pending laterAt becomes the poll timeout, so delayed bytes leave on time even
      // with no socket activity.
      if (!conn.later.empty()) wake = std::min(wake, conn.laterAt);
      short events = 0;
      // A flushing connection reads nothing more, and a serving connection stops reading while 1
      // MiB of echo is unsent, so the client's sending is slowed by its own reading.
      bool reading = conn.state != State::kFlushClose &&
                     !(conn.state == State::kServe && conn.out.size() >= kEchoBacklog);
      if (reading) events |= POLLIN;
      if (!conn.out.empty()) events |= POLLOUT;
      // During a handshake the connection always waits for input. It also waits for output when
      // the session wants to write or dripped handshake bytes are pending.
      if (conn.handshaking)
        events = SSL_want_write(conn.tls) || !conn.out.empty() ? POLLOUT | POLLIN : POLLIN;
      fds.push_back({conn.fd, events, 0});
      polled.push_back(&conn);
    }
    timespec timeout{};
    timespec* timeoutArg = nullptr;
    // Without pending delayed output the wait has no timeout; a laterAt already passed gives a
    // zero wait.
    if (wake != Clock::time_point::max()) {
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
      if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
      timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
      timeoutArg = &timeout;
    }
    // waitMask is the signal mask for the wait only, so a stop signal blocked elsewhere can
    // interrupt it.
    int ready = ::ppoll(fds.data(), fds.size(), timeoutArg, waitMask);
    if (ready < 0) {
      // An interrupted wait goes back to the loop test, which sees stop.
      if (errno == EINTR) continue;
      log_->line("poll failed: " + errnoText(errno));
      ok = false;
      break;
    }
    // Connections are served before the listeners accept, so every pointer in polled is used
    // before accept adds to connections_.
    for (std::size_t i = firstConnection; i < fds.size(); ++i) {
      Connection& conn = *polled[i - firstConnection];
      short got = fds[i].revents;
      // A connection ended earlier in this round gets no more work.
      if (conn.dead || got == 0) continue;
      if (conn.handshaking) {
        // Dripped handshake bytes already waiting are sent before SSL_accept runs again.
        if ((got & POLLOUT) && !conn.out.empty()) writeTo(conn);
        if (!conn.dead && (got & (POLLIN | POLLHUP | POLLERR))) handshake(conn);
        continue;
      }
      if (got & POLLOUT) writeTo(conn);
      if (!conn.dead && (got & (POLLIN | POLLHUP | POLLERR))) readFrom(conn);
    }
    // Listener i matches fds[i], because listeners were pushed in step with the first slots of
    // fds.
    for (std::size_t i = 0; i < firstConnection; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (listeners[i]->role == Role::kSap) {
        answerSap(*listeners[i]);
      } else {
        accept(*listeners[i]);
      }
    }
    // Dead connections are freed only here, after all polling work, so nothing in this round uses
    // a freed one.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->dead) {
        release(*it);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Every exit from the loop, whether a stop or a poll failure, closes everything.
  log_->line("stopping");
  closeAll();
  return ok;
}

void Simulator::accept(const Endpoint& endpoint) {
  // The listening socket is non-blocking, so the loop accepts every queued connection until
  // EAGAIN. An aborted connect is dropped without a log line.
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(endpoint.fd, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        log_->line("accept failed: " + errnoText(errno));
      return;
    }
    if (connections_.size() >= kMaxConnections) {
      log_->line(addressText(endpoint.system->address) + ": too many connections, closing " +
                 endpointText(peer));
      ::close(fd);
      continue;
    }
    // Each write leaves as it is made: a reply in pieces must arrive in pieces.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The new connection copies its role, network, system and server from the endpoint.
    Connection& conn = connections_.emplace_back();
    conn.fd = fd;
    conn.role = endpoint.role;
    conn.net = endpoint.net;
    conn.system = endpoint.system;
    conn.server = endpoint.server;
    conn.peer = endpointText(peer);
    // Only server connections get a SignonHost; serveInput dereferences it.
    if (endpoint.role == Role::kServer) {
      conn.state = State::kServe;
      conn.signon = std::make_unique<SignonHost>(*endpoint.server);
      const TlsMode tls = endpoint.server->tls;
      // In these modes the client's TLS hello is never answered. Silent holds the connection open;
      // close shuts the write side at once, so the client reads an end of stream.
      if (tls == TlsMode::kSilent || tls == TlsMode::kClose) {
        // Whatever the client sends is read and dropped.
        conn.state = State::kDrain;
        conn.held = tls == TlsMode::kSilent;
        if (tls == TlsMode::kClose) ::shutdown(fd, SHUT_WR);
        log_->line(prefix(conn) + "connected, TLS hello " +
                   (tls == TlsMode::kSilent ? "left unanswered, held open" : "met by the end"));
        continue;
      }
      if (endpoint.tls) {
        conn.tls = SSL_new(endpoint.tls);
        // On failure the connection is marked dead and run's cleanup frees the half-made session.
        if (!conn.tls || SSL_set_fd(conn.tls, fd) != 1) {
          end(conn, "TLS: " + tlsErrorText());
          continue;
        }
        conn.handshaking = true;
        if (tls == TlsMode::kCutAt || tls == TlsMode::kDrip) {
          // The handshake's output gathers in memory and leaves by
          // cutHandshake, which stops at the cut or drips it.
          SSL_set0_wbio(conn.tls, BIO_new(BIO_s_mem()));
          conn.cutLeft = tls == TlsMode::kCutAt ? endpoint.server->tlsCutAt : SIZE_MAX;
          conn.cutting = true;
        }
        log_->line(prefix(conn) + "connected, TLS handshake expected");
        continue;
      }
      log_->line(prefix(conn) + "connected" +
                 (endpoint.server->users.empty() ? "" : ", sign-on expected"));
    }
  }
}

// A host that dies part-way through its handshake: what the session wrote
// goes out until the cut, then the connection closes without a word.  A
// handshake that ends before the cut goes on as with tls = on.  A dripping
// host's handshake bytes leave one per pause instead (past the session).
bool Simulator::cutHandshake(Connection& conn, bool done) {
  // In cutting mode this is the memory BIO that accept installed, holding what SSL_accept has
  // written since the last call.
  BIO* pending = SSL_get_wbio(conn.tls);
  char buffer[4096];
  int n;
  if (conn.server->tls == TlsMode::kDrip) {
    while ((n = BIO_read(pending, buffer, sizeof buffer)) > 0) {
      // laterAt is set only when later was empty, so the first byte leaves in the next round
      // without disturbing a drip already under way. rawOut makes sendSome pass these already
      // encrypted bytes straight to the socket.
      if (conn.later.empty()) conn.laterAt = Clock::now();
      conn.later.append(buffer, static_cast<std::size_t>(n));
      conn.drip = true;
      conn.rawOut = true;
    }
    if (done) {
      // Once the handshake is done, session output goes to the socket directly; BIO_NOCLOSE leaves
      // closing the descriptor to release.
      SSL_set0_wbio(conn.tls, BIO_new_socket(conn.fd, BIO_NOCLOSE));
      conn.cutting = false;
    }
    return true;
  }
  while ((n = BIO_read(pending, buffer, sizeof buffer)) > 0) {
    // Only the bytes before the cut are sent. For example, with tlsCutAt 100 and a first flight of
    // 300 bytes, 100 are sent and the rest are dropped.
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), conn.cutLeft);
    // Loopback takes a handshake flight whole; a short send is a failure.
    if (take > 0 && ::send(conn.fd, buffer, take, MSG_NOSIGNAL) != static_cast<long>(take)) {
      end(conn, "TLS handshake: send failed: " + errnoText(errno));
      return false;
    }
    conn.cutLeft -= take;
    // The connection ends at the cut if bytes were dropped or more handshake is still to come. If
    // the cut falls exactly where a finished handshake's last flight ends, the connection carries
    // on.
    if (conn.cutLeft == 0 && (take < static_cast<std::size_t>(n) || !done)) {
      // The session is freed here with no shutdown and set to null, so release does not free it
      // again.
      SSL_free(conn.tls);  // no close notification: the host is simply gone
      conn.tls = nullptr;
      end(conn, "TLS handshake cut after " + std::to_string(conn.server->tlsCutAt) + " bytes");
      return false;
    }
  }
  if (done) {
    SSL_set0_wbio(conn.tls, BIO_new_socket(conn.fd, BIO_NOCLOSE));
    conn.cutting = false;
  }
  return true;
}

void Simulator::handshake(Connection& conn) {
  // The error queue is cleared first, so tlsErrorText reports only this call.
  ERR_clear_error();
  const int rc = SSL_accept(conn.tls);
  // After every SSL_accept the captured output is moved out, whether or not the handshake
  // finished; a cut has already ended the connection.
  if (conn.cutting && !cutHandshake(conn, rc == 1)) return;
  if (rc == 1) {
    conn.handshaking = false;
    log_->line(prefix(conn) + "TLS handshake done, " + SSL_get_version(conn.tls) + " " +
               SSL_get_cipher_name(conn.tls) +
               (conn.server->users.empty() ? "" : ", sign-on expected"));
    return;
  }
  const int error = SSL_get_error(conn.tls, rc);
  // The handshake needs more input or room to write; the next poll brings it back here.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
  // The client's verdict on our certificate ends it here too.
  end(conn, "TLS handshake failed: " + tlsErrorText());
}

long Simulator::receiveSome(Connection& conn, char* buffer, std::size_t size) {
  // Follows the recv convention: more than zero means bytes, 0 means end of stream, and -1 comes
  // with errno set.
  if (!conn.tls) return ::recv(conn.fd, buffer, size, 0);
  ERR_clear_error();
  const int n = SSL_read(conn.tls, buffer, static_cast<int>(size));
  if (n > 0) return n;
  switch (SSL_get_error(conn.tls, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      log_->line(prefix(conn) + "TLS close notification received");
      return 0;
    case SSL_ERROR_SYSCALL:
      // readFrom clears errno before the call, so a nonzero errno here comes from this read.
      // Otherwise a syscall error is taken as the end of the stream.
      if (errno != 0 && n < 0) return -1;
      return 0;
    default:
      // An end without the close notification is still the end of the stream.
      if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;
      }
      // Any other session failure is reported as a protocol error, which ends the connection.
      errno = EPROTO;
      return -1;
  }
}

long Simulator::sendSome(Connection& conn, const char* data, std::size_t size) {
  // Without a session, or while dripped handshake bytes are going out, bytes go to the socket
  // unchanged.
  if (!conn.tls || conn.rawOut) return ::send(conn.fd, data, size, MSG_NOSIGNAL);
  ERR_clear_error();
  // The length is capped at 2^30 so it fits SSL_write's int.
  const int n = SSL_write(conn.tls, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  if (n > 0) return n;
  const int error = SSL_get_error(conn.tls, n);
  // WANT_READ or WANT_WRITE become EAGAIN so writeTo waits for the next poll. A syscall error
  // keeps its errno; everything else becomes EPROTO.
  errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN
          : error == SSL_ERROR_SYSCALL && errno != 0                    ? errno
                                                                        : EPROTO;
  ERR_clear_error();
  return -1;
}

void Simulator::answerSap(const Endpoint& endpoint) {
  const SystemConfig& system = *endpoint.system;
  std::string where = addressText(system.address) + " sap";
  // The socket is non-blocking, so every queued datagram is handled before returning.
  for (;;) {
    std::uint8_t query[512];
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ssize_t n = ::recvfrom(endpoint.fd, query, sizeof query, 0,
                           reinterpret_cast<sockaddr*>(&peer), &length);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        log_->line(where + ": receive failed: " + errnoText(errno));
      return;
    }
    std::string from = where + " [" + endpointText(peer) + "]: ";
    // Fields are big-endian; a datagram shorter than a field reads that field as 0.
    std::uint16_t type = n >= 2 ? static_cast<std::uint16_t>((query[0] << 8) | query[1]) : 0;
    std::uint16_t serverType =
        n >= 4 ? static_cast<std::uint16_t>((query[2] << 8) | query[3]) : 0;
    // Only a query of exactly four bytes, asking for the host type or for any type, is answered.
    if (n != 4 || type != kSapGeneralQuery ||
        (serverType != kHostServerType && serverType != kAnyServerType)) {
      log_->line(from + "ignored a datagram of " + std::to_string(n) +
                 " bytes that is not a general service query for host systems");
      continue;
    }
    std::vector<std::string> datagrams;
    std::size_t entries = 0;
    // Entries come from every advertising system in the configuration, not only this one. For
    // example, nine advertising systems give one datagram of 2 + 7 * 64 = 450 bytes and one of 2 +
    // 2 * 64 = 130 bytes.
    if (system.sap == SapMode::kAnswer || system.sap == SapMode::kShort ||
        system.sap == SapMode::kOversized) {
      for (const SystemConfig& s : config_.systems) {
        if (!s.advertise) continue;
        // An oversized answer carries every entry in its one datagram.
        if (entries % kSapEntriesPerDatagram == 0 &&
            (system.sap != SapMode::kOversized || datagrams.empty())) {
          datagrams.emplace_back();
          put16(datagrams.back(), kSapGeneralResponse);
        }
        std::string& d = datagrams.back();
        put16(d, kHostServerType);
        // A name keeps at most 47 bytes and is padded with zeros to 48, so it always ends in a
        // zero byte.
        std::string name = s.name.substr(0, kSapNameLength - 1);
        name.resize(kSapNameLength, '\0');
        d += name;
        put32(d, s.ipxNetwork);
        d.append(reinterpret_cast<const char*>(kHostNode), sizeof kHostNode);
        // Each entry's socket is the system's IPX mapper port, so a client that reads it connects
        // to that mapper.
        put16(d, s.spxMapperPort);
        put16(d, kSapHops);
        ++entries;
      }
      if (system.sap == SapMode::kShort) {
        // Cut inside the first entry, so none is whole.
        if (datagrams.empty()) datagrams.emplace_back(2 + kSapEntryLength, '\0');
        datagrams.resize(1);
        datagrams.front().resize(kSapShortLength);
        // The log for this mode reports no entries.
        entries = 0;
      }
      if (system.sap == SapMode::kOversized) {
        if (datagrams.empty()) {
          datagrams.emplace_back();
          put16(datagrams.back(), kSapGeneralResponse);
        }
        std::string& d = datagrams.front();
        // For example, three entries make 2 + 192 = 194 bytes, padded with 806 bytes of garbage. A
        // datagram already 1000 bytes or longer is left as it is.
        if (d.size() < kSapOversizedLength) d += garbageBytes(kSapOversizedLength - d.size());
      }
    } else if (system.sap == SapMode::kEmpty) {
      // A single zero-length datagram.
      datagrams.emplace_back();
    } else if (system.sap == SapMode::kGarbage) {
      // Entries of the host type whose names and numbers are garbage: a
      // client reads them all and finds nothing.
      std::string d;
      put16(d, kSapGeneralResponse);
      std::string junk = garbageBytes(kSapFullLength);
      for (std::size_t i = 0; i < kSapEntriesPerDatagram; ++i) {
        // Slices are taken from offset 2 onward, and only their first two bytes are overwritten
        // with the host type; the rest stays garbage.
        std::string entry = junk.substr(2 + i * kSapEntryLength, kSapEntryLength);
        entry[0] = static_cast<char>(kHostServerType >> 8);
        entry[1] = static_cast<char>(kHostServerType & 0xFF);
        d += entry;
      }
      datagrams.push_back(d);
    }
    // Silent mode builds no datagram, so nothing is sent. Sending stops at the first failure.
    for (const std::string& d : datagrams) {
      if (::sendto(endpoint.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                   sizeof peer) < 0) {
        log_->line(from + "send failed: " + errnoText(errno));
        break;
      }
    }
    switch (system.sap) {
      case SapMode::kAnswer:
        log_->line(from + "general service query, answered " + std::to_string(entries) +
                   " system(s) in " + std::to_string(datagrams.size()) + " datagram(s)");
        break;
      case SapMode::kSilent:
        log_->line(from + "general service query, left unanswered (sap silent)");
        break;
      default:
        log_->line(from + "general service query, answered a " +
                   std::to_string(datagrams.front().size()) + "-byte datagram (sap " +
                   sapModeName(system.sap) + ")");
        break;
    }
  }
}

// Only marks the connection; run frees and removes it after the round. An empty reason logs
// nothing.
void Simulator::end(Connection& conn, const std::string& why) {
  if (!why.empty()) log_->line(prefix(conn) + why);
  conn.dead = true;
}

void Simulator::readFrom(Connection& conn) {
  char buffer[kReadChunk];
  // errno is cleared for receiveSome's syscall case.
  errno = 0;
  long n = receiveSome(conn, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    end(conn, "connection failed: " + errnoText(errno));
    return;
  }
  if (n == 0) {
    switch (conn.state) {
      case State::kReadName:
        end(conn, "closed before sending a whole name (" + std::to_string(conn.in.size()) +
                      " bytes)");
        return;
      case State::kServe:
        // In the sniff phase any buffered bytes are echoed, because too few came to tell them from
        // a sign-on.
        if (conn.signon->phase() == SignonHost::Phase::kSniff && !conn.in.empty()) {
          // Too short to tell: it was data after all.
          conn.echoed += conn.in.size();
          conn.out += conn.in;
          conn.in.clear();
        } else if (conn.signon->phase() != SignonHost::Phase::kEcho) {
          log_->line(prefix(conn) + "closed during sign-on");
        }
        // With output still pending, the connection flushes first and finishWrites ends it once
        // everything is sent.
        if (conn.out.empty() && conn.later.empty()) {
          end(conn, "closed, " + std::to_string(conn.echoed) + " bytes echoed");
        } else {
          conn.state = State::kFlushClose;
        }
        return;
      case State::kDrain:
      case State::kFlushClose:
        // Held connections log the client's close; a drained reply ends quietly.
        end(conn, conn.held ? "closed by the client while held" : "");
        return;
    }
  }
  // Once drained, any further bytes are read and dropped.
  if (conn.state == State::kDrain) return;  // nothing more is answered
  conn.in.append(buffer, static_cast<std::size_t>(n));
  if (conn.state == State::kReadName) {
    // The name ends at the first zero byte; anything after it in the same read is discarded with
    // conn.in.
    std::size_t zero = conn.in.find('\0');
    if (zero == std::string::npos) {
      // If no zero byte arrives within kMaxServerName bytes, the client gets the refusal and its
      // write side is shut once it is sent.
      if (conn.in.size() > kMaxServerName) {
        log_->line(prefix(conn) + "name longer than " + std::to_string(kMaxServerName) +
                   " bytes, refused");
        conn.out.assign(kRefusal, sizeof kRefusal);
        conn.in.clear();
        conn.finishAfterWrite = true;
        conn.state = State::kDrain;
        writeTo(conn);
      }
      return;
    }
    std::string name = conn.in.substr(0, zero);
    conn.in.clear();
    handleName(conn, name);
    return;
  }
  serveInput(conn);
}

void Simulator::handleName(Connection& conn, const std::string& name) {
  const ServerConfig* server = nullptr;
  // The last server with this name that is enabled on the connection's network wins.
  for (const ServerConfig& s : conn.system->servers) {
    if (s.name == name && (conn.net == Net::kTcpip ? s.tcpip : s.ipx)) server = &s;
  }
  // The mapper's own fault comes first. Only when it is kNone does the named server's fail setting
  // apply, with its own close point. With no matching server the answer is unknown.
  MapperFault fault = conn.net == Net::kTcpip ? conn.system->mapper : conn.system->spxMapper;
  std::size_t closeAt =
      conn.net == Net::kTcpip ? conn.system->mapperCloseAt : conn.system->spxMapperCloseAt;
  const char* scope = "mapper";
  if (fault == MapperFault::kNone && server) {
    fault = server->fail;
    closeAt = server->failCloseAt;
    scope = "server";
  }
  if (fault == MapperFault::kNone && !server) fault = MapperFault::kUnknown;
  // The port is that of the server's bound endpoint, or 0 if it has none.
  std::uint16_t port = 0;
  if (server) {
    for (const Endpoint& e : endpoints_) {
      if (e.server == server) port = e.port;
    }
  }
  std::string answer = portAnswer('+', port);
  std::string told = "'" + shown(name) + "' -> ";
  std::string why = std::string(" (") + scope + " fault " + faultWord(fault, closeAt) + ")";
  switch (fault) {
    case MapperFault::kNone:
    case MapperFault::kRefuse:
    case MapperFault::kStallConnect:
      // Refuse and stall still hand out the real port; the fault appears only when the client
      // connects to it.
      conn.out = answer;
      told += "+ port " + std::to_string(port);
      if (fault == MapperFault::kRefuse) told += ", which refuses connects";
      if (fault == MapperFault::kStallConnect) told += ", which never completes connects";
      break;
    case MapperFault::kHoldAt:
    case MapperFault::kSilent: {
      // Silent sends none of the five bytes and hold-at sends the first closeAt bytes. Either way
      // the connection stays open until the client closes it.
      const std::size_t n = fault == MapperFault::kSilent ? 0 : closeAt;
      conn.out = answer.substr(0, n);
      conn.held = true;
      told += std::to_string(n) + " of 5 bytes, then held open" + why;
      break;
    }
    case MapperFault::kUnknown:
      conn.out.assign(kRefusal, sizeof kRefusal);
      told += server ? "refused" + why : "unknown, refused";
      break;
    case MapperFault::kBadFirstByte:
      conn.out = portAnswer('*', port);
      told += "'*' and port " + std::to_string(port) + why;
      break;
    case MapperFault::kShort:
      // Three bytes, then the write side is shut.
      conn.out = answer.substr(0, 3);
      told += "3 of 5 bytes" + why;
      break;
    case MapperFault::kSplit:
      // Three bytes now, then run moves the last two into out after one pause.
      conn.out = answer.substr(0, 3);
      conn.later = answer.substr(3);
      conn.laterAt = Clock::now() + std::chrono::milliseconds(config_.pauseMs);
      told += "+ port " + std::to_string(port) + " as 3 bytes, then 2 after " +
              std::to_string(config_.pauseMs) + " ms" + why;
      break;
    case MapperFault::kClose:
    case MapperFault::kOff:
      // out stays empty, so writeTo's finishWrites shuts the write side at once.
      told += "closed without a reply" + why;
      break;
    case MapperFault::kCloseAt:
      // substr stops at the end of the answer, so a closeAt above 5 sends all five bytes and then
      // closes.
      conn.out = answer.substr(0, closeAt);
      told += std::to_string(conn.out.size()) + " of 5 bytes, then closed" + why;
      break;
    case MapperFault::kGarbage:
      conn.out = garbageBytes(64);
      told += "64 bytes of garbage" + why;
      break;
    case MapperFault::kDrip:
      conn.out = answer.substr(0, 1);
      conn.later = answer.substr(1);
      conn.drip = true;
      conn.laterAt = Clock::now() + std::chrono::milliseconds(config_.pauseMs);
      told += "+ port " + std::to_string(port) + " a byte at a time, " +
              std::to_string(config_.pauseMs) + " ms apart" + why;
      break;
  }
  log_->line(prefix(conn) + told);
  // Only connections that are not held shut their write side after the reply; any further input is
  // dropped.
  conn.finishAfterWrite = !conn.held;
  conn.state = State::kDrain;
  writeTo(conn);
}

void Simulator::serveInput(Connection& conn) {
  SignonHost& signon = *conn.signon;
  // SignonHost is fed while it is sniffing or waiting to start, and may consume input and change
  // phase several times per read. The loop stops when a feed neither changes the phase nor
  // consumes bytes.
  while (signon.phase() == SignonHost::Phase::kSniff ||
         signon.phase() == SignonHost::Phase::kAwaitStart) {
    SignonHost::Phase before = signon.phase();
    std::size_t had = conn.in.size();
    SignonHost::Step step = signon.feed(&conn.in);
    if (!step.log.empty()) log_->line(prefix(conn) + step.log);
    conn.out += step.now;
    if (!step.later.empty()) {
      // Each delayed step appends to later and moves laterAt to a pause from now.
      conn.later += step.later;
      conn.laterAt = Clock::now() + std::chrono::milliseconds(config_.pauseMs);
      conn.drip = step.drip;
    }
    if (signon.phase() == before && conn.in.size() == had) break;  // needs more bytes
  }
  // An ended or held sign-on drops the rest of the input and drains; only an ended one shuts the
  // write side after its reply.
  if (signon.phase() == SignonHost::Phase::kEnded ||
      signon.phase() == SignonHost::Phase::kHeld) {
    conn.in.clear();
    conn.held = signon.phase() == SignonHost::Phase::kHeld;
    conn.finishAfterWrite = !conn.held;
    conn.state = State::kDrain;
  } else if (signon.phase() == SignonHost::Phase::kEcho && !conn.in.empty()) {
    conn.echoed += conn.in.size();
    conn.out += conn.in;
    conn.in.clear();
  }
  writeTo(conn);
}

void Simulator::writeTo(Connection& conn) {
  // Sends until out is empty or the socket would block. An interrupted send is retried; any other
  // failure ends the connection.
  while (!conn.out.empty()) {
    errno = 0;
    long n = sendSome(conn, conn.out.data(), conn.out.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      end(conn, "send failed: " + errnoText(errno));
      return;
    }
    conn.out.erase(0, static_cast<std::size_t>(n));
  }
  // The dripped handshake is all out: what follows goes through the session.
  if (conn.rawOut && conn.later.empty() && !conn.cutting) conn.rawOut = false;
  finishWrites(conn);
}

void Simulator::finishWrites(Connection& conn) {
  // Nothing is finished while any immediate or delayed output remains.
  if (!conn.out.empty() || !conn.later.empty()) return;
  if (conn.state == State::kFlushClose) {
    end(conn, "closed, " + std::to_string(conn.echoed) + " bytes echoed");
    return;
  }
  // The flag is cleared after use, so the close notification and the half-close happen only once.
  if (conn.finishAfterWrite) {
    // The client sees the end of the reply; it closes when it is done.
    if (conn.tls) SSL_shutdown(conn.tls);
    ::shutdown(conn.fd, SHUT_WR);
    conn.finishAfterWrite = false;
  }
}

}  // namespace zw::hostsim
