// Communication error reporting: numbered messages built from the message
// files with up to five inserts, traced, recorded by the service library and
// handed with a status value to the caller's ReportStatus callback, whose
// answer can cancel the running step.
//
// Message numbers are the names of the public header (QVXCO_...).
#pragma once

#include <cstdint>

#include "outside/nlsmri.h"
#include "outside/svclib.h"
#include "zelwire/zelwire.h"

namespace zw {

// What a report does with its message.
enum class ReportAction : std::uint32_t {
  resetLastStatus = 0,  // only sets the description's lastStatus back to 0
  toCaller = 1,         // traces, records, and calls ReportStatus
  recordOnly = 2,       // traces and records
};

// The message file a message number is looked up in.
enum class MsgFile : std::uint32_t {
  comm = 0,     // "QVXCOMSG.DLL": the transport's own messages
  general = 1,  // "QVXMSG.DLL"
  link = 2,     // "QVXLINKW.DLL"
};

// The message file of a selector (an unknown one gives QVXCOMSG.DLL).
// Built on first use, which library load forces.
const nlsmri::MessageFile& messageFile(MsgFile file);
// The message with the empty text that carries bare status values.
const svc::Message& emptyMessage();
// Builds every static object of reporting, in their order.
void buildReportingObjects();

svc::Message buildMsg(std::uint32_t number, MsgFile file, std::uint32_t messageClass,
                      const char* insert1 = nullptr, const char* insert2 = nullptr,
                      const char* insert3 = nullptr, const char* insert4 = nullptr,
                      const char* insert5 = nullptr);
svc::Message buildTextMsg(const char* text, std::uint32_t messageClass,
                          const char* insert1 = nullptr, const char* insert2 = nullptr,
                          const char* insert3 = nullptr, const char* insert4 = nullptr,
                          const char* insert5 = nullptr);

std::int32_t reportMsg(ZoCoConnDesc* desc, ReportAction action, std::uint32_t statusValue,
                       const svc::Message& message);
// A message of QVXCOMSG.DLL (number 0: no text, a bare status value).
std::int32_t reportMsgId(ZoCoConnDesc* desc, ReportAction action, std::uint32_t statusValue,
                         std::uint32_t number, std::uint32_t messageClass);
std::int32_t reportStatusValue(ZoCoConnDesc* desc, std::uint32_t statusValue);
std::int32_t pollStatus(ZoCoConnDesc* desc);
bool cancelRequested(ZoCoConnDesc* desc);
// The action the description's callReportStatus flag asks for.
inline ReportAction reportAction(std::uint32_t flag) {
  return flag ? ReportAction::toCaller : ReportAction::recordOnly;
}
void reportSocketError(const char* callName, std::int32_t error, std::uint32_t statusValue,
                       ZoCoConnDesc* desc);
void reportCommErr(const char* insert1, std::uint32_t number, const char* insert2,
                   const char* insert3, std::uint32_t statusValue, ZoCoConnDesc* desc);

}  // namespace zw
