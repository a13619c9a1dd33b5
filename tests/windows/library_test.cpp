// zelwire.dll as the communications core sees it: loaded by path, every
// export bound by ordinal.
#include <cstring>
#include <map>
#include <vector>

#include "outside/mcfile.h"
#include "transport/exports.h"
#include "tests/windows/wine_support.h"
#include "zelwire/zelwire.h"

namespace zw::wintest {
namespace {

// The messages the library reported through ReportStatus.
struct Report {
  // The statusValue the library passed with the report.
  std::uint32_t status;
  std::uint32_t number;
  std::string text;
};
// Read by collect. While it is null, reports are dropped. A test points it at a local vector only
// for the length of one call.
std::vector<Report>* gReports = nullptr;

// Returns 0 for every report. The secure tests show that a nonzero return, as cancelInHandshake
// gives, asks for a cancel.
std::int32_t ZELWIRE_CALL collect(ZoCoStatus* status) {
  if (gReports)
    gReports->push_back({status->statusValue, zelwireMessageNumber(status->message),
                         zelwireMessageText(status->message)});
  return 0;
}

// Parses a message source file with mc::parse and maps each message id to its text. If an id
// appears twice, the later text wins.
std::map<std::uint32_t, std::string> sourceTexts(const char* source) {
  std::map<std::uint32_t, std::string> texts;
  for (const mc::Message& m : mc::parse(readFile(sourceFile(source))).messages) texts[m.id] = m.text;
  return texts;
}

TEST(LibraryTest, ExportsByOrdinalOnly) {
  Library lib;
  ASSERT_NE(lib.module(), nullptr) << ::GetLastError();
  // Probes ordinals 1 to 128. Only ordinals 1 to 14, 16 and 19 may resolve. For example, 15, 17,
  // 18 and 20 must give null.
  for (unsigned ordinal = 1; ordinal <= 128; ++ordinal) {
    bool exported = (ordinal <= 14) || ordinal == 16 || ordinal == 19;
    EXPECT_EQ(lib.bind<void*>(ordinal) != nullptr, exported) << ordinal;
  }
  // The header's table binds every export by ordinal; the version is the
  // DLL's version resource, not an export.
  ZelwireExports e;
  // zelwireBindModule answers 1 once the table is bound. Its version entry stays null because the
  // version is not exported.
  ASSERT_EQ(zelwireBindModule(&e, lib.module()), 1);
  EXPECT_EQ(e.version, nullptr);
  char path[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameA(lib.module(), path, sizeof path), 0u);
  DWORD ignored = 0;
  // The first call gives the size of the version resource. A size of 0 leaves the vector empty and
  // stops the test at the next assert.
  std::vector<char> info(::GetFileVersionInfoSizeA(path, &ignored));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(::GetFileVersionInfoA(path, 0, static_cast<DWORD>(info.size()), info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block "\\" yields the fixed file information.
  ASSERT_TRUE(::VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  // Major goes in the high 16 bits and minor in the low 16 bits. For example, major 1 and minor 2
  // give 0x00010002. The patch number fills the high half of the LS word, and the low half must be
  // 0.
  EXPECT_EQ(fixed->dwFileVersionMS,
            static_cast<DWORD>(ZELWIRE_VERSION_MAJOR << 16 | ZELWIRE_VERSION_MINOR));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(ZELWIRE_VERSION_PATCH << 16));
  // Looking up any of these names, including DllMain, must find nothing, so the exports can be
  // reached by ordinal only.
  for (const char* name : {"zoCreateConversation", "zoConnect", "zoConnectionCheck", "zelwireOrdinal",
                           "DllMain"})
    EXPECT_EQ(::GetProcAddress(lib.module(), name), nullptr) << name;
}

TEST(LibraryTest, HandlesAreCheckedAgainstTheLiveConversations) {
  Library lib;
  ASSERT_NE(lib.module(), nullptr);
  auto create = lib.bind<ZoCoCreateFn>(ZOCO_ORD_CREATE);
  auto destroy = lib.bind<ZoCoDestroyFn>(ZOCO_ORD_DESTROY);
  auto connect = lib.bind<ZoCoConnectFn>(ZOCO_ORD_CONNECT);
  auto disconnect = lib.bind<ZoCoDisconnectFn>(ZOCO_ORD_DISCONNECT);
  auto send = lib.bind<ZoCoSendFn>(ZOCO_ORD_SEND);
  auto receive = lib.bind<ZoCoReceiveFn>(ZOCO_ORD_RECEIVE);
  auto peek = lib.bind<ZoCoPeekFn>(ZOCO_ORD_PEEK);
  auto flush = lib.bind<ZoCoFlushFn>(ZOCO_ORD_FLUSH);
  auto probe = lib.bind<ZoCoProbeFn>(ZOCO_ORD_PROBE);
  auto accept = lib.bind<ZoCoAcceptFn>(ZOCO_ORD_ACCEPT);
  auto encrypt = lib.bind<ZoCoEncryptPwdFn>(ZOCO_ORD_ENCRYPT_PWD);
  auto encryptNew = lib.bind<ZoCoEncryptNewPwdFn>(ZOCO_ORD_ENCRYPT_NEW_PWD);
  auto unsupported = lib.bind<ZoCoUnsupportedFn>(ZOCO_ORD_UNSUPPORTED);
  auto unsupportedArgs = lib.bind<ZoCoUnsupportedArgsFn>(ZOCO_ORD_UNSUPPORTED_ARGS);
  auto alive = lib.bind<ZoCoAliveFn>(ZOCO_ORD_ALIVE);

  ZoCoHandle h = create();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(probe(h), 1);
  EXPECT_EQ(alive(h), 1);  // nothing is tested before a connect
  EXPECT_EQ(unsupported(h), ZOCO_RC_FAILED);
  EXPECT_EQ(unsupportedArgs(h, 1, 2, 3), ZOCO_RC_FAILED);
  // Disconnecting a conversation that never connected answers 0.
  EXPECT_EQ(disconnect(h), 0);
  destroy(h);

  // The destroyed handle is never touched again.
  ZoCoConnDesc desc{};
  ZoCoPwdBlock pwd{};
  ZoCoNewPwdBlock newPwd{};
  // Every call on the destroyed handle answers ZOCO_RC_BAD_HANDLE. Probe and alive answer 0
  // instead of an error code.
  EXPECT_EQ(connect(h, &desc), ZOCO_RC_BAD_HANDLE);
  EXPECT_EQ(disconnect(h), ZOCO_RC_BAD_HANDLE);
  EXPECT_EQ(accept(h), ZOCO_RC_BAD_HANDLE);
  EXPECT_EQ(encrypt(h, &pwd), ZOCO_RC_BAD_HANDLE);
  EXPECT_EQ(encryptNew(h, &newPwd), ZOCO_RC_BAD_HANDLE);
  EXPECT_EQ(unsupported(h), ZOCO_RC_BAD_HANDLE);
  EXPECT_EQ(unsupportedArgs(h, 0, 0, 0), ZOCO_RC_BAD_HANDLE);
  EXPECT_EQ(probe(h), 0);
  EXPECT_EQ(alive(h), 0);
  // Destroying the same handle a second time must return, and the test goes on after it.
  destroy(h);
  char buffer[4];
  std::int32_t count = 0;
  // The data calls given a null handle also answer ZOCO_RC_BAD_HANDLE.
  EXPECT_EQ(send(nullptr, "x", 1), ZOCO_RC_BAD_HANDLE);
  EXPECT_EQ(receive(nullptr, buffer, 4, &count), ZOCO_RC_BAD_HANDLE);
  EXPECT_EQ(peek(nullptr, buffer, 4, &count), ZOCO_RC_BAD_HANDLE);
  EXPECT_EQ(flush(nullptr), ZOCO_RC_BAD_HANDLE);
}

// Encrypts the same password blocks through the DLL's exports and through the core linked into the
// test. The results must match byte for byte.
TEST(LibraryTest, PasswordExportsAgreeWithTheCoreInProcess) {
  Library lib;
  ASSERT_NE(lib.module(), nullptr);
  auto create = lib.bind<ZoCoCreateFn>(ZOCO_ORD_CREATE);
  auto destroy = lib.bind<ZoCoDestroyFn>(ZOCO_ORD_DESTROY);
  auto encrypt = lib.bind<ZoCoEncryptPwdFn>(ZOCO_ORD_ENCRYPT_PWD);
  auto encryptNew = lib.bind<ZoCoEncryptNewPwdFn>(ZOCO_ORD_ENCRYPT_NEW_PWD);

  ZoCoPwdBlock block{};
  std::strcpy(block.userId, "ALICE");
  std::strcpy(block.password, "SECRET");
  for (int i = 0; i < 8; ++i) {
    // The sequence number becomes 00 00 00 00 00 00 00 01. The client seed becomes 0x11, 0x22, up
    // to 0x88, and the host seed becomes 0xF0 down to 0xE9.
    block.sequenceNumber[i] = static_cast<std::uint8_t>(i == 7);
    block.clientSeed[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    block.hostSeed[i] = static_cast<std::uint8_t>(0xF0 - i);
  }
  ZoCoNewPwdBlock newBlock{};
  std::strcpy(newBlock.userId, "ALICE");
  std::strcpy(newBlock.oldPassword, "SECRET");
  std::strcpy(newBlock.newPassword, "NEWSECRET1");
  std::memcpy(newBlock.sequenceNumber, block.sequenceNumber, 8);
  std::memcpy(newBlock.clientSeed, block.clientSeed, 8);
  std::memcpy(newBlock.hostSeed, block.hostSeed, 8);

  // Both paths start from identical copies of the input, so a difference can only come from the
  // encryption.
  ZoCoPwdBlock viaDll = block, inProcess = block;
  ZoCoNewPwdBlock newViaDll = newBlock, newInProcess = newBlock;
  ZoCoHandle h = create();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(encrypt(h, &viaDll), 0);
  EXPECT_EQ(encryptNew(h, &newViaDll), 0);
  destroy(h);
  ZoCoHandle local = zoCreateConversation();
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(zoEncryptPwd(local, &inProcess), 0);
  EXPECT_EQ(zoEncryptNewPwd(local, &newInProcess), 0);
  zoDestroyConversation(local);

  EXPECT_EQ(std::memcmp(&viaDll, &inProcess, sizeof viaDll), 0);
  EXPECT_EQ(std::memcmp(&newViaDll, &newInProcess, sizeof newViaDll), 0);
  EXPECT_NE(std::memcmp(viaDll.substitute, "\0\0\0\0\0\0\0\0", 8), 0);
}

TEST(LibraryTest, ReportedMessagesCarryTheTextsOfTheMessageFiles) {
  Library lib;
  ASSERT_NE(lib.module(), nullptr);
  auto check = lib.bind<ZoCoConnectionCheckFn>(ZOCO_ORD_CONNECTION_CHECK);
  std::map<std::uint32_t, std::string> texts = sourceTexts("messages/qvxcomsg.mc");

  // Nothing listens at this address: every host server fails to answer.
  char system[] = "127.0.0.5";
  ZoCoConnDesc desc{};
  desc.systemName = system;
  desc.scopeName = "";
  desc.callReportStatus = 1;
  desc.networkType = ZOCO_NET_TCPIP;
  desc.ReportStatus = collect;
  std::vector<Report> reports;
  // The collector is only active around the one check call.
  gReports = &reports;
  std::int32_t rc = check(&desc);
  gReports = nullptr;
  EXPECT_EQ(rc, ZOCO_RC_FAILED);

  std::string begins = texts[1060];
  // Puts the system name in place of the first %1, the form the library's 1060 report must take.
  begins.replace(begins.find("%1"), 2, system);
  bool sawBegin = false, sawEnd = false;
  for (const Report& r : reports) {
    // Uses assignment, so the last 1060 report decides sawBegin.
    if (r.number == 1060) sawBegin = r.text == begins && r.status == 1;
    if (r.number == 1016) sawEnd = r.text == texts[1016];
    // Every report that carries a message number must also carry some text.
    if (r.number != 0) {
      EXPECT_NE(r.text, "") << r.number;
    }
  }
  EXPECT_TRUE(sawBegin) << begins;
  EXPECT_TRUE(sawEnd) << texts[1016];
}

TEST(LibraryTest, UnloadingWithALiveConversationAndLoadingAgainWork) {
  {
    Library lib;
    ASSERT_NE(lib.module(), nullptr);
    // The handle is never destroyed before the library unloads at the end of this block.
    ZoCoHandle h = lib.bind<ZoCoCreateFn>(ZOCO_ORD_CREATE)();
    ASSERT_NE(h, nullptr);
    // Left registered: unloading drops the registry's own entries only.
  }
  Library again;
  ASSERT_NE(again.module(), nullptr);
  ZoCoHandle h = again.bind<ZoCoCreateFn>(ZOCO_ORD_CREATE)();
  ASSERT_NE(h, nullptr);
  // After reloading, a new conversation is created and probed as live.
  EXPECT_EQ(again.bind<ZoCoProbeFn>(ZOCO_ORD_PROBE)(h), 1);
  again.bind<ZoCoDestroyFn>(ZOCO_ORD_DESTROY)(h);
}

TEST(LibraryTest, TheLoadHookFailsWhenSocketsCannotStart) {
  // The hook's own logic, in process: DllMain refuses the load on false.
  plat::fault::reset();
  plat::fault::failCall(plat::fault::Call::WSAStartup, 10091);
  EXPECT_FALSE(libraryAttach());
  EXPECT_FALSE(libraryStarted());
  plat::fault::reset();
  EXPECT_TRUE(libraryAttach());
  EXPECT_TRUE(libraryStarted());
  libraryDetach();
  EXPECT_FALSE(libraryStarted());
}

}  // namespace
}  // namespace zw::wintest
