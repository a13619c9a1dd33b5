// The plain POSIX side of the benchmarks: a loopback peer that runs inside
// the benchmark process (a server mapper, a sink and an echo server), and
// the raw socket client that does the same work as zelwire against the same
// peers, so every figure has a baseline measured in the same run.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

struct stat;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zw::bench {

// A peer on one loopback address: the server mapper at port 449 answers the
// ports of "sink" (reads and drops everything) and "echo" (sends every byte
// back).  Mapper connections get a thread each; every sink and echo
// connection is served by one data thread, so that zelwire's connection and
// the raw client's meet the same thread, on the same core, with the same
// wake-up cost (with a thread per connection one of the two would often sit
// on the idle core and answer several times slower).
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::string address) : address_(std::move(address)) {}
  ~LoopbackPeer() { stop(); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Binds everything; false (with a message on stderr) when it cannot.
  bool start();
  void stop();

  const std::string& address() const { return address_; }
  // Bytes the sink has read, over all its connections.
  std::uint64_t sunk() const { return sunk_.load(std::memory_order_acquire); }
  std::uint16_t port(const std::string& service) const;

 private:
  enum class Role { kMapper, kSink, kEcho };
  void acceptLoop(int listener, Role role);
  void dataLoop();
  void serveMapper(int fd);
  void closeConnection(int fd);

  std::string address_;
  std::map<std::string, std::uint16_t> ports_;
  std::vector<int> listeners_;
  std::vector<std::thread> acceptors_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sunk_{0};
  int epoll_ = -1;          // the sink and echo connections
  std::thread dataThread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;  // mapper connections
  std::vector<int> open_;  // accepted connections still open
};

// A host for whole connects: its server mapper at port 449, a "plain"
// server program that takes a connection and waits for the client to close
// it, a "signon" server program that answers the seed exchange and the
// start-server request, and any number of further names mapped to the plain
// server (the host servers of the connection check).  One thread serves
// every listener and connection from one epoll set, pinned to a core the
// connecting thread does not use where the machine has one, so the peer is
// fast and costs the measured side nothing.
//
// A secure host (useTls) serves the same programs over TLS under the names
// of their secure variants, "plain-s" and "signon-s", and beside them a
// TLS "sink-s" (reads and drops) and "echo-s" (sends every byte back) for
// the secure sends and replies.
class FastHost {
 public:
  explicit FastHost(std::string address) : address_(std::move(address)) {}
  ~FastHost() { stop(); }
  FastHost(const FastHost&) = delete;
  FastHost& operator=(const FastHost&) = delete;

  // Maps a further name to the plain server; before start().
  void addPlainName(const std::string& name) { plainNames_.push_back(name); }
  // Makes every server a TLS server with this context (the host keeps a
  // reference); before start().
  void useTls(SSL_CTX* context);
  // Binds everything and starts the thread, on `cpu` when that is not -1;
  // false (with a message on stderr) when it cannot.
  bool start(int cpu);
  void stop();
  const std::string& address() const { return address_; }
  // Sign-ons the host refused (a malformed request): 0 in a good run.
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  // Bytes the secure sink has read, over all its connections.
  std::uint64_t sunk() const { return sunk_.load(std::memory_order_acquire); }
  // Connections to the server programs (not the mapper) the host has taken
  // from its listeners.
  std::uint64_t accepted() const { return accepted_.load(std::memory_order_acquire); }

 private:
  struct Connection;
  static constexpr int kListeners = 5;  // mapper, plain, signon, sink, echo
  void loop();
  void serve(Connection& c);
  // Reads what has arrived; answers the count, 0 when there is nothing
  // more for now, -1 when the connection ended.
  long readSome(Connection& c, char* buffer, std::size_t size);
  bool sendAll(Connection& c, const void* data, std::size_t length);
  void answerMapper(Connection& c);
  void answerSignon(Connection& c);
  void close(Connection& c);

  std::string address_;
  std::vector<std::string> plainNames_;
  std::uint16_t ports_[kListeners] = {};
  int epoll_ = -1;
  int listeners_[kListeners] = {-1, -1, -1, -1, -1};
  Connection* listenerConns_[kListeners] = {};
  SSL_CTX* tls_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> sunk_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::thread thread_;
};

