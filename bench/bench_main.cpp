// zelwire's benchmarks, each figure beside a raw POSIX socket client doing the
// same work against the same loopback peer in the same run.
//
// The suite needs port 449 on loopback addresses of its own: run it inside a
// network namespace (tests/netns-run, as `./zw bench` does).  It starts two
// peers of its own: on 127.0.0.20 sink and echo servers for sends and
// replies, on 127.0.0.21 a fast host (server mapper, a plain server and a
// sign-on server, one epoll thread on the other core) for whole connects and
// the connection check, and on 127.0.0.22 the same host secured by TLS
// (with a throw-away issuer made at start) for the secure rows, where the
// reference is a raw OpenSSL client.
//
// Each case runs 31 short repetitions, interleaved at random with the other
// cases so that a burst of load on the machine hits both sides alike; the
// table at the end compares the medians (docs/bench.md says how to read it).
// ZW_BENCH_SMALL=1 shrinks the largest set of live conversations, for a
// quick check that every case runs.  The exit status is 1 only when a case
// could not run; figures never fail it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "bench/loopback.h"
#include "conversation/zoco_sock.h"
#include "platform/platform.h"
#include "tests/conversation/certificates.h"
#include "tests/support/sim_process.h"
#include "transport/exports.h"
#include "zelwire/zelwire.h"

