/*
 * Builds numbered or literal messages with escaped inserts and delivers them. reportMsg traces and
 * records any message with text, and for toCaller it stores a nonzero status value in the
 * description's lastStatus and returns the ReportStatus callback's answer. The identity copies,
 * the empty message and the message files are function-local statics that buildReportingObjects
 * touches in turn. The wrappers fix the file, the action or the message: pollStatus sends the
 * empty message with status 0, and cancelRequested reads an answer of 1 as cancel.
 */
#include "diag/report.h"

#include <cstdio>

#include "diag/escape.h"
#include "diag/trace.h"
#include "outside/cfglib.h"

namespace zw {
namespace {

const cfg::Identity& productCopy() {
  static const cfg::Identity copy = cfg::productIdentity();
  return copy;
}
const cfg::Identity& componentCopy() {
  static const cfg::Identity copy = cfg::componentIdentity();
  return copy;
}

}  // namespace

const nlsmri::MessageFile& messageFile(MsgFile file) {
  static const nlsmri::MessageFile files[3] = {nlsmri::MessageFile("QVXCOMSG.DLL"),
                                               nlsmri::MessageFile("QVXMSG.DLL"),
                                               nlsmri::MessageFile("QVXLINKW.DLL")};
  auto index = static_cast<std::uint32_t>(file);
  return files[index < 3 ? index : 0];
}

const svc::Message& emptyMessage() {
  static const svc::Message empty = [] {
    svc::Message m(cfg::productIdentity(), cfg::componentIdentity());
    m.setText("");
    return m;
  }();
  return empty;
}

void buildReportingObjects() {
  productCopy();
  componentCopy();
  emptyMessage();
  // Any selector builds the whole static array; comm is simply one that is in range.
  messageFile(MsgFile::comm);
}

svc::Message buildMsg(std::uint32_t number, MsgFile file, std::uint32_t messageClass,
                      const char* insert1, const char* insert2, const char* insert3,
                      const char* insert4, const char* insert5) {
  svc::Message msg(productCopy(), componentCopy());
  msg.setClass(messageClass);
  // An out-of-range selector is traced as a bug, and the message is then built from the comm file
  // instead.
  if (static_cast<std::uint32_t>(file) > 2) {
    svc::ServiceLine line;
    line.text("ZOCO - BUG?: buildMsg called with invalid msgFrom parm of ")
        .number(static_cast<std::uint32_t>(file))
        .endLine();
    file = MsgFile::comm;
  }
  // Inserts are names and texts of callers and peers: they go in escaped,
  // so a message stays one line wherever it is traced or logged.
  const char* const inserts[5] = {insert1, insert2, insert3, insert4, insert5};
  // loadText is given appendEscaped as the way each insert is written into the text.
  msg.loadText(messageFile(file), number, inserts, appendEscaped);
  return msg;
}

svc::Message buildTextMsg(const char* text, std::uint32_t messageClass, const char* insert1,
                          const char* insert2, const char* insert3, const char* insert4,
                          const char* insert5) {
  svc::Message msg(productCopy(), componentCopy());
  msg.setClass(messageClass);
  const char* const inserts[5] = {insert1, insert2, insert3, insert4, insert5};
  msg.setTextWithInserts(text, inserts, appendEscaped);
  return msg;
}

std::int32_t reportMsg(ZoCoConnDesc* desc, ReportAction action, std::uint32_t statusValue,
                       const svc::Message& message) {
  // A null description reports nothing and answers 0, which cancelRequested reads as no cancel.
  if (!desc) return 0;
  if (action == ReportAction::resetLastStatus) {
    desc->lastStatus = 0;
    return 0;
  }
  // Only a message with text is traced and recorded; the empty message of a poll goes straight on
  // to the callback.
  if (!message.text().empty()) {
    libTrace(desc).text(" - ").text(message.text().c_str()).endLine();
    message.record();
  }
  if (action != ReportAction::toCaller) return 0;
  ZoCoStatus status{};
  // A status value of 0 keeps the previous lastStatus, so a poll repeats the last value: report 5,
  // then poll, and the callback sees 5 both times.
  if (statusValue != 0) desc->lastStatus = statusValue;
  status.statusValue = desc->lastStatus;
  status.message = message.address();
  if (!desc->ReportStatus) {
    libTrace(desc).text(" - ReportStatus being called; it is NULL; cannot cancel.").endLine();
    return 0;
  }
  return desc->ReportStatus(&status);
}

std::int32_t reportMsgId(ZoCoConnDesc* desc, ReportAction action, std::uint32_t statusValue,
                         std::uint32_t number, std::uint32_t messageClass) {
  // A bare status value that goes to no callback has nothing to carry.
  if (number == 0 && action == ReportAction::recordOnly) return 0;
  svc::Message msg = buildMsg(number, MsgFile::comm, messageClass);
  // Number 0 still loads through buildMsg; clearing its text afterwards keeps reportMsg from
  // tracing or recording it.
  if (number == 0) msg.setText("");
  return reportMsg(desc, action, statusValue, msg);
}

std::int32_t reportStatusValue(ZoCoConnDesc* desc, std::uint32_t statusValue) {
  return reportMsg(desc, ReportAction::toCaller, statusValue, emptyMessage());
}

std::int32_t pollStatus(ZoCoConnDesc* desc) { return reportStatusValue(desc, 0); }

bool cancelRequested(ZoCoConnDesc* desc) { return pollStatus(desc) == 1; }

void reportSocketError(const char* callName, std::int32_t error, std::uint32_t statusValue,
                       ZoCoConnDesc* desc) {
  // Twelve bytes hold the longest int32 in decimal, -2147483648, plus its terminator.
  char number[12];
  std::snprintf(number, sizeof number, "%d", error);
  reportCommErr(callName, QVXCO_SOCKET_CALL_FAILED, number, nullptr, statusValue, desc);
}

void reportCommErr(const char* insert1, std::uint32_t number, const char* insert2,
                   const char* insert3, std::uint32_t statusValue, ZoCoConnDesc* desc) {
  svc::ServiceLine line;
  line.text("ZOCO - reportCommErr").endLine();
  svc::Message msg = buildMsg(number, MsgFile::comm, ZOCO_MSG_ERROR, insert1, insert2, insert3);
  // A null description gives flag 0, so recordOnly, and reportMsg then returns at once.
  reportMsg(desc, reportAction(desc ? desc->callReportStatus : 0), statusValue, msg);
}

}  // namespace zw