// Binds the calling thread to one CPU; false when it cannot.
bool pinToCpu(int cpu);
// The CPUs this process may run on, in order.
std::vector<int> allowedCpus();

// The raw client's connection: a TCP socket with the options zelwire sets on
// its own (linger on for 60 seconds, no Nagle delay).
int rawConnect(const std::string& address, std::uint16_t port);
// The server mapper exchange: the name and a zero byte out, "+" and the port
// back.  0 when the exchange fails.
std::uint16_t rawMapperLookup(const std::string& address, const std::string& service);
// Sends all bytes; false on error.
bool rawSendAll(int fd, const void* data, std::size_t length);
// Reads exactly `length` bytes; false when the stream ends or fails first.
bool rawRecvExactly(int fd, void* buffer, std::size_t length);
// The seed exchange and the start-server request on a connected socket,
// or (rawSignonTls) inside a TLS session.
bool rawSignon(int fd, std::uint16_t serverId, const std::string& userId,
               const std::string& password);
bool rawSignonTls(SSL* ssl, std::uint16_t serverId, const std::string& userId,
                  const std::string& password);

// The raw client with what any client must add that keeps this library's
// obligations, each done the cheapest way this system allows: every connect
// and whole reply bounded (a time limit on the socket, which Linux applies to
// a blocking connect and receive), one look at the configuration file per
// call, and the call's messages appended to a log through one opening of it
// (its folder checked as the user's own, the file opened without following
// a link or waiting on a FIFO and checked as a regular file of the user's
// that nobody else may write, one append, closed
// before the call returns).  What it measures is the cheapest such client
// found; it builds no message and reads no setting.  A cancellable one waits
// in slices of a poll instead, as a client that must ask its caller whether
// to cancel has to (it has no caller to ask: the library's row calls one).
class CarefulClient {
 public:
  CarefulClient(std::string configFile, std::string logFolder, bool cancellable)
      : configFile_(std::move(configFile)), logFolder_(std::move(logFolder)),
        logFile_(logFolder_ + "/careful.log"), euid_(::geteuid()), cancellable_(cancellable) {}
  bool lookAtConfiguration() const;
  // keepsTheSocket: the socket goes on to carry a conversation, so its
  // connect's time limit is taken off again.
  int connect(const std::string& address, std::uint16_t port, bool keepsTheSocket) const;
  std::uint16_t mapperLookup(const std::string& address, const std::string& service) const;
  bool signon(int fd, std::uint16_t serverId, const std::string& userId,
              const std::string& password) const;
  // Appends one stamped line per text, all in one write.
  bool log(const std::vector<std::string>& texts) const;

 private:
  static constexpr int kConnectLimitMs = 20000, kReplyLimitMs = 30000;
  bool waitFor(int fd, short events, int limitMs) const;
  bool receive(int fd, void* buffer, std::size_t length) const;
  bool ownedSafely(const struct stat& st) const;
  std::string configFile_, logFolder_, logFile_;
  uid_t euid_;
  bool cancellable_;
  mutable std::int64_t stampSecond_ = -1;
  mutable char stamp_[32] = {};
};

// The raw TLS client: one context for the run that trusts the PEM file of
// issuers it is given, and sessions that verify the host's certificate for
// a name (an IP address text is checked as an address), TLS 1.2 at least,
// no session resumption: what a careful OpenSSL client does.
class RawTlsClient {
 public:
  ~RawTlsClient();
  bool init(const std::string& caFile);
  // The handshake on the connected socket fd; null when it fails.
  SSL* handshake(int fd, const std::string& hostName) const;
  // The close notification, then the session freed (the socket stays).
  static void end(SSL* ssl);

 private:
  SSL_CTX* ctx_ = nullptr;
};
bool rawTlsSendAll(SSL* ssl, const void* data, std::size_t length);
bool rawTlsRecvExactly(SSL* ssl, void* buffer, std::size_t length);

}  // namespace zw::bench
