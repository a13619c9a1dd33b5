// Steps of host addressing that are not part of the interface other folders
// use, declared here for the step functions that call each other and for the
// tests.
#pragma once

#include <cstdint>

#include "addressing/addressing.h"
#include "addressing/deadline.h"
#include "addressing/sap_response.h"

namespace zw {

// A caller's text, or "" for null, so a missing name never reaches a
// message insert or a comparison as a null pointer.
inline const char* textOrEmpty(const char* text) { return text ? text : ""; }
inline bool hasText(const char* text) { return text && *text; }

// The cancel query of the lookups: ReportStatus is asked only when the
// description wants cancellable work.
bool cancelQuery(ZoCoConnDesc* desc);

// The IPX service query on the local network.
plat::Socket openQuerySocket(ZoCoConnDesc* desc);
std::int32_t connectQuerySocket(plat::Socket s, ZoCoConnDesc* desc);
std::int32_t sendGenlSvcQry(plat::Socket s, ZoCoConnDesc* desc);
// Length of the datagram received into buffer (450 bytes), 0 when none came
// within the receive phase, or -1.
std::int32_t rcvGenlSvcQry(plat::Socket s, ZoCoConnDesc* desc, std::uint8_t* buffer);

inline constexpr int kSapPollsPerPhase = 10000;
// A receive phase also lasts at least this long: on a current machine 10000
// polls pass in a few milliseconds, before a host can answer at all.
inline constexpr std::uint32_t kSapMinPhaseMs = 500;
// The whole query ends this long after it was sent, whatever still arrives:
// a responder that keeps sending entries that never match would otherwise
// hold the lookup for ever.  The answers of a network come within a second
// or so; five seconds leave room for many hundreds of datagrams.
inline constexpr std::uint32_t kSapQueryDeadlineMs = 5000;

// The connect proper, each platform connect blocking until it ends, or,
// with a bounded deadline, until the deadline has passed (WSAETIMEDOUT).
// *s is replaced when a replacement socket connects.  *timedOut (when
// given) tells whether it failed because no connect completed in time.
std::int32_t connectWorker(plat::Socket* s, const void* address, int addressLength,
                           ZoCoConnDesc* desc, const Deadline& deadline = Deadline(),
                           bool* timedOut = nullptr);
// The same connect with non-blocking sockets, waited for in 100 ms slices
// between which ReportStatus may cancel, and ended by the deadline; *s
// receives the socket that connected.  Nothing of it runs on once it has
// answered.
std::int32_t connectCancellable(plat::Socket* s, const void* address, int addressLength,
                                ZoCoConnDesc* desc, const Deadline& deadline = Deadline(),
                                bool* timedOut = nullptr);

// Local port choice of bindRandom.
inline constexpr std::uint16_t kFirstLocalPort = 1025;
inline constexpr std::uint16_t kLastLocalPort = 4999;
std::uint32_t localPortSeed(const plat::SystemTime& time, std::uint32_t processId);
std::uint16_t localPortFromSeed(std::uint32_t seed);
std::uint16_t followingLocalPort(std::uint16_t port);
// True when the executable path names one of the programs that bind a local
// port of their own.
bool bindsLocalPort(const char* executablePath);

// Process-wide state of bindRandom, for tests: the port most recently chosen
// (0: none yet), and a reset that also forgets the binding decision.
std::uint16_t nextLocalPort();
void setNextLocalPort(std::uint16_t port);
void resetLocalPortState();

}  // namespace zw
