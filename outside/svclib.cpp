#include "outside/svclib.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zw::svc {
namespace {

// The values of detail::gSinkState, which traceActive() reads.
enum SinkState : int { kNotBuilt = 0, kOff = 1, kOn = 2 };
using detail::gSinkState;

// The sink of the service trace.  The mutex orders opening, closing and
// writing; `active` is the flag traceActive() reads, through gSinkState.
struct Sink {
  std::mutex mutex;
  plat::File file = nullptr;
  bool toStderr = false;
  std::atomic<bool> active{false};

  Sink() {
    gSinkState.store(kOff);
    // Not the caller's choice inside a set-user-ID program.
    const char* path = plat::environmentValue("ZELWIRE_SERVICE_TRACE");
    if (path && *path) open(path);
  }
  ~Sink() { close(); }

  bool open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    closeLocked();
    if (path == "-") {
      toStderr = true;
    } else {
      file = plat::fileOpenAppend(path.c_str());
      if (!file) return false;
    }
    active.store(true);
    gSinkState.store(kOn);
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    closeLocked();
  }
  void closeLocked() {
    active.store(false);
    gSinkState.store(kOff);
    if (file) plat::fileClose(file);
    file = nullptr;
    toStderr = false;
  }
  void write(const std::string& record) {
    std::lock_guard<std::mutex> lock(mutex);
    if (file) {
      plat::fileWrite(file, record.data(), record.size());
    } else if (toStderr) {
      std::fwrite(record.data(), 1, record.size(), stderr);
      std::fflush(stderr);
    }
  }
};

Sink& sink() {
  static Sink s;
  return s;
}

void appendHexByte(std::string& out, std::uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += kDigits[b >> 4];
  out += kDigits[b & 15];
}

std::string recordPrefix() {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%u %u ", plat::getTickCount(), plat::getCurrentProcessId());
  return buf;
}

}  // namespace

namespace detail {
constinit std::atomic<int> gSinkState{kNotBuilt};
bool buildSinkAndAsk() { return sink().active.load(std::memory_order_relaxed); }
}  // namespace detail

bool openServiceTrace(const std::string& path) { return sink().open(path); }
void closeServiceTrace() { sink().close(); }

ServiceLine& ServiceLine::text(const char* text) {
  if (active_ && text) line_ += text;
  return *this;
}

ServiceLine& ServiceLine::number(std::int64_t value) {
  if (active_) line_ += std::to_string(value);
  return *this;
}

ServiceLine& ServiceLine::byte(std::uint8_t value) {
  if (!active_) return *this;
  appendHexByte(line_, value);
  line_ += ' ';
  return *this;
}

ServiceLine& ServiceLine::identifier(const void* address) {
  if (!active_) return *this;
  char buf[2 * sizeof(void*) + 1];
  std::snprintf(buf, sizeof buf, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  line_ += buf;
  return *this;
}

void ServiceLine::endLine() {
  if (!active_) return;
  std::string record = recordPrefix();
  record += line_;
  record += '\n';
  line_.clear();
  sink().write(record);
}

ServiceLine& ServiceLine::dump(const void* data, std::size_t count) {
  const auto* bytes = active_ ? static_cast<const std::uint8_t*>(data) : nullptr;
  for (std::size_t row = 0; bytes && row < count; row += 16) {
    line_ += "\n    ";
    std::size_t n = count - row < 16 ? count - row : 16;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        appendHexByte(line_, bytes[row + i]);
        line_ += ' ';
      } else {
        line_ += "   ";
      }
    }
    line_ += ' ';
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t c = bytes[row + i];
      line_ += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
  }
  return *this;
}

void ServiceLine::endDump() { endLine(); }

Message::Message(const cfg::Identity& product, const cfg::Identity& component)
    : product_(&product), component_(&component) {
  syncView();
}

Message::Message(const Message& other)
    : view_(other.view_),
      product_(other.product_),
      component_(other.component_),
      text_(other.text_),
      fromTemplate_(other.fromTemplate_),
      flagsBuilt_(other.flagsBuilt_) {
  syncView();
}

Message& Message::operator=(const Message& other) {
  if (this != &other) {
    view_ = other.view_;
    product_ = other.product_;
    component_ = other.component_;
    text_ = other.text_;
    fromTemplate_ = other.fromTemplate_;
    flagsBuilt_ = other.flagsBuilt_;
    syncView();
  }
  return *this;
}

