// The seam's front, on whichever backend is built (this file also runs in
// the Windows suite): every call of calls.h passes the tracer, the observer
// and the counters alike, and a refused call answers as its row says.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/fault.h"
#include "platform/platform.h"
#ifdef _WIN32
#include <windows.h>

#include "tests/windows/wine_support.h"
#else
#include "tests/support/support.h"
#endif

namespace zw::test {
namespace {

namespace fault = plat::fault;
using fault::Call;

constexpr int kKinds = static_cast<int>(Call::kCount);

// What the tracer and the observer saw, kind by kind.
struct Seen {
  std::mutex mutex;
  std::array<int, kKinds> entered{}, refused{}, observed{};
  std::vector<std::intptr_t> socketArgs, socketResults;

  static void trace(Call call, bool failed, void* context) {
    auto* self = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->entered[static_cast<int>(call)];
    if (failed) ++self->refused[static_cast<int>(call)];
  }
  static void observe(Call call, std::intptr_t arg, std::intptr_t result, void* context) {
    auto* self = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->observed[static_cast<int>(call)];
    if (call == Call::socket) {
      self->socketArgs.push_back(arg);
      self->socketResults.push_back(result);
    }
  }
};

#ifdef _WIN32
class SeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::WsaData data;
    ASSERT_EQ(plat::WSAStartup(0x0101, &data), 0);
    key_ = "Software\\zelwire-tests\\seam-" + std::to_string(::GetCurrentProcessId());
    fault::reset();
  }
  void TearDown() override {
    fault::reset();
    fault::setTracer(nullptr, nullptr);
    fault::setObserver(nullptr, nullptr);
    plat::WSACleanup();
    ::RegDeleteKeyA(HKEY_CURRENT_USER, key_.c_str());
  }
  std::string file(const char* name) const { return dir_.file(name); }

  wintest::TempDir dir_;
  std::string key_;
};
#else
class SeamTest : public HomeTest {
 protected:
  void TearDown() override {
    fault::setTracer(nullptr, nullptr);
    HomeTest::TearDown();
  }
  std::string file(const char* name) const { return home_ + "/" + name; }

  std::string key_ = "Software\\SeamTest";
};
#endif

// The loopback address with a port, in the seam's sockaddr_in layout.
std::array<std::uint8_t, plat::kSockAddrInLen> loopback(std::uint16_t port) {
  std::array<std::uint8_t, plat::kSockAddrInLen> a{};
  std::uint16_t family = plat::kAfInet;
  std::memcpy(a.data(), &family, 2);
  a[2] = static_cast<std::uint8_t>(port >> 8);
  a[3] = static_cast<std::uint8_t>(port);
  a[4] = 127;
  a[7] = 1;
  return a;
}

std::uint32_t answerSeven(void*) { return 7; }

