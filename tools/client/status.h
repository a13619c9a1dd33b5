// The ReportStatus callback of the client: reported messages as lines with
// their class, status values as a progress bar, and Ctrl-C as a cancel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/client/reasons.h"

#include "zelwire/zelwire.h"

namespace zw::cli {

struct StatusOptions {
  std::FILE* out = stderr;
  // Draw the status values (1 to 100) as a bar, redrawn in place.  Only on a
  // terminal that can redraw a line: anywhere else the messages come as
  // plain lines, one each, and no bar.
  bool progressBar = false;
  bool quiet = false;  // information messages are not shown
  // No message is shown, only kept for takeReports(): a read until the
  // host's end, where that end is expected and a failure is told as one
  // reason.
  bool silent = false;
};

// Sets where reports go; call before handing reportStatus to the library.
void setStatusOptions(const StatusOptions& options);

// The callback.  The output is serialised, should reports ever come from
// several threads.  Answers 1 (cancel) once Ctrl-C was pressed.
std::int32_t ZELWIRE_CALL reportStatus(ZoCoStatus* status);

// The reports with a text since the last call (at most the last 64), for
// explainFailure(); the list starts empty again.
std::vector<Report> takeReports();

// Ends the bar's line, if one is drawn in place.
void finishStatus();

// The progress bar for a status value: "[#####...............]  25%".
void formatBar(std::uint32_t value, char* text, std::size_t size);

// Ctrl-C asks the library to cancel at its next report or cancel query; a
// second Ctrl-C ends the program at once.
void catchInterrupt();
bool interrupted();

const char* className(int messageClass);

}  // namespace zw::cli
