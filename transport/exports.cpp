/*
 * Exposes the conversation object through plain C entry points, reachable directly or through an
 * ordinal lookup, and holds the library's start and stop. Every export that takes a handle first
 * checks it against the live registry and casts it only when found, so an unknown or destroyed
 * handle gives ZOCO_RC_BAD_HANDLE, or 0 for probe and alive, instead of reaching the object.
 * Attach builds the static objects and then starts Windows Sockets; detach empties the registry,
 * waits for leftover platform threads and then stops sockets.
 */
#include "transport/exports.h"

#include <atomic>
#include <new>

#include "check/check.h"
#include "conversation/zoco_sock.h"
#include "diag/report.h"
#include "outside/svclib.h"
#include "platform/platform.h"
#include "transport/live_conversations.h"

namespace zw {
namespace {

// Set only after WSAStartup succeeds; the exchange in libraryDetach means WSACleanup runs at most
// once per successful start, and not at all when attach failed.
std::atomic<bool> gStarted{false};

// A null handle or one absent from the registry gives null, so no cast of an unknown pointer is
// ever used.
ZoCoSock* registered(ZoCoHandle handle) {
  return live::contains(handle) ? static_cast<ZoCoSock*>(handle) : nullptr;
}

}  // namespace

bool libraryAttach() {
  // The static objects first, in their order: the registry, the service
  // trace, the identity copies, the empty message and the message files.
  live::count();
  svc::traceActive();
  buildReportingObjects();
  plat::WsaData data;
  // On failure attach answers false with gStarted still false, while the static objects built
  // above stay in place.
  if (plat::WSAStartup(0x0101, &data) != 0) return false;
  gStarted.store(true);
  return true;
}

void libraryDetach() {
  // Conversations still registered are left to the process's end; only the
  // registry's own entries go.
  live::dropAll();
  // The library's own calls leave no thread running; should a thread of the
  // platform layer still run, it is waited for (bounded) before the code
  // goes away.
  plat::joinAbandonedThreads(10000);
  if (gStarted.exchange(false)) plat::WSACleanup();
}

bool libraryStarted() { return gStarted.load(); }

}  // namespace zw

using zw::ZoCoSock;
using zw::registered;

