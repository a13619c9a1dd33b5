/*
 * Receives the library's status callbacks. For each one it keeps the last 64 non-empty reports for
 * `takeReports`, prints the messages the options allow, and draws a percent bar redrawn in place
 * on a terminal. Every entry point locks the same mutex around the shared `State`.
 * `setStatusOptions` must come before any report, because it supplies the output stream.
 * `finishStatus` ends the bar's line once an operation is over. `catchInterrupt` routes the first
 * Ctrl-C to a flag, which `reportStatus` and `interrupted` read back; `reportStatus` returns 1
 * once it is set.
 */
#include "tools/client/status.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "tools/client/os.h"

namespace zw::cli {
namespace {

constexpr int kBarWidth = 20;
// "[" bar "] " and "100%".
constexpr std::size_t kBarLength = kBarWidth + 7;

// Set from a signal handler (POSIX) or a console control handler's thread
// (Windows).
std::atomic<bool> gInterrupted{false};
// Only a lock-free atomic can be touched from a signal handler, so this check guards the flag's
// use there.
static_assert(std::atomic<bool>::is_always_lock_free);

// Never destroyed, so a report during the program's end finds it.
std::mutex& outputMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

struct State {
  StatusOptions options;
  bool inPlace = false;  // the bar is redrawn on one terminal line
  bool barShown = false;
  // The value last drawn is kept so the bar can be drawn again below a message printed over its
  // line.
  std::uint32_t shownValue = 0;
  std::vector<Report> reports;
};

constexpr std::size_t kReportsKept = 64;

State& state() {
  static State* s = new State;
  return *s;
}

void onInterrupt() { gInterrupted = true; }

std::string trimmed(const char* text) {
  // A null text becomes empty. Tabs and line breaks inside the text turn into spaces, other
  // control bytes and DEL become '?', and bytes from 0x80 up pass through unchanged.
  std::string t = text ? text : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  // No terminal control reaches the screen from a message's inserts.
  for (char& c : t) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n' || c == '\t')
      c = ' ';
    else if (u < 0x20 || u == 0x7F)
      c = '?';
  }
  return t;
}

void drawBar(State& s, std::uint32_t value) {
  char bar[64];
  formatBar(value, bar, sizeof bar);
  // In place, the carriage return draws the new bar over the old one on the same line. Otherwise
  // each bar gets a line of its own.
  if (s.inPlace)
    std::fprintf(s.options.out, "\r%s", bar);
  else
    std::fprintf(s.options.out, "%s\n", bar);
  s.barShown = true;
  s.shownValue = value;
}

void clearBarLine(State& s) {
  if (s.inPlace && s.barShown) os::eraseLine(s.options.out, kBarLength);
}

}  // namespace

const char* className(int messageClass) {
  switch (messageClass) {
    case ZOCO_MSG_INFO: return "information";
    case ZOCO_MSG_WARNING: return "warning";
    case ZOCO_MSG_ERROR: return "error";
    default: return "message";
  }
}

void formatBar(std::uint32_t value, char* text, std::size_t size) {
  // Values above 100 are clamped to 100. For example, 45 fills 45*20/100 = 9 cells with '#', and
  // `%3u` pads the number to " 45". A value of 250 shows a full bar at 100%.
  std::uint32_t percent = value > 100 ? 100 : value;
  char bar[kBarWidth + 1];
  int filled = static_cast<int>(percent * kBarWidth / 100);
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  std::snprintf(text, size, "[%s] %3u%%", bar, percent);
}

void setStatusOptions(const StatusOptions& options) {
  std::lock_guard<std::mutex> lock(outputMutex());
  State& s = state();
  s.options = options;
  s.inPlace = options.progressBar && os::canRedraw(options.out);
  s.barShown = false;
  s.shownValue = 0;
}

std::int32_t ZELWIRE_CALL reportStatus(ZoCoStatus* status) {
  // A null status only asks whether an interrupt has been seen, and it leaves the output
  // untouched.
  if (!status) return gInterrupted ? 1 : 0;
  std::lock_guard<std::mutex> lock(outputMutex());
  State& s = state();
  std::string text = trimmed(zelwireMessageText(status->message));
  const int messageClass = zelwireMessageClass(status->message);
  if (!text.empty()) {
    // When the list is full, the oldest report is dropped, so the newest 64 are kept for
    // `explainFailure`.
    if (s.reports.size() == kReportsKept) s.reports.erase(s.reports.begin());
    s.reports.push_back(Report{zelwireMessageNumber(status->message), text});
  }
  if (!text.empty() && !s.options.silent && !(s.options.quiet && messageClass == ZOCO_MSG_INFO)) {
    // The bar's line is blanked before a message is printed, and the bar is drawn again after it,
    // so the bar stays at the bottom.
    clearBarLine(s);
    std::fprintf(s.options.out, "%s: %s\n", className(messageClass), text.c_str());
    if (s.inPlace && s.barShown) drawBar(s, s.shownValue);
  }
  std::uint32_t value = status->statusValue;
  // A value of 0 draws nothing, and an unchanged value is not redrawn. Bars are only drawn here
  // when they are drawn in place.
  if (s.inPlace && value > 0 && (!s.barShown || value != s.shownValue))
    drawBar(s, value);
  std::fflush(s.options.out);
  return gInterrupted ? 1 : 0;
}

std::vector<Report> takeReports() {
  std::lock_guard<std::mutex> lock(outputMutex());
  std::vector<Report> out;
  // The swap empties the kept list, so the next operation's reports start fresh.
  out.swap(state().reports);
  return out;
}

void finishStatus() {
  std::lock_guard<std::mutex> lock(outputMutex());
  State& s = state();
  // The newline ends a bar that was left without one, so later output starts on a line of its own.
  if (s.inPlace && s.barShown) std::fputc('\n', s.options.out);
  s.barShown = false;
  std::fflush(s.options.out);
}

// The first Ctrl-C only sets the flag. On Windows the console handler ends the program at the
// second one.
void catchInterrupt() { os::catchInterrupt(onInterrupt); }

bool interrupted() { return gInterrupted; }

}  // namespace zw::cli