void Message::setText(const char* text) {
  text_ = text ? text : "";
  fromTemplate_.clear();
  flagsBuilt_ = false;
  syncView();
}

void Message::buildFlags() {
  if (!flagsBuilt_) fromTemplate_.assign(text_.size(), 1);
  flagsBuilt_ = true;
}

void Message::loadText(const nlsmri::MessageFile& file, std::uint32_t number,
                       const char* const inserts[5], AppendInsert append) {
  view_.number = number;
  setTextWithInserts(file.text(number), inserts, append);
}

void Message::setTextWithInserts(const char* text, const char* const inserts[5],
                                 AppendInsert append) {
  if (!text) text = "";
  static const char* const kNone[5] = {};
  if (!inserts) inserts = kNone;
  text_.clear();
  // Room for the text and inserts of the usual size: one allocation.
  text_.reserve(std::strlen(text) + 48);
  fromTemplate_.clear();
  flagsBuilt_ = false;
  const char* from = text;  // the text not yet copied
  for (const char* p = std::strchr(text, '%'); p; p = std::strchr(p + 1, '%')) {
    if (p[1] < '1' || p[1] > '5' || !inserts[p[1] - '1']) continue;
    text_.append(from, static_cast<std::size_t>(p - from));
    // The flags are needed only once an insert is in.
    fromTemplate_.resize(text_.size(), 1);
    flagsBuilt_ = true;
    append(text_, inserts[p[1] - '1']);
    fromTemplate_.resize(text_.size(), 0);
    from = ++p + 1;
  }
  text_.append(from);
  if (flagsBuilt_) fromTemplate_.resize(text_.size(), 1);
  syncView();
}

void Message::replaceInsert(const std::string& placeholder, const std::string& insert) {
  if (placeholder.empty()) return;
  buildFlags();
  std::size_t pos = 0;
  while ((pos = text_.find(placeholder, pos)) != std::string::npos) {
    bool fromText = true;
    for (std::size_t i = pos; i < pos + placeholder.size(); ++i) fromText = fromText && fromTemplate_[i];
    if (!fromText) {
      ++pos;
      continue;
    }
    text_.replace(pos, placeholder.size(), insert);
    fromTemplate_.replace(pos, placeholder.size(), insert.size(), 0);
    pos += insert.size();
  }
  syncView();
}

namespace {

// The lines a thread's ServiceLogHold keeps until it ends.  Reached through
// a plain pointer, so the thread-local storage needs no destructor.
struct HeldLog {
  int depth = 0;
  bool limitRead = false;
  std::uint64_t limit = 0;
  std::vector<std::string> lines;
};
thread_local HeldLog* tHeldLog = nullptr;

// Where the service log goes: "" when there is no folder of this user's own.
std::string serviceLogPath() {
  std::string path = cfg::traceDirectory();
  if (path.empty()) return path;
  path.reserve(path.size() + 12);
  path += plat::kPathSeparator;
  path += "service.log";
  return path;
}

// Appends whole lines to the service log through one opening of it.  A line
// that would take the log over `limit` first renames it to service.log.1
// (replacing the one before) and starts a new log.  Lines that fit go out
// together, in one append, so lines of other processes may come between
// groups but never inside a line.  Two processes rotating at once cost at
// most the older log, never a line of the newer.
void appendToLog(const std::vector<std::string>& lines, std::uint64_t limit) {
  const std::string path = serviceLogPath();
  if (path.empty()) return;  // no folder of this user's own
  std::int64_t size = -1;
  plat::File f = plat::fileOpenAppend(path.c_str(), &size);
  if (!f) return;
  std::string group;
  std::size_t total = 0;
  for (const std::string& line : lines) total += line.size();
  group.reserve(total);
  for (const std::string& line : lines) {
    const std::uint64_t before = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    if (before + group.size() > 0 && before + group.size() + line.size() > limit) {
      if (!group.empty()) plat::fileWrite(f, group.data(), group.size());
      group.clear();
      plat::fileClose(f);
      plat::moveFileEx(path.c_str(), (path + ".1").c_str(), plat::kMoveFileReplaceExisting);
      f = plat::fileOpenAppend(path.c_str());
      if (!f) return;
      size = 0;
    }
    group += line;
  }
  if (!group.empty()) plat::fileWrite(f, group.data(), group.size());
  plat::fileClose(f);
}

}  // namespace