extern "C" {

ZoCoHandle ZELWIRE_CALL zoCreateConversation(void) {
  // The non-throwing new lets an out-of-memory failure come back to the C caller as a null handle
  // instead of an exception.
  auto* conversation = new (std::nothrow) ZoCoSock;
  if (!conversation) return nullptr;
  // When the registry cannot take the handle, the object is deleted at once, since no later call
  // could find it.
  if (!zw::live::add(conversation)) {
    delete conversation;
    return nullptr;
  }
  return conversation;
}

void ZELWIRE_CALL zoDestroyConversation(ZoCoHandle handle) {
  ZoCoSock* c = registered(handle);
  if (!c) return;
  // The order matters: remove bumps the registry's generation, so every thread's remembered lookup
  // of this handle stops matching before the memory is freed by delete.
  c->disconnect();
  zw::live::remove(c);
  delete c;
}

int32_t ZELWIRE_CALL zoConnect(ZoCoHandle handle, ZoCoConnDesc* desc) {
  ZoCoSock* c = registered(handle);
  return c ? c->connect(desc) : ZOCO_RC_BAD_HANDLE;
}

int32_t ZELWIRE_CALL zoDisconnect(ZoCoHandle handle) {
  ZoCoSock* c = registered(handle);
  return c ? c->disconnect() : ZOCO_RC_BAD_HANDLE;
}

int32_t ZELWIRE_CALL zoSend(ZoCoHandle handle, const void* data, int32_t length) {
  ZoCoSock* c = registered(handle);
  return c ? c->send(data, length) : ZOCO_RC_BAD_HANDLE;
}

int32_t ZELWIRE_CALL zoReceive(ZoCoHandle handle, void* buffer, int32_t length, int32_t* count) {
  ZoCoSock* c = registered(handle);
  return c ? c->receive(buffer, length, count) : ZOCO_RC_BAD_HANDLE;
}

int32_t ZELWIRE_CALL zoPeek(ZoCoHandle handle, void* buffer, int32_t length, int32_t* count) {
  ZoCoSock* c = registered(handle);
  return c ? c->peek(buffer, length, count) : ZOCO_RC_BAD_HANDLE;
}

int32_t ZELWIRE_CALL zoFlush(ZoCoHandle handle) {
  ZoCoSock* c = registered(handle);
  return c ? c->flush() : ZOCO_RC_BAD_HANDLE;
}

int32_t ZELWIRE_CALL zoProbe(ZoCoHandle handle) {
  ZoCoSock* c = registered(handle);
  // An unknown handle answers 0 here rather than ZOCO_RC_BAD_HANDLE, as zoConversationAlive does
  // too.
  return c ? c->probe() : 0;
}

int32_t ZELWIRE_CALL zoAccept(ZoCoHandle handle) {
  ZoCoSock* c = registered(handle);
  return c ? c->accept() : ZOCO_RC_BAD_HANDLE;
}

int32_t ZELWIRE_CALL zoEncryptPwd(ZoCoHandle handle, ZoCoPwdBlock* block) {
  ZoCoSock* c = registered(handle);
  if (!c) return ZOCO_RC_BAD_HANDLE;
  // The handle is checked first: a bad handle with a null block answers ZOCO_RC_BAD_HANDLE, a good
  // handle with a null block ZOCO_RC_FAILED.
  return block ? c->encryptPwd(block) : ZOCO_RC_FAILED;
}

int32_t ZELWIRE_CALL zoEncryptNewPwd(ZoCoHandle handle, ZoCoNewPwdBlock* block) {
  ZoCoSock* c = registered(handle);
  if (!c) return ZOCO_RC_BAD_HANDLE;
  return block ? c->encryptNewPwd(block) : ZOCO_RC_FAILED;
}

int32_t ZELWIRE_CALL zoUnsupportedOp(ZoCoHandle handle) {
  ZoCoSock* c = registered(handle);
  return c ? c->unsupportedOp() : ZOCO_RC_BAD_HANDLE;
}

int32_t ZELWIRE_CALL zoUnsupportedOpArgs(ZoCoHandle handle, uint32_t a, uint32_t b, uint32_t c3) {
  ZoCoSock* c = registered(handle);
  return c ? c->unsupportedOpArgs(a, b, c3) : ZOCO_RC_BAD_HANDLE;
}

// Takes no handle, so there is no registry lookup; the descriptor goes straight to
// connectionCheck.
int32_t ZELWIRE_CALL zoConnectionCheck(ZoCoConnDesc* desc) { return zw::connectionCheck(desc); }

int32_t ZELWIRE_CALL zoConversationAlive(ZoCoHandle handle) {
  ZoCoSock* c = registered(handle);
  return c ? c->conversationAlive() : 0;
}

uint32_t ZELWIRE_CALL zoLibraryVersion(void) { return ZELWIRE_VERSION_NUMBER; }

// Returns the export's address as an untyped pointer; any ordinal not listed gives null.
void* zoOrdinal(unsigned ordinal) {
  switch (ordinal) {
    case ZOCO_ORD_CREATE: return reinterpret_cast<void*>(&zoCreateConversation);
    case ZOCO_ORD_DESTROY: return reinterpret_cast<void*>(&zoDestroyConversation);
    case ZOCO_ORD_CONNECT: return reinterpret_cast<void*>(&zoConnect);
    case ZOCO_ORD_DISCONNECT: return reinterpret_cast<void*>(&zoDisconnect);
    case ZOCO_ORD_SEND: return reinterpret_cast<void*>(&zoSend);
    case ZOCO_ORD_RECEIVE: return reinterpret_cast<void*>(&zoReceive);
    case ZOCO_ORD_PEEK: return reinterpret_cast<void*>(&zoPeek);
    case ZOCO_ORD_FLUSH: return reinterpret_cast<void*>(&zoFlush);
    case ZOCO_ORD_PROBE: return reinterpret_cast<void*>(&zoProbe);
    case ZOCO_ORD_ACCEPT: return reinterpret_cast<void*>(&zoAccept);
    case ZOCO_ORD_ENCRYPT_PWD: return reinterpret_cast<void*>(&zoEncryptPwd);
    case ZOCO_ORD_ENCRYPT_NEW_PWD: return reinterpret_cast<void*>(&zoEncryptNewPwd);
    case ZOCO_ORD_UNSUPPORTED: return reinterpret_cast<void*>(&zoUnsupportedOp);
    case ZOCO_ORD_UNSUPPORTED_ARGS: return reinterpret_cast<void*>(&zoUnsupportedOpArgs);
    case ZOCO_ORD_CONNECTION_CHECK: return reinterpret_cast<void*>(&zoConnectionCheck);
    case ZOCO_ORD_ALIVE: return reinterpret_cast<void*>(&zoConversationAlive);
    case ZELWIRE_ORD_VERSION: return reinterpret_cast<void*>(&zoLibraryVersion);
    default: return nullptr;
  }
}

}  // extern "C"