namespace zw::bench {
namespace {

constexpr const char* kPeerAddress = "127.0.0.20";
constexpr const char* kHostAddress = "127.0.0.21";
constexpr const char* kSecureAddress = "127.0.0.22";
constexpr const char* kPlainService = "plain";
constexpr const char* kSignonService = "signon";
constexpr const char* kUserId = "BENCH";
constexpr const char* kPassword = "SECRET";
constexpr std::uint16_t kServerId = 0xE009;
constexpr int kCheckServers = 10;
constexpr std::size_t kBigSend = 64 * 1024;
constexpr std::size_t kSmallSend = 100;

constexpr const char* kCommKey =
    "HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\Internal_Components\\"
    "Communication";
constexpr const char* kServersKey =
    "HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\HostServers";
constexpr const char* kSystemsKey =
    "HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\Systems";

struct Environment {
  hostsim::test::TempDir home;
  LoopbackPeer peer{kPeerAddress};
  FastHost host{kHostAddress};
  FastHost secureHost{kSecureAddress};
  std::string caFile;  // the secure host's issuer, PEM
  RawTlsClient rawTls;
  // The raw client with the library's obligations, logging beside it.
  std::unique_ptr<CarefulClient> careful, carefulCancellable;
  // The CPU the connect cases run on, and the other one the fast host has;
  // -1 when the process may use only one.
  int clientCpu = -1;
  int hostCpu = -1;
  bool small = false;
};
Environment* gEnv = nullptr;

std::string checkServerName(int i) { return "as-chk-" + std::to_string(i); }

// The registry of the run: the ten host servers of the connection check and,
// while a traced conversation is being built, the "trace" switch.
void writeRegistry(std::uint32_t traceSwitch) {
  std::string text = "REGEDIT4\n\n";
  if (traceSwitch) {
    char line[32];
    std::snprintf(line, sizeof line, "\"trace\"=dword:%08x\n", traceSwitch);
    text += "[" + std::string(kCommKey) + "]\n" + line + "\n";
  }
  // ZW_BENCH_NO_TIME_LIMITS=1 switches off the fast host's connect and reply
  // time limits, to show what they cost (docs/bench.md); never by default.
  const char* noLimits = std::getenv("ZW_BENCH_NO_TIME_LIMITS");
  if (noLimits && std::strcmp(noLimits, "1") == 0) {
    text += "[" + std::string(kSystemsKey) + "\\" + kHostAddress + "]\n";
    text += "\"ConnectTimeout\"=dword:00000000\n\"ReplyTimeout\"=dword:00000000\n\n";
  }
  // The secure host's system: every conversation with it over TLS.
  text += "[" + std::string(kSystemsKey) + "\\" + kSecureAddress + "]\n";
  text += "\"Secure\"=dword:00000001\n\"CAFile\"=\"" + gEnv->caFile + "\"\n\n";
  for (int i = 0; i < kCheckServers; ++i) {
    text += "[" + std::string(kServersKey) + "\\Check" + std::to_string(i) + "]\n";
    text += "\"PingMe\"=dword:00000001\n\"IPTP\"=\"" + checkServerName(i) + "\"\n";
    text += "\"IPXTP\"=\"" + checkServerName(i) + "\"\n\"PingFailSev\"=dword:00000005\n\n";
  }
  gEnv->home.write("registry.reg", text);
}

ZoCoConnDesc peerDesc(const char* service) {
  ZoCoConnDesc d{};
  d.systemName = kPeerAddress;
  d.serviceName = service;
  d.scopeName = "";
  d.networkType = ZOCO_NET_TCPIP;
  return d;
}

// A conversation connected to the in-process peer; null (the case skipped)
// when it cannot be had.
ZoCoHandle connectToPeer(benchmark::State& state, ZoCoConnDesc desc) {
  ZoCoHandle h = zoCreateConversation();
  if (!h) {
    state.SkipWithError("create failed");
    return nullptr;
  }
  if (zoConnect(h, &desc) != ZOCO_RC_OK) {
    zoDestroyConversation(h);
    state.SkipWithError("connect failed");
    return nullptr;
  }
  return h;
}

bool zwReceiveExactly(ZoCoHandle h, char* buffer, std::int32_t length) {
  std::int32_t got = 0;
  while (got < length) {
    std::int32_t count = 0;
    if (zoReceive(h, buffer + got, length - got, &count) != ZOCO_RC_OK) return false;
    got += count;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Paired cases: each iteration does the work once through zelwire and once
// through the raw client, taking turns at going first, and times each side
// on its own.  Both sides so meet the same load on the machine, and the
// ratio of the two sums is far steadier than that of two separate runs.
// ---------------------------------------------------------------------------
//
// `settle` runs untimed before each side's turn: it brings the peer to the
// same state for both (the sink drained, say).
constexpr int kWarmUp = 16;

// The CPU time of the calling thread, in ns.
std::int64_t threadCpuNs() {
  timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Wall and CPU time an operation spent in untimed(), taken out of its
// figures by runPaired.
thread_local std::int64_t tUntimedWallNs = 0, tUntimedCpuNs = 0;

// Runs f inside an operation without counting it: a wait that brings the
// host to the same state for both sides part-way through their work.
template <typename F>
auto untimed(F f) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t cpu = threadCpuNs();
  const Clock::time_point wall = Clock::now();
  auto result = f();
  tUntimedWallNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall).count();
  tUntimedCpuNs += threadCpuNs() - cpu;
  return result;
}

template <typename ZwOp, typename RawOp, typename Settle>
void runPaired(benchmark::State& state, ZwOp zw, RawOp raw, Settle settle) {
  using Clock = std::chrono::steady_clock;
  Clock::duration zwTime{}, rawTime{};
  std::int64_t zwCpu = 0, rawCpu = 0;
  bool zwFirst = true, failed = false;
  // Warm-up, untimed: the first operations on a new connection or a cold
  // code path cost many times the usual, and would be charged to one side.
  for (int i = 0; i < kWarmUp && !failed; ++i) {
    settle();
    failed = !zw();
    settle();
    failed = failed || !raw();
  }
  // A skipped state runs no iteration.
  if (failed) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    for (int turn = 0; turn < 2 && !failed; ++turn) {
      bool zwTurn = (turn == 0) == zwFirst;
      settle();
      tUntimedWallNs = tUntimedCpuNs = 0;
      std::int64_t cpuStart = threadCpuNs();
      Clock::time_point start = Clock::now();
      bool ok = zwTurn ? zw() : raw();
      (zwTurn ? zwTime : rawTime) +=
          Clock::now() - start - std::chrono::nanoseconds(tUntimedWallNs);
      (zwTurn ? zwCpu : rawCpu) += threadCpuNs() - cpuStart - tUntimedCpuNs;
      if (!ok) {
        state.SkipWithError(zwTurn ? "zelwire side failed" : "raw side failed");
        failed = true;
      }
    }
    if (failed) break;
    zwFirst = !zwFirst;
  }
  auto ns = [](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  };
  state.counters["zelwire_ns"] = benchmark::Counter(ns(zwTime), benchmark::Counter::kAvgIterations);
  state.counters["raw_ns"] = benchmark::Counter(ns(rawTime), benchmark::Counter::kAvgIterations);
  state.counters["zelwire_cpu_ns"] =
      benchmark::Counter(static_cast<double>(zwCpu), benchmark::Counter::kAvgIterations);
  state.counters["raw_cpu_ns"] =
      benchmark::Counter(static_cast<double>(rawCpu), benchmark::Counter::kAvgIterations);
}

template <typename ZwOp, typename RawOp>
void runPaired(benchmark::State& state, ZwOp zw, RawOp raw) {
  runPaired(state, zw, raw, [] {});
}

// The raw client's connection to a server program of a peer: plain, or
// (secure) a TLS session with the program's secure variant on the secure
// host.  ok() false: it could not be had, and the case is skipped.
class RawConnection {
 public:
  RawConnection(benchmark::State& state, const char* service, bool secure) : secure_(secure) {
    const char* address = secure ? kSecureAddress : kPeerAddress;
    std::uint16_t port = rawMapperLookup(address, secure ? std::string(service) + "-s" : service);
    fd_ = port ? rawConnect(address, port) : -1;
    if (fd_ >= 0 && secure) ssl_ = gEnv->rawTls.handshake(fd_, address);
    if (!ok()) state.SkipWithError("raw connect failed");
  }
  ~RawConnection() {
    if (ssl_) RawTlsClient::end(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return fd_ >= 0 && (ssl_ || !secure_); }
  bool sendAll(const void* data, std::size_t length) {
    return ssl_ ? rawTlsSendAll(ssl_, data, length) : rawSendAll(fd_, data, length);
  }
  bool recvExactly(void* buffer, std::size_t length) {
    return ssl_ ? rawTlsRecvExactly(ssl_, buffer, length) : rawRecvExactly(fd_, buffer, length);
  }

 private:
  bool secure_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

ZoCoConnDesc sideDesc(const char* service, bool secure) {
  ZoCoConnDesc d = peerDesc(service);
  if (secure) d.systemName = kSecureAddress;
  return d;
}

// A conversation and a raw connection with the same server program.  The
// two sides take turns at connecting first from one run to the next.
struct BothSides {
  ZoCoHandle conversation = nullptr;
  std::unique_ptr<RawConnection> raw;
  BothSides(benchmark::State& state, const char* service, bool secure) {
    static bool rawConnectsFirst[2] = {false, false};
    bool& rawFirst = rawConnectsFirst[secure ? 1 : 0];
    rawFirst = !rawFirst;
    if (rawFirst) raw = std::make_unique<RawConnection>(state, service, secure);
    conversation = connectToPeer(state, sideDesc(service, secure));
    if (!rawFirst && conversation) raw = std::make_unique<RawConnection>(state, service, secure);
  }
  ~BothSides() {
    raw.reset();
    if (conversation) zoDestroyConversation(conversation);
  }
  bool ok() const { return conversation && raw && raw->ok(); }
};

// Direct sends of 64 KiB datastreams to the sink (the secure host's over
// TLS).  Each send starts with the sink having read everything sent before
// (the wait is not timed), so that neither side's send waits on bytes the
// other side left in flight and the figure is the sender's cost, not the
// sink thread's scheduling.
void pairedDirectSend(benchmark::State& state, bool secure) {
  BothSides sides(state, "sink", secure);
  if (!sides.ok()) return;
  auto sunk = [secure] { return secure ? gEnv->secureHost.sunk() : gEnv->peer.sunk(); };
  std::vector<char> data(kBigSend, 'z');
  std::uint64_t sent = sunk();
  runPaired(
      state,
      [&] {
        sent += data.size();
        return zoSend(sides.conversation, data.data(), static_cast<std::int32_t>(data.size())) == 0;
      },
      [&] {
        sent += data.size();
        return sides.raw->sendAll(data.data(), data.size());
      },
      [&] {
        while (sunk() < sent) std::this_thread::yield();
      });
}
// ---------------------------------------------------------------------------
// 100-byte datastreams: zelwire with send buffering (threshold 4096), the raw
// client with one socket send per datastream.
// ---------------------------------------------------------------------------
void zwBufferedSend(benchmark::State& state) {
  ZoCoConnDesc desc = peerDesc("sink");
  desc.nBytesThold = 4096;
  desc.bufferBufLen = 8192;
  ZoCoHandle h = connectToPeer(state, desc);
  if (!h) return;
  std::vector<char> data(kSmallSend, 'b');
  for (auto _ : state) {
    if (zoSend(h, data.data(), static_cast<std::int32_t>(data.size())) != ZOCO_RC_OK) {
      state.SkipWithError("send failed");
      break;
    }
  }
  if (zoFlush(h) != ZOCO_RC_OK) state.SkipWithError("flush failed");
  state.SetItemsProcessed(state.iterations());
  zoDestroyConversation(h);
}

void rawSmallSend(benchmark::State& state) {
  RawConnection raw(state, "sink", false);
  if (!raw.ok()) return;
  std::vector<char> data(kSmallSend, 'b');
  for (auto _ : state) {
    if (!raw.sendAll(data.data(), data.size())) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------
// Request and reply of 100 bytes each way, against the echo server (the
// secure host's over TLS).
// ---------------------------------------------------------------------------
void pairedRequestReply(benchmark::State& state, bool secure) {
  BothSides sides(state, "echo", secure);
  if (!sides.ok()) return;
  std::vector<char> data(kSmallSend, 'r'), reply(kSmallSend);
  auto length = static_cast<std::int32_t>(kSmallSend);
  runPaired(
      state,
      [&] {
        return zoSend(sides.conversation, data.data(), length) == 0 &&
               zwReceiveExactly(sides.conversation, reply.data(), length);
      },
      [&] {
        return sides.raw->sendAll(data.data(), data.size()) &&
               sides.raw->recvExactly(reply.data(), reply.size());
      });
}

// ---------------------------------------------------------------------------
// Whole connects to the fast host: what a user of the library pays for a
// conversation, create + connect + destroy, beside a raw client that makes
// the same exchanges with the same socket options: the mapper lookup (the
// same request bytes), the server connect (linger 60 s, no Nagle delay) and,
// with sign-on, the seed exchange and the start-server request with a
// substitute computed for each connect.  The connecting thread runs on one
// core, the host on the other.
// ---------------------------------------------------------------------------

// Keeps the calling thread on the connect cases' CPU while it lives.
class PinnedToClientCpu {
 public:
  PinnedToClientCpu() {
    if (gEnv->clientCpu >= 0) pinToCpu(gEnv->clientCpu);
  }
  ~PinnedToClientCpu() {
    if (gEnv->clientCpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : allowedCpus()) CPU_SET(cpu, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  }
};

enum class ConnectKind { kPlain, kSignon, kSignonCancel };

std::int32_t ZELWIRE_CALL answerNoCancel(ZoCoStatus*) { return 0; }

ZoCoConnDesc hostDesc(ConnectKind kind) {
  ZoCoConnDesc desc{};
  desc.systemName = kHostAddress;
  desc.scopeName = "";
  desc.networkType = ZOCO_NET_TCPIP;
  desc.serviceName = kind == ConnectKind::kPlain ? kPlainService : kSignonService;
  if (kind != ConnectKind::kPlain) {
    desc.userId = kUserId;
    desc.password = kPassword;
    desc.serverId = kServerId;
  }
  if (kind == ConnectKind::kSignonCancel) {
    desc.callReportStatus = 1;
    desc.checkCancel = 1;
    desc.ReportStatus = answerNoCancel;
  }
  return desc;
}

// Untimed: until the host has taken the connection a side made from its
// listener.  A side that closed at once would close a connection still
// queued at the host, which costs it less than closing one the host has
// taken, as every conversation's close does; a side that did more work
// first would pay for the difference.  With sign-on the host has taken it
// before it answers, and the wait ends at once.
bool hostTookIt(const FastHost& host, std::uint64_t before) {
  return untimed([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (host.accepted() <= before)
      if (std::chrono::steady_clock::now() > end) return false;
    return true;
  });
}

bool zwWholeConnect(const ZoCoConnDesc& desc, const FastHost& host) {
  const std::uint64_t before = host.accepted();
  ZoCoHandle h = zoCreateConversation();
  if (!h) return false;
  ZoCoConnDesc copy = desc;
  bool ok = zoConnect(h, &copy) == ZOCO_RC_OK && hostTookIt(host, before);
  zoDestroyConversation(h);
  return ok;
}

bool rawWholeConnect(ConnectKind kind) {
  const std::uint64_t before = gEnv->host.accepted();
  const char* service = kind == ConnectKind::kPlain ? kPlainService : kSignonService;
  std::uint16_t port = rawMapperLookup(kHostAddress, service);
  int fd = port ? rawConnect(kHostAddress, port) : -1;
  bool ok = fd >= 0 && (kind == ConnectKind::kPlain || rawSignon(fd, kServerId, kUserId, kPassword));
  ok = ok && hostTookIt(gEnv->host, before);
  if (fd >= 0) ::close(fd);
  return ok;
}

void pairedWholeConnect(benchmark::State& state, ConnectKind kind) {
  PinnedToClientCpu pinned;
  const ZoCoConnDesc desc = hostDesc(kind);
  runPaired(
      state, [&] { return zwWholeConnect(desc, gEnv->host); },
      [&] { return rawWholeConnect(kind); });
  if (gEnv->host.refused()) state.SkipWithError("the fast host refused a sign-on");
}

// A whole secure connect with sign-on: zelwire's create + connect +
// destroy (the close notification included) beside a raw OpenSSL client
// that asks the mapper for "signon-s", connects, completes a verified
// handshake, signs on inside it and ends the session.
void pairedWholeConnectTls(benchmark::State& state) {
  PinnedToClientCpu pinned;
  ZoCoConnDesc desc = hostDesc(ConnectKind::kSignon);
  desc.systemName = kSecureAddress;
  runPaired(
      state, [&] { return zwWholeConnect(desc, gEnv->secureHost); },
      [&] {
        std::uint16_t port = rawMapperLookup(kSecureAddress, std::string(kSignonService) + "-s");
        int fd = port ? rawConnect(kSecureAddress, port) : -1;
        SSL* ssl = fd >= 0 ? gEnv->rawTls.handshake(fd, kSecureAddress) : nullptr;
        bool ok = ssl && rawSignonTls(ssl, kServerId, kUserId, kPassword);
        if (ssl) RawTlsClient::end(ssl);
        if (fd >= 0) ::close(fd);
        return ok;
      });
  if (gEnv->secureHost.refused()) state.SkipWithError("the secure host refused a sign-on");
}

// The careful client (the raw one with the library's obligations) against
// the raw one: how close to the raw client a client keeping them comes.
// It logs what the library records: two lines for a connect, fifteen for a
// check of ten servers.  A connect's lines are written before it hands the
// connection back, as a connect that records its messages must: the close
// belongs to the destroy that follows.
std::vector<std::string> loggedLines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i)
    lines.push_back("Bench/Comm information 1061: Address 127.0.0.21 was found for host system " +
                    std::string(kHostAddress) + ".");
  return lines;
}

bool carefulWholeConnect(ConnectKind kind, const std::vector<std::string>& lines) {
  const std::uint64_t before = gEnv->host.accepted();
  const CarefulClient& c =
      kind == ConnectKind::kSignonCancel ? *gEnv->carefulCancellable : *gEnv->careful;
  const char* service = kind == ConnectKind::kPlain ? kPlainService : kSignonService;
  if (!c.lookAtConfiguration()) return false;
  std::uint16_t port = c.mapperLookup(kHostAddress, service);
  int fd = port ? c.connect(kHostAddress, port, true) : -1;
  bool ok = fd >= 0 && (kind == ConnectKind::kPlain || c.signon(fd, kServerId, kUserId, kPassword));
  ok = c.log(lines) && ok && hostTookIt(gEnv->host, before);
  if (fd >= 0) ::close(fd);
  return ok;
}

void pairedCarefulConnect(benchmark::State& state, ConnectKind kind) {
  PinnedToClientCpu pinned;
  const std::vector<std::string> lines = loggedLines(2);
  runPaired(
      state, [&] { return carefulWholeConnect(kind, lines); },
      [&] { return rawWholeConnect(kind); });
}

// The noise floor of the pairing: the same side twice.
void sameSideTwice(benchmark::State& state, bool zelwire) {
  PinnedToClientCpu pinned;
  const ZoCoConnDesc desc = hostDesc(ConnectKind::kSignon);
  auto side = [&] {
    return zelwire ? zwWholeConnect(desc, gEnv->host) : rawWholeConnect(ConnectKind::kSignon);
  };
  runPaired(state, side, side);
}

// ---------------------------------------------------------------------------
// The trace file's cost on a direct send of 100 bytes: the "trace" switch is
// read when a conversation is built, so each case builds its own.
// ---------------------------------------------------------------------------
void zwTracedSend(benchmark::State& state) {
  auto traceSwitch = static_cast<std::uint32_t>(state.range(0));
  std::string tracePath = gEnv->home.file("qvxco.trc");
  // Each run starts the file afresh, so it does not grow without bound.
  ::unlink(tracePath.c_str());
  writeRegistry(traceSwitch);
  ZoCoHandle h = connectToPeer(state, peerDesc("sink"));
  writeRegistry(0);
  if (!h) return;
  if (traceSwitch != 0 && !static_cast<ZoCoTransport*>(h)->hasTraceFile())
    state.SkipWithError("no trace file");
  std::vector<char> data(kSmallSend, 't');
  for (auto _ : state) {
    if (zoSend(h, data.data(), static_cast<std::int32_t>(data.size())) != ZOCO_RC_OK) {
      state.SkipWithError("send failed");
      break;
    }
  }
  zoDestroyConversation(h);
  ::unlink(tracePath.c_str());
}

// ---------------------------------------------------------------------------
// Create and destroy with many conversations live.  The live ones are kept
// between runs and grown or shrunk to what a case asks.
// ---------------------------------------------------------------------------
std::vector<ZoCoHandle> gLive;

bool setLive(std::size_t count) {
  while (gLive.size() > count) {
    zoDestroyConversation(gLive.back());
    gLive.pop_back();
  }
  while (gLive.size() < count) {
    ZoCoHandle h = zoCreateConversation();
    if (!h) return false;
    gLive.push_back(h);
  }
  return true;
}

void zwCreateDestroy(benchmark::State& state) {
  if (!setLive(static_cast<std::size_t>(state.range(0)))) {
    state.SkipWithError("create failed");
    return;
  }
  for (auto _ : state) {
    ZoCoHandle h = zoCreateConversation();
    if (!h) {
      state.SkipWithError("create failed");
      break;
    }
    zoDestroyConversation(h);
  }
}

// ---------------------------------------------------------------------------
// The connection check of a system with ten host servers, and the raw
// client's mapper lookups and connects to the same ten, on the fast host.
// ---------------------------------------------------------------------------
std::vector<std::string> checkServerNames() {
  std::vector<std::string> names;
  for (int i = 0; i < kCheckServers; ++i) names.push_back(checkServerName(i));
  return names;
}

// The raw client's check: each server's mapper lookup and connect.
bool rawCheck(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::uint16_t port = rawMapperLookup(kHostAddress, name);
    int fd = port ? rawConnect(kHostAddress, port) : -1;
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

void pairedConnectionCheck(benchmark::State& state) {
  setLive(0);
  PinnedToClientCpu pinned;
  const std::vector<std::string> names = checkServerNames();
  char system[16];
  runPaired(
      state,
      [&] {
        std::snprintf(system, sizeof system, "%s", kHostAddress);
        ZoCoConnDesc desc{};
        desc.systemName = system;
        desc.scopeName = "";
        desc.networkType = ZOCO_NET_TCPIP;
        return zoConnectionCheck(&desc) == ZOCO_RC_OK;
      },
      [&] { return rawCheck(names); });
}

// The careful client's check: one look at the configuration, each server's
// lookup and connect bounded, the check's fifteen lines logged together.
void pairedCarefulCheck(benchmark::State& state) {
  PinnedToClientCpu pinned;
  const std::vector<std::string> names = checkServerNames(), lines = loggedLines(15);
  const CarefulClient& c = *gEnv->careful;
  runPaired(
      state,
      [&] {
        if (!c.lookAtConfiguration()) return false;
        bool ok = true;
        for (const std::string& name : names) {
          std::uint16_t port = c.mapperLookup(kHostAddress, name);
          int fd = port ? c.connect(kHostAddress, port, false) : -1;
          ok = ok && fd >= 0;
          if (fd >= 0) ::close(fd);
        }
        return c.log(lines) && ok;
      },
      [&] { return rawCheck(names); });
}

// ---------------------------------------------------------------------------
// The table.
// ---------------------------------------------------------------------------

// Collects every run's time per iteration (ns) and shows the console only
// the aggregates when there are repetitions.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_Tabular) {}  // no colours: the output is a log
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.error_occurred) failed_ = true;
      if (run.run_type == Run::RT_Iteration) {
        if (!run.error_occurred) {
          std::string name = baseName(run.benchmark_name());
          auto zw = run.counters.find("zelwire_ns"), raw = run.counters.find("raw_ns");
          if (zw != run.counters.end() && raw != run.counters.end()) {
            // A paired case: each side's own time per operation.
            times_[name + "#zelwire"].push_back(zw->second.value);
            times_[name + "#raw"].push_back(raw->second.value);
            // The two sides of one repetition met the same load: their
            // ratio is the steadiest figure a repetition gives.
            if (zw->second.value > 0)
              times_[name + "#ratio"].push_back(raw->second.value / zw->second.value);
            // And the CPU time of the thread that did the work, side by side.
            auto zwCpu = run.counters.find("zelwire_cpu_ns"),
                 rawCpu = run.counters.find("raw_cpu_ns");
            if (zwCpu != run.counters.end() && rawCpu != run.counters.end() &&
                zwCpu->second.value > 0) {
              times_[name + "#zelwire_cpu"].push_back(zwCpu->second.value);
              times_[name + "#raw_cpu"].push_back(rawCpu->second.value);
              times_[name + "#cpu_ratio"].push_back(rawCpu->second.value / zwCpu->second.value);
            }
          } else {
            times_[name].push_back(run.GetAdjustedRealTime() /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
          }
        }
        if (run.repetitions <= 1 || run.error_occurred) shown.push_back(run);
      } else {
        shown.push_back(run);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  // The median time per iteration in ns, or NaN when the case did not run.
  double median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return std::nan("");
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::size_t samples(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second.size();
  }
  bool failed() const { return failed_; }

 private:
  // The case's name without the suffix that UseRealTime adds.
  static std::string baseName(std::string name) {
    const std::string suffix = "/real_time";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      name.erase(name.size() - suffix.size());
    return name;
  }

  std::map<std::string, std::vector<double>> times_;
  bool failed_ = false;
};

// How a row shows its figures and which way its ratio must go.
enum class Kind {
  kThroughput,  // MB/s; ratio zelwire/reference, at least the target
  kRate,        // operations per second; ratio zelwire/reference, at least the target
  kLatency,     // time per operation; ratio zelwire/reference, at most the target
  kReport,      // time per operation; ratio shown, no target
};

struct Row {
  const char* label;
  std::string zelwire;
  std::string reference;
  Kind kind;
  double target;  // unused for kReport
  double bytesPerOp = 0;
};

std::string figure(Kind kind, double ns, double bytesPerOp) {
  char text[48];
  if (std::isnan(ns)) return "-";
  switch (kind) {
    case Kind::kThroughput:
      std::snprintf(text, sizeof text, "%.0f MB/s", bytesPerOp / ns * 1e3);
      break;
    case Kind::kRate:
      std::snprintf(text, sizeof text, "%.0f /s", 1e9 / ns);
      break;
    default:
      if (ns >= 1e6)
        std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
      else if (ns >= 1e4)
        std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
      else
        std::snprintf(text, sizeof text, "%.0f ns", ns);
  }
  return text;
}

// "direct_send_64k#zelwire" -> "direct_send_64k"; other names -> "".
std::string pairedName(const std::string& name) {
  const std::string side = "#zelwire";
  if (name.size() <= side.size() ||
      name.compare(name.size() - side.size(), side.size(), side) != 0)
    return "";
  return name.substr(0, name.size() - side.size());
}

void printTable(const Collector& c, const std::vector<Row>& rows) {
  std::printf("\n%-44s %14s %14s %8s %8s  %s\n", "case", "zelwire", "raw/reference", "ratio",
              "target", "result");
  std::printf("%s\n", std::string(104, '-').c_str());
  for (const Row& row : rows) {
    double zw = c.median(row.zelwire), ref = c.median(row.reference);
    double ratio = std::nan("");
    const bool perTime = row.kind == Kind::kThroughput || row.kind == Kind::kRate;
    if (!std::isnan(zw) && !std::isnan(ref) && zw > 0) {
      // Throughput and rate compare work per time: the reference's time
      // over zelwire's.  Times compare the other way round.
      ratio = perTime ? ref / zw : zw / ref;
    }
    // A paired case: the median of the repetitions' own ratios.
    const std::string pairedRatio = pairedName(row.zelwire) + "#ratio";
    double paired = row.kind == Kind::kReport ? std::nan("") : c.median(pairedRatio);
    if (!std::isnan(paired) && paired > 0) ratio = perTime ? paired : 1 / paired;
    char ratioText[16], targetText[16];
    std::snprintf(ratioText, sizeof ratioText, std::isnan(ratio) ? "-" : "%.3f", ratio);
    const char* result;
    switch (row.kind) {
      case Kind::kThroughput:
      case Kind::kRate:
        std::snprintf(targetText, sizeof targetText, ">= %.2f", row.target);
        result = std::isnan(ratio) ? "did not run" : ratio >= row.target ? "met" : "not met";
        break;
      case Kind::kLatency:
        std::snprintf(targetText, sizeof targetText, "<= %.2f", row.target);
        result = std::isnan(ratio) ? "did not run" : ratio <= row.target ? "met" : "not met";
        break;
      default:
        std::snprintf(targetText, sizeof targetText, "report");
        result = std::isnan(ratio) ? "did not run" : "reported";
    }
    std::printf("%-44s %14s %14s %8s %8s  %s\n", row.label,
                figure(row.kind, zw, row.bytesPerOp).c_str(),
                figure(row.kind, ref, row.bytesPerOp).c_str(), ratioText, targetText, result);
  }
  std::printf("\nMedians of %zu repetitions; raw/reference is the raw socket client, or for "
              "trace and live-count rows the trace-off / 1,000-live figure.  The ratio of a row\n"
              "measured against the raw client is the median of the repetitions' own ratios.\n",
              c.samples(rows.front().zelwire));
}

// A whole-connect row: wall and CPU of the connecting thread, each as the
// median of the repetitions' own ratios.  `higher` rows compare raw ÷
// zelwire (at least the target), the others zelwire ÷ raw (at most it).
struct ConnectRow {
  const char* label;
  std::string name;
  bool higher;
  double target;  // 0: the noise floor, no target
  // A careful raw client's row: not zelwire, but the cheapest client found
  // that keeps the library's obligations; the result says whether the
  // target is within its reach.
  bool bound = false;
};

void printConnectTable(const Collector& c, const std::vector<ConnectRow>& rows) {
  std::printf("\n%-42s %10s %10s %7s %10s %10s %7s %9s  %s\n", "whole connect (fast host)",
              "zw wall", "raw wall", "ratio", "zw CPU", "raw CPU", "ratio", "target", "result");
  std::printf("%s\n", std::string(124, '-').c_str());
  for (const ConnectRow& row : rows) {
    auto ratioOf = [&](const char* suffix) {
      double r = c.median(row.name + suffix);
      if (std::isnan(r) || r <= 0) return std::nan("");
      return row.higher ? r : 1 / r;
    };
    const double wall = ratioOf("#ratio"), cpu = ratioOf("#cpu_ratio");
    char wallText[16], cpuText[16], targetText[16];
    std::snprintf(wallText, sizeof wallText, std::isnan(wall) ? "-" : "%.3f", wall);
    std::snprintf(cpuText, sizeof cpuText, std::isnan(cpu) ? "-" : "%.3f", cpu);
    const char* result;
    if (std::isnan(wall) || std::isnan(cpu)) {
      result = "did not run";
      std::snprintf(targetText, sizeof targetText, "-");
    } else if (row.target == 0) {
      result = "noise floor";
      std::snprintf(targetText, sizeof targetText, "A/A");
    } else {
      std::snprintf(targetText, sizeof targetText, "%s %.2f", row.higher ? ">=" : "<=",
                    row.target);
      bool met = row.higher ? wall >= row.target && cpu >= row.target
                            : wall <= row.target && cpu <= row.target;
      // For a careful row: within 2 % of the target is within the noise of
      // a run, at the edge of its reach.
      const double worst = row.higher ? std::min(wall, cpu) / row.target
                                      : row.target / std::max(wall, cpu);
      if (!row.bound)
        result = met ? "met" : "not met";
      else
        result = met ? "within reach" : worst >= 0.98 ? "at the edge" : "out of reach";
    }
    std::printf("%-42s %10s %10s %7s %10s %10s %7s %9s  %s\n", row.label,
                figure(Kind::kLatency, c.median(row.name + "#zelwire"), 0).c_str(),
                figure(Kind::kLatency, c.median(row.name + "#raw"), 0).c_str(), wallText,
                figure(Kind::kLatency, c.median(row.name + "#zelwire_cpu"), 0).c_str(),
                figure(Kind::kLatency, c.median(row.name + "#raw_cpu"), 0).c_str(), cpuText,
                targetText, result);
  }
  std::printf("\nWall and CPU (the connecting thread's) per operation, medians; each ratio is "
              "the median of the repetitions' own ratios, raw / zelwire for connects and\n"
              "zelwire / raw for the connection check.  A/A rows run the same side twice.\n"
              "Careful rows put in zelwire's place the raw client with only the library's "
              "obligations added (bounded connects and\nreplies, one look at the configuration, "
              "the call's log lines appended through one opening): the cheapest such client\n"
              "found; \"at the edge\" is within 2 %% of the target.\n");
}

bool hasFlag(int argc, char** argv, const char* flag) {
  std::size_t n = std::strlen(flag);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], flag, n) == 0) return true;
  return false;
}

// The secure host's certificate, issued by a throw-away authority whose
// certificate both clients trust; no key outlives the run.
bool startSecureHost() {
  zw::test::TestAuthority authority(gEnv->home.path());
  const zw::test::CertificateFiles files =
      authority.issue("secure-host", std::string("IP:") + kSecureAddress);
  gEnv->caFile = authority.certificateFile();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const bool ok = ctx && SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) == 1;
  if (ok) {
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    gEnv->secureHost.useTls(ctx);
  }
  if (ctx) SSL_CTX_free(ctx);
  if (!ok || !gEnv->rawTls.init(gEnv->caFile)) {
    std::fprintf(stderr, "zw_bench: cannot set up the secure host\n");
    return false;
  }
  return gEnv->secureHost.start(gEnv->hostCpu);
}

bool startEnvironment() {
  ::setenv("ZELWIRE_HOME", gEnv->home.path().c_str(), 1);
  // The connecting thread and the fast host on two different CPUs where the
  // process may use two.
  std::vector<int> cpus = allowedCpus();
  if (cpus.size() >= 2) {
    gEnv->clientCpu = cpus[0];
    gEnv->hostCpu = cpus[1];
  }
  for (int i = 0; i < kCheckServers; ++i) gEnv->host.addPlainName(checkServerName(i));
  if (!gEnv->host.start(gEnv->hostCpu)) return false;
  if (!startSecureHost()) return false;
  writeRegistry(0);
  const std::string registry = gEnv->home.path() + "/registry.reg";
  gEnv->careful = std::make_unique<CarefulClient>(registry, gEnv->home.path(), false);
  gEnv->carefulCancellable = std::make_unique<CarefulClient>(registry, gEnv->home.path(), true);
  if (!gEnv->peer.start()) return false;
  plat::WsaData data;
  return plat::WSAStartup(0x0101, &data) == 0;
}

}  // namespace
}  // namespace zw::bench