ServiceLogHold::ServiceLogHold() {
  if (!tHeldLog) tHeldLog = new (std::nothrow) HeldLog;
  // Without memory for it each record goes to the log at once.
  if (!tHeldLog) return;
  ++tHeldLog->depth;
  counted_ = true;
}

ServiceLogHold::~ServiceLogHold() {
  if (!counted_ || --tHeldLog->depth > 0) return;
  HeldLog* held = tHeldLog;
  tHeldLog = nullptr;
  if (!held->lines.empty()) appendToLog(held->lines, held->limit);
  delete held;
}

namespace {

// "YYYY-MM-DD hh:mm:ss ", the year of four digits at least, of the local
// time now.  A thread formats it once per second of the calendar.
struct Stamp {
  std::int64_t second = -1;
  std::size_t length = 0;
  char text[32];
};
thread_local Stamp tStamp;

const Stamp& stampNow() {
  Stamp& s = tStamp;
  const std::int64_t second = plat::timeNow();
  if (second == s.second) return s;
  plat::SystemTime t;
  plat::getLocalTime(&t);
  // The stamp is kept for the second it shows, which is the next one when
  // the clock passed a second between the two readings.  (A local time that
  // is not a whole number of minutes off is not kept at all.)
  const std::int64_t ahead = (t.second + 60 - second % 60) % 60;
  const std::int64_t shown = ahead <= 1 ? second + ahead : -1;
  char* p = s.text;
  auto digits = [&p](unsigned value, int width) {
    char buffer[8];
    int n = 0;
    do {
      buffer[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value && n < 8);
    while (n < width) buffer[n++] = '0';
    while (n) *p++ = buffer[--n];
  };
  digits(t.year, 4);
  *p++ = '-';
  digits(t.month, 2);
  *p++ = '-';
  digits(t.day, 2);
  *p++ = ' ';
  digits(t.hour, 2);
  *p++ = ':';
  digits(t.minute, 2);
  *p++ = ':';
  digits(t.second, 2);
  *p++ = ' ';
  s.length = static_cast<std::size_t>(p - s.text);
  s.second = shown;
  return s;
}

// A text of several lines stays one record of the log.
void flattenLines(char* begin, char* end) {
  for (char c : {'\n', '\r'}) {
    char* p = begin;
    while ((p = static_cast<char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)))))
      *p++ = ' ';
  }
}

}  // namespace

void Message::record() const {
  static const char* const kClasses[] = {"information", "warning", "error"};
  // Under a hold the limit is read once, at its first record.
  std::uint64_t limit;
  if (tHeldLog && tHeldLog->limitRead) {
    limit = tHeldLog->limit;
  } else {
    limit = serviceLogLimit();
    if (tHeldLog) {
      tHeldLog->limit = limit;
      tHeldLog->limitRead = true;
    }
  }
  if (limit == 0) return;  // switched off
  const Stamp& stamp = stampNow();
  const char* className = view_.msgClass < 3 ? kClasses[view_.msgClass] : "unknown";
  std::string line;
  line.reserve(stamp.length + product_->name.size() + component_->name.size() + 32 +
               text_.size());
  line.append(stamp.text, stamp.length);
  line += product_->name;
  line += '/';
  line += component_->name;
  line += ' ';
  line += className;
  line += ' ';
  line += std::to_string(view_.number);
  line += ": ";
  const std::size_t at = line.size();
  line += text_;
  flattenLines(line.data() + at, line.data() + line.size());
  line += '\n';
  if (tHeldLog) {
    tHeldLog->lines.push_back(std::move(line));
    return;
  }
  appendToLog({line}, limit);
}

std::uint64_t serviceLogLimit() {
  const char* text = plat::environmentValue("ZELWIRE_SERVICE_LOG_LIMIT");
  if (!text || !*text) return kDefaultServiceLogLimit;
  // Decimal bytes; anything else (a sign, a unit, an overflow) is not a
  // limit, and the default holds.
  std::uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || value > (UINT64_MAX - 9) / 10) return kDefaultServiceLogLimit;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return value;
}

}  // namespace zw::svc
