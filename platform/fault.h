// Fault injection and observation over the platform seam.
//
// Every platform call of calls.h first asks injected() whether a test wants
// it to fail; if so the call fails at once with the armed error (as a WSA
// code for the sockets calls, a Windows error code for the others) and
// touches nothing.  Tests can also count calls, watch them through an
// observer, and read how many sockets, threads and files are open.  The
// hooks are run by the seam's front (front.cpp) alone, the same way on every
// backend.
//
// Nothing here costs more than a few relaxed atomic loads while nothing is
// armed.
#pragma once

#include <cstdint>

#include "platform/calls.h"

namespace zw::plat::fault {

// One kind per row of calls.h, in its order.
enum class Call : int {
#define ZW_PLATFORM_CALL(name, refusal, counts) name,
  ZW_PLATFORM_CALLS(ZW_PLATFORM_CALL)
#undef ZW_PLATFORM_CALL
  kCount
};

const char* callName(Call call);

// The nth (1-based) coming call of this kind fails with error; nth 0 makes
// every coming call of this kind fail until reset().
void failCall(Call call, int error, unsigned nth = 1);
// The nth coming platform call of any kind fails with error.
void failNthCall(std::uint64_t nth, int error);
// Disarms everything and zeroes the counters.
void reset();

std::uint64_t callCount();           // all calls since reset()
std::uint64_t callCount(Call call);  // calls of one kind since reset()

// An observer sees every call that was not refused by the fault hook, after
// it completed, whether it succeeded or not: its main argument and its
// answer.  The argument is the length for send and recv (and tlsSend and
// tlsRecv), the number of
// sockets given for select, the version asked for by WSAStartup, the message
// number for loadMessageText, the socket for the other calls on one (and
// the socket made for socket), 0 for the rest.  The answer is the call's own,
// 1 or 0 for a call that answers a truth or a handle.  It may be called from
// any thread.
using Observer = void (*)(Call call, std::intptr_t arg, std::intptr_t result, void* context);
void setObserver(Observer observer, void* context);

// A tracer sees every call as it enters the hook, before it does anything:
// its kind and whether a fault is injected into it.  It runs on the calling
// thread, so with several threads the order is the order of entry.
using Tracer = void (*)(Call call, bool failed, void* context);
void setTracer(Tracer tracer, void* context);

// For the front (front.cpp): counts the call and answers whether it is to
// fail; reports a completed call to the observer.
bool injected(Call call, int* error);
void observe(Call call, std::intptr_t arg, std::intptr_t result);

// Resources held open right now, counted by the front.
int openSockets();
int runningThreads();
int openFiles();
int openTlsSessions();  // made by tlsHandshake and not yet ended by tlsClose
void countSocket(int delta);
void countThread(int delta);
void countFile(int delta);
void countTlsSession(int delta);

// Threads started and not joined yet.  A thread that has ended keeps its
// stack until it is joined, so they must not pile up in a long process.
// The backend keeps this count (raw::unjoinedThreads).
int unjoinedThreads();

// Closes asked of a socket that is not open: a socket closed twice, or one
// never made.  The front counts them (a close answering WSAENOTSOCK); a
// sound caller makes none.
int unknownCloses();
void countUnknownClose();

}  // namespace zw::plat::fault