int main(int argc, char** argv) {
  using namespace zw::bench;
  // The service trace stays off unless a case says otherwise.
  ::unsetenv("ZELWIRE_SERVICE_TRACE");
  // Defaults of the suite, unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  // Many short repetitions, interleaved: a burst of load from elsewhere on
  // the machine then shifts a few samples of both sides instead of a whole
  // case, and the medians stay put.
  std::string reps = "--benchmark_repetitions=31";
  std::string minTime = "--benchmark_min_time=0.2";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (!hasFlag(argc, argv, "--benchmark_repetitions")) args.push_back(reps.data());
  if (!hasFlag(argc, argv, "--benchmark_min_time")) args.push_back(minTime.data());
  std::string color = "--benchmark_color=false";
  if (!hasFlag(argc, argv, "--benchmark_enable_random_interleaving"))
    args.push_back(interleave.data());
  if (!hasFlag(argc, argv, "--benchmark_color")) args.push_back(color.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  Environment env;
  gEnv = &env;
  const char* small = std::getenv("ZW_BENCH_SMALL");
  env.small = small && *small && std::strcmp(small, "0") != 0;
  if (!startEnvironment()) return 1;
  const long bigLive = env.small ? 5000 : 100000;
  std::string bigName = "create_destroy/live:" + std::to_string(bigLive);

  using benchmark::RegisterBenchmark;
  RegisterBenchmark("direct_send_64k", pairedDirectSend, false)->UseRealTime();
  RegisterBenchmark("send_100/zelwire_buffered", zwBufferedSend)->UseRealTime();
  RegisterBenchmark("send_100/raw_each", rawSmallSend)->UseRealTime();
  RegisterBenchmark("request_reply_100", pairedRequestReply, false)->UseRealTime();
  RegisterBenchmark("connect_plain", pairedWholeConnect, ConnectKind::kPlain)->UseRealTime();
  RegisterBenchmark("connect_signon", pairedWholeConnect, ConnectKind::kSignon)->UseRealTime();
  RegisterBenchmark("connect_signon_cancel", pairedWholeConnect, ConnectKind::kSignonCancel)
      ->UseRealTime();
  RegisterBenchmark("connect_signon_aa/raw", sameSideTwice, false)->UseRealTime();
  RegisterBenchmark("connect_signon_aa/zelwire", sameSideTwice, true)->UseRealTime();
  RegisterBenchmark("traced_send_100/zelwire", zwTracedSend)
      ->ArgName("switch")->Arg(0)->Arg(2)->Arg(1)->UseRealTime();
  RegisterBenchmark("create_destroy", zwCreateDestroy)
      ->ArgName("live")->Arg(1000)->Arg(10000)->Arg(bigLive)->UseRealTime();
  RegisterBenchmark("connection_check_10", pairedConnectionCheck)->UseRealTime();
  RegisterBenchmark("connect_plain_careful", pairedCarefulConnect, ConnectKind::kPlain)
      ->UseRealTime();
  RegisterBenchmark("connect_signon_careful", pairedCarefulConnect, ConnectKind::kSignon)
      ->UseRealTime();
  RegisterBenchmark("connect_signon_cancel_careful", pairedCarefulConnect,
                    ConnectKind::kSignonCancel)
      ->UseRealTime();
  RegisterBenchmark("connection_check_10_careful", pairedCarefulCheck)->UseRealTime();

  RegisterBenchmark("direct_send_64k_tls", pairedDirectSend, true)->UseRealTime();
  RegisterBenchmark("request_reply_100_tls", pairedRequestReply, true)->UseRealTime();
  RegisterBenchmark("connect_signon_tls", pairedWholeConnectTls)->UseRealTime();

  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  setLive(0);

  const double big = static_cast<double>(kBigSend);
  std::vector<Row> rows = {
      {"direct send 64 KiB (throughput)", "direct_send_64k#zelwire", "direct_send_64k#raw",
       Kind::kThroughput, 0.97, big},
      {"100 B sends, buffered vs one call each", "send_100/zelwire_buffered", "send_100/raw_each",
       Kind::kRate, 4.0},
      {"request/reply 100 B (latency)", "request_reply_100#zelwire", "request_reply_100#raw",
       Kind::kLatency, 1.05},
      {"send 100 B, trace off", "traced_send_100/zelwire/switch:0", "send_100/raw_each",
       Kind::kReport, 0},
      {"send 100 B, trace file switch 2", "traced_send_100/zelwire/switch:2",
       "traced_send_100/zelwire/switch:0", Kind::kReport, 0},
      {"send 100 B, trace file switch 1", "traced_send_100/zelwire/switch:1",
       "traced_send_100/zelwire/switch:0", Kind::kReport, 0},
      {"create+destroy, 10,000 live vs 1,000", "create_destroy/live:10000",
       "create_destroy/live:1000", Kind::kLatency, 1.25},
      {env.small ? "create+destroy, 5,000 live vs 1,000 (small)"
                 : "create+destroy, 100,000 live vs 1,000",
       bigName, "create_destroy/live:1000", Kind::kLatency, 1.25},
      {"TLS: direct send 64 KiB (throughput)", "direct_send_64k_tls#zelwire",
       "direct_send_64k_tls#raw", Kind::kThroughput, 0.95, big},
      {"TLS: request/reply 100 B (latency)", "request_reply_100_tls#zelwire",
       "request_reply_100_tls#raw", Kind::kLatency, 1.05},
      {"TLS cost: direct send 64 KiB, TLS vs plain", "direct_send_64k_tls#zelwire",
       "direct_send_64k#zelwire", Kind::kReport, 0},
      {"TLS cost: request/reply 100 B, TLS vs plain", "request_reply_100_tls#zelwire",
       "request_reply_100#zelwire", Kind::kReport, 0},
      {"TLS cost: sign-on connect, TLS vs plain", "connect_signon_tls#zelwire",
       "connect_signon#zelwire", Kind::kReport, 0},
  };
  printTable(collector, rows);
  printConnectTable(
      collector,
      {
          {"create+connect+destroy, no sign-on", "connect_plain", true, 0.95},
          {"create+connect+destroy, sign-on", "connect_signon", true, 0.95},
          {"  sign-on, status callback, checkCancel", "connect_signon_cancel", true, 0.90},
          {"connection check, 10 host servers", "connection_check_10", false, 1.05},
          {"careful raw client, no sign-on", "connect_plain_careful", true, 0.95, true},
          {"careful raw client, sign-on", "connect_signon_careful", true, 0.95, true},
          {"  cancellable", "connect_signon_cancel_careful", true, 0.90, true},
          {"careful raw client, check of 10 servers", "connection_check_10_careful", false, 1.05,
           true},
          {"secure create+connect+destroy, sign-on", "connect_signon_tls", true, 0.90},
          {"A/A: raw sign-on connect twice", "connect_signon_aa/raw", true, 0},
          {"A/A: zelwire sign-on connect twice", "connect_signon_aa/zelwire", true, 0},
      });
  benchmark::Shutdown();
  env.peer.stop();
  env.host.stop();
  env.secureHost.stop();
  return collector.failed() ? 1 : 0;
}