// Whatever the calls answer, each is entered once, seen once and counted
// once: a backend cannot leave a call unobserved.
TEST_F(SeamTest, EveryCallIsTracedObservedAndCountedOnce) {
  Seen seen;
  fault::setTracer(&Seen::trace, &seen);
  fault::setObserver(&Seen::observe, &seen);

  // Sockets: a connection over the loopback, three bytes across it.
  plat::WsaData wsa;
  EXPECT_EQ(plat::WSAStartup(0x0101, &wsa), 0);
  plat::Socket listener = plat::socket(plat::kAfInet, plat::kSockStream, 0);
  ASSERT_NE(listener, plat::kInvalidSocket);
  auto any = loopback(0);
  EXPECT_EQ(plat::bind(listener, any.data(), plat::kSockAddrInLen), 0);
  EXPECT_EQ(plat::listen(listener, 1), 0);
  std::array<std::uint8_t, plat::kSockAddrInLen> bound{};
  int length = plat::kSockAddrInLen;
  EXPECT_EQ(plat::getsockname(listener, bound.data(), &length), 0);
  plat::Socket client = plat::socket(plat::kAfInet, plat::kSockStream, 0);
  EXPECT_EQ(plat::connect(client, bound.data(), plat::kSockAddrInLen), 0);
  plat::Socket server = plat::accept(listener, nullptr, nullptr);
  ASSERT_NE(server, plat::kInvalidSocket);
  int on = 1;
  EXPECT_EQ(plat::setsockopt(client, plat::kIpProtoTcp, plat::kTcpNoDelay, &on, 4), 0);
  int value = 0;
  length = 4;
  EXPECT_EQ(plat::getsockopt(client, plat::kSolSocket, plat::kSoError, &value, &length), 0);
  std::uint32_t blocking = 0;
  EXPECT_EQ(plat::ioctlsocket(server, plat::kFionbio, &blocking), 0);
  EXPECT_EQ(plat::send(client, "abc", 3, 0), 3);
  plat::FdSet readable;
  plat::fdSet(server, &readable);
  plat::TimeVal wait{10, 0};
  EXPECT_EQ(plat::select(&readable, nullptr, nullptr, &wait), 1);
  char buffer[8];
  EXPECT_EQ(plat::recv(server, buffer, sizeof buffer, 0), 3);
  std::uint32_t address = 0;
  EXPECT_TRUE(plat::gethostbyname("127.0.0.1", &address));
  for (plat::Socket s : {server, client, listener}) EXPECT_EQ(plat::closesocket(s), 0);
  EXPECT_EQ(plat::WSACleanup(), 0);

  // The registry, under a key of this test's own.
  plat::RegKey key = nullptr;
  ASSERT_EQ(plat::regCreateKey(plat::RegRoot::CurrentUser, key_.c_str(), &key), 0);
  std::uint32_t dword = 5, type = 0, size = 4;
  EXPECT_EQ(plat::regSetValue(key, "n", plat::kRegDword, &dword, 4), 0);
  EXPECT_EQ(plat::regQueryValue(key, "n", &type, &dword, &size), 0);
  std::string name;
  EXPECT_NE(plat::regEnumKey(key, 0, &name), 0);  // it has no subkeys
  EXPECT_EQ(plat::regDeleteValue(key, "n"), 0);
  plat::regCloseKey(key);
  EXPECT_EQ(plat::regOpenKey(plat::RegRoot::CurrentUser, key_.c_str(), &key), 0);
  plat::regCloseKey(key);

  // Threads and the process.
  plat::Thread thread = plat::createThread(0, answerSeven, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(plat::waitForSingleObject(thread, 0xFFFFFFFFu), plat::kWaitObject0);
  std::uint32_t code = 0;
  EXPECT_TRUE(plat::getExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  plat::closeHandle(thread);
  char path[1024];
  EXPECT_GT(plat::getModuleFileName(path, sizeof path), 0u);

  // Files, paths and the delayed operations (which may be refused for want
  // of rights: the answer does not matter here).
  const std::string log = file("seam.log");
  plat::File f = plat::fileOpenAppend(log.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(plat::fileWrite(f, "x\n", 2));
  EXPECT_EQ(plat::fileSize(f), 2);
  plat::fileClose(f);
  EXPECT_GT(plat::getFullPathName(log.c_str(), path, sizeof path), 0u);
  EXPECT_GT(plat::getShortPathName(log.c_str(), path, sizeof path), 0u);
  plat::OsVersion version;
  EXPECT_TRUE(plat::getVersionEx(&version));
  EXPECT_GT(plat::getWindowsDirectory(path, sizeof path), 0u);
  const std::string ini = file("seam.ini");
  EXPECT_TRUE(plat::writePrivateProfileString("s", "k", "v", ini.c_str()));
  const std::string moved = file("seam.moved");
  EXPECT_TRUE(plat::moveFileEx(log.c_str(), moved.c_str(), 0));
  plat::cancelDelayedMove(moved.c_str(), nullptr);

  // Message texts.
  std::string text;
  EXPECT_TRUE(plat::loadMessageText("QVXCOMSG.DLL", 1001, &text));
  EXPECT_TRUE(plat::messageFileExists("QVXCOMSG.DLL"));

  fault::setTracer(nullptr, nullptr);
  fault::setObserver(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(seen.mutex);
  for (int k = 0; k < kKinds; ++k) {
    const Call call = static_cast<Call>(k);
    SCOPED_TRACE(fault::callName(call));
    EXPECT_GT(seen.entered[k], 0) << "every row of the table is made";
    EXPECT_EQ(seen.refused[k], 0);
    EXPECT_EQ(seen.observed[k], seen.entered[k]);
    EXPECT_EQ(fault::callCount(call), static_cast<std::uint64_t>(seen.entered[k]));
  }
  // A new socket is its own argument.
  EXPECT_EQ(seen.socketArgs, seen.socketResults);
}

// A refused call touches nothing, is not observed, and answers as its row
// says: the error itself, or its failure value with the error where the
// last-error calls find it.  0 armed on a call that answers its error is no
// error, so the call goes on.
TEST_F(SeamTest, RefusedCallsAnswerAsTheirRowSays) {
  Seen seen;
  fault::setObserver(&Seen::observe, &seen);
  constexpr int kError = 1450;
  const int sockets = fault::openSockets(), files = fault::openFiles();

  fault::failCall(Call::regOpenKey, kError);
  plat::RegKey key = nullptr;
  EXPECT_EQ(plat::regOpenKey(plat::RegRoot::CurrentUser, key_.c_str(), &key), kError);
  EXPECT_EQ(key, nullptr);

  fault::failCall(Call::WSAStartup, plat::kWsaSysNotReady);
  plat::WsaData wsa;
  EXPECT_EQ(plat::WSAStartup(0x0101, &wsa), plat::kWsaSysNotReady);

  fault::failCall(Call::socket, plat::kWsaEmfile);
  EXPECT_EQ(plat::socket(plat::kAfInet, plat::kSockStream, 0), plat::kInvalidSocket);
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEmfile);
  EXPECT_EQ(fault::openSockets(), sockets);

  fault::failCall(Call::fileOpenAppend, kError);
  const std::string log = file("refused.log");
  EXPECT_EQ(plat::fileOpenAppend(log.c_str()), nullptr);
  EXPECT_EQ(plat::getLastError(), static_cast<std::uint32_t>(kError));
  EXPECT_EQ(fault::openFiles(), files);

  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    for (int k = 0; k < kKinds; ++k)
      EXPECT_EQ(seen.observed[k], 0) << fault::callName(static_cast<Call>(k));
  }

  fault::failCall(Call::regCreateKey, 0);
  EXPECT_EQ(plat::regCreateKey(plat::RegRoot::CurrentUser, key_.c_str(), &key), 0);
  ASSERT_NE(key, nullptr);
  plat::regCloseKey(key);
  fault::failCall(Call::WSAStartup, 0);
  ASSERT_EQ(plat::WSAStartup(0x0101, &wsa), 0);
  EXPECT_EQ(wsa.version, 0x0101) << "the start-up took place";
  EXPECT_EQ(plat::WSACleanup(), 0);
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.observed[static_cast<int>(Call::regCreateKey)], 1);
  EXPECT_EQ(seen.observed[static_cast<int>(Call::WSAStartup)], 1);
}

// What the front counts is the same on every backend: sockets until they
// are closed, a second close of one as a close of no socket, a thread while
// it runs (not after it has been waited for), a file until it is closed.
TEST_F(SeamTest, CountsAreKeptAlikeOnEveryBackend) {
  const int sockets = fault::openSockets(), unknown = fault::unknownCloses();
  plat::Socket s = plat::socket(plat::kAfInet, plat::kSockStream, 0);
  ASSERT_NE(s, plat::kInvalidSocket);
  EXPECT_EQ(fault::openSockets(), sockets + 1);
  EXPECT_EQ(plat::closesocket(s), 0);
  EXPECT_EQ(fault::openSockets(), sockets);
  EXPECT_EQ(plat::closesocket(s), plat::kSocketError);
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEnotsock);
  EXPECT_EQ(fault::openSockets(), sockets);
  EXPECT_EQ(fault::unknownCloses(), unknown + 1);

  static std::atomic<bool> release{false};
  release = false;
  const int threads = fault::runningThreads();
  plat::Thread thread = plat::createThread(
      0,
      [](void*) -> std::uint32_t {
        while (!release) plat::sleep(1);
        return 0;
      },
      nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(fault::runningThreads(), threads + 1);
  release = true;
  EXPECT_EQ(plat::waitForSingleObject(thread, 0xFFFFFFFFu), plat::kWaitObject0);
  EXPECT_EQ(fault::runningThreads(), threads);
  plat::closeHandle(thread);

  // A thread without a body is refused before anything starts.
  plat::setLastError(0);
  EXPECT_EQ(plat::createThread(0, nullptr, nullptr), nullptr);
  EXPECT_EQ(plat::getLastError(), static_cast<std::uint32_t>(plat::kErrorInvalidParameter));
  EXPECT_EQ(fault::runningThreads(), threads);

  const int files = fault::openFiles();
  const std::string log = file("counted.log");
  plat::File f = plat::fileOpenAppend(log.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fault::openFiles(), files + 1);
  plat::fileClose(f);
  EXPECT_EQ(fault::openFiles(), files);
}

}  // namespace
}  // namespace zw::test
