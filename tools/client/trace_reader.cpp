/*
 * Turns trace text into conversations and renders them. parseTrace feeds each line to Parser,
 * which parses "<tick>> [<id>] <text>" lines, files them under the conversation for that ID and
 * attaches the hex rows after a dump header to that entry; any other nonempty line is kept as a
 * stray line. Parser carries state from line to line: the dump being filled, pending send lengths
 * per ID and the IDs whose disconnect was seen. renderTrace picks the conversations, and Renderer
 * writes each one, following the sign-on step from entry and exit lines so that reply pieces are
 * decoded together.
 */
#include "tools/client/trace_reader.h"

#include <cstdio>
#include <map>

#include "tools/client/datastreams.h"
#include "tools/client/hex.h"

namespace zw::cli {
namespace {

// A line's text must equal a label exactly to be taken as a dump header.
constexpr std::string_view kSendLabels[] = {"Send Data, IP:", "Send Data, IPX:"};
constexpr std::string_view kReceiveLabel = "Received Data:";
constexpr std::string_view kLocalNameLabels[] = {"ipGetLocalName:", "ipxGetLocalName:"};
// "Send Data, IP, length: 300" records 300 for its ID; the next send dump header of that ID takes
// it as sentLength.
constexpr std::string_view kSendLengthPrefixes[] = {"Send Data, IP, length: ",
                                                    "Send Data, IPX, length: "};
// 32 digits make a full row of 16 bytes; a shorter row ends the dump.
constexpr std::size_t kDumpDigitsPerLine = 32;
// The stray-line listing shows at most 20 lines, each cut at 120 characters.
constexpr std::size_t kStrayShown = 20;
constexpr std::size_t kStrayWidth = 120;

bool isSendLabel(std::string_view text) { return text == kSendLabels[0] || text == kSendLabels[1]; }
bool isLocalNameLabel(std::string_view text) {
  return text == kLocalNameLabels[0] || text == kLocalNameLabels[1];
}
bool isDumpLabel(std::string_view text) {
  return isSendLabel(text) || text == kReceiveLabel || isLocalNameLabel(text);
}

// "<tick>> [<id>] <text>"; the text may be empty.
bool parseLine(std::string_view line, std::uint32_t* tick, std::string* id, std::string* text) {
  std::size_t i = 0;
  std::uint64_t value = 0;
  // A tick above 2^32-1 fails at once, so the accumulator cannot overflow.
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
    if (value > 0xFFFFFFFFull) return false;
    ++i;
  }
  if (i == 0 || line.substr(i, 3) != "> [") return false;
  i += 3;
  std::size_t idStart = i;
  // Example: "1234> [5600988cffa0] WINSOCK connect: Entry" gives tick 1234, ID "5600988cffa0" and
  // that text. Only lowercase hexadecimal, 1 to 16 digits, is taken as an ID.
  while (i < line.size() &&
         ((line[i] >= '0' && line[i] <= '9') || (line[i] >= 'a' && line[i] <= 'f')))
    ++i;
  if (i == idStart || i - idStart > 16 || line.substr(i, 2) != "] ") return false;
  *tick = static_cast<std::uint32_t>(value);
  *id = std::string(line.substr(idStart, i - idStart));
  *text = std::string(line.substr(i + 2));
  return true;
}

// A row of a dump: uppercase digit pairs, at most 16 bytes.
bool isDumpRow(std::string_view line) {
  // Lowercase digits or an odd count make the line no row; it then ends the dump and is parsed as
  // an ordinary line.
  if (line.empty() || line.size() % 2 != 0 || line.size() > kDumpDigitsPerLine) return false;
  for (char c : line)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The number after a length prefix, or -1 when no prefix matches or the rest is not 1 to 10
// digits; ten digits stay far inside int64. Leading blanks are skipped, trailing ones are not.
std::int64_t sendLength(std::string_view text) {
  for (std::string_view prefix : kSendLengthPrefixes) {
    if (text.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = text.substr(prefix.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 10) return -1;
    std::int64_t v = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  }
  return -1;
}

// Bytes outside 0x20..0x7E become "\xNN": byte 0x1B becomes the four characters \x1B, which fit in
// the 8-byte buffer with the NUL.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", u);
      out += escape;
    }
  }
  return out;
}

struct Parser {
  TraceFile file;
  // For each ID, the index of its latest conversation in file.conversations.
  std::map<std::string, std::size_t> current;  // id -> conversation index
  std::map<std::string, bool> disconnected;    // id -> its destroy was seen
  std::map<std::string, std::int64_t> pendingSendLength;
  // Reset to null before any entry or conversation is added, so it never points into a vector that
  // has grown since it was taken.
  TraceEntry* dump = nullptr;  // the dump being read
  bool dumpRowsEnded = false;  // its short last row was read

  // A new conversation begins when the ID is unseen, or when a connect or accept entry follows
  // that ID's "disconnect: Exit". Any other line after the disconnect still joins the old
  // conversation.
  TraceConversation& conversationFor(const std::string& id, const std::string& text) {
    auto it = current.find(id);
    bool starts = text == "WINSOCK connect: Entry" || text == "WINSOCK accept: Entry";
    if (it == current.end() || (starts && disconnected[id])) {
      file.conversations.push_back({id, {}});
      current[id] = file.conversations.size() - 1;
      disconnected[id] = false;
      return file.conversations.back();
    }
    return file.conversations[it->second];
  }

  void line(std::size_t number, std::string_view raw) {
    // Rows are taken while the dump has not had its short row; a dump of exactly 16, 32 or more
    // full rows ends only at the next line that is not a row.
    if (dump && !dumpRowsEnded && isDumpRow(raw)) {
      for (std::size_t i = 0; i < raw.size(); i += 2)
        dump->bytes.push_back(
            static_cast<std::uint8_t>(hexDigitValue(raw[i]) << 4 | hexDigitValue(raw[i + 1])));
      // A short row is the dump's last.
      if (raw.size() < kDumpDigitsPerLine) dumpRowsEnded = true;
      return;
    }
    // Any line that is not a row closes the current dump.
    dump = nullptr;
    // Empty lines are dropped without being counted as stray.
    if (raw.empty()) return;  // after a text ending in a newline, or an empty dump
    std::uint32_t tick = 0;
    std::string id, text;
    if (!parseLine(raw, &tick, &id, &text)) {
      file.stray.push_back({number, std::string(raw)});
      return;
    }
    TraceConversation& conversation = conversationFor(id, text);
    TraceEntry entry;
    entry.lineNumber = number;
    entry.tick = tick;
    entry.text = text;
    entry.isDump = isDumpLabel(text);
    // The pending length is used once and then removed, so it belongs to the first send dump after
    // its length line.
    if (isSendLabel(text)) {
      auto pending = pendingSendLength.find(id);
      if (pending != pendingSendLength.end()) {
        entry.sentLength = pending->second;
        pendingSendLength.erase(pending);
      }
    }
    // Lengths are kept per ID, so interleaved conversations do not take each other's lengths.
    std::int64_t length = sendLength(text);
    if (length >= 0) pendingSendLength[id] = length;
    if (text == "WINSOCK disconnect: Exit") disconnected[id] = true;
    conversation.entries.push_back(std::move(entry));
    // The pointer is taken after push_back, so it refers to the element's final place.
    if (conversation.entries.back().isDump) {
      dump = &conversation.entries.back();
      dumpRowsEnded = false;
    }
  }
};

std::string bytesWord(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Writes into the caller's string; the step, the pending reply bytes and the piece count are reset
// for each conversation.
class Renderer {
 public:
  explicit Renderer(std::string* out) : out_(*out) {}

  // Conversations are numbered in the order they began; the ID (the
  // object's address) may come back for a later one.
  void conversation(const TraceConversation& c, std::size_t number, bool again) {
    // Each conversation gets its first entry in the same call that creates it, so entries is never
    // empty here.
    const TraceEntry& first = c.entries.front();
    const TraceEntry& last = c.entries.back();
    // substr(1) drops the "+" of relativeTime for the duration.
    out_ += "conversation " + std::to_string(number) + " [" + c.id + "]" +
            (again ? ", again" : "") + " (lines " +
            std::to_string(first.lineNumber) + " to " + std::to_string(last.lineNumber) + ", " +
            relativeTime(first.tick, last.tick).substr(1) + " s)\n";
    step_ = SignonStep::none;
    pending_.clear();
    pieces_ = 0;
    for (const TraceEntry& e : c.entries) entry(first.tick, e);
    out_ += "\n";
  }

 private:
  void put(const std::string& time, const std::string& text) {
    char column[16];
    // Times are right-aligned in 10 columns; detail lines sit 14 columns in, deeper than the entry
    // texts.
    std::snprintf(column, sizeof column, "%10s", time.c_str());
    out_ += column;
    out_ += "  " + text + "\n";
  }
  void detail(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) out_ += std::string(14, ' ') + l + "\n";
  }

  void entry(std::uint32_t firstTick, const TraceEntry& e) {
    std::string time = relativeTime(firstTick, e.tick);
    std::string text = printable(e.text);
    // Only lines that are not dumps can change the sign-on step.
    if (!e.isDump) {
      put(time, text);
      stepChange(e.text);
      return;
    }
    std::size_t n = e.bytes.size();
    if (isSendLabel(e.text)) {
      std::string head = text + " " + bytesWord(n) + " sent";
      // With a length line of 300 and a dump of 256 bytes the head reads "300 bytes sent, the dump
      // shows the first 256"; without a length line sentLength is -1 and never larger.
      if (e.sentLength > static_cast<std::int64_t>(n))
        head = text + " " + std::to_string(e.sentLength) +
               " bytes sent, the dump shows the first " + std::to_string(n) + " (DataLogLimit)";
      put(time, head);
      detail(decodeDatastreams(Direction::sent, step_, e.bytes.data(), n));
    } else if (e.text == kReceiveLabel) {
      put(time, text + " " + bytesWord(n) + " received");
      received(e.bytes);
    } else {
      put(time, text + " " + bytesWord(n));
      detail(decodeLocalAddress(e.bytes.data(), n));
    }
  }

  // A sign-on reply may come in pieces: they are decoded together.
  void received(const std::vector<std::uint8_t>& bytes) {
    // Outside a sign-on step each received dump is decoded at once, on its own.
    if (step_ == SignonStep::none) {
      detail(decodeDatastreams(Direction::received, step_, bytes.data(), bytes.size()));
      return;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    ++pieces_;
    // If expectedReplyLength answers 40 after 24 bytes, "24 of 40 bytes" is shown and decoding
    // waits for the next piece.
    std::size_t expected = expectedReplyLength(step_, pending_.data(), pending_.size());
    if (pending_.size() < expected) {
      detail({std::to_string(pending_.size()) + " of " + std::to_string(expected) +
              " bytes of the reply so far; decoded once it is complete"});
      return;
    }
    flushReply();
  }

  void flushReply() {
    if (pending_.empty()) return;
    std::vector<std::string> lines;
    if (pieces_ > 1) lines.push_back("the reply came in " + std::to_string(pieces_) + " pieces:");
    std::vector<std::string> decoded =
        decodeDatastreams(Direction::received, step_, pending_.data(), pending_.size());
    lines.insert(lines.end(), decoded.begin(), decoded.end());
    detail(lines);
    pending_.clear();
    pieces_ = 0;
  }

  // Entry lines set the step; an exit line first decodes any incomplete reply it still holds, then
  // leaves the step.
  void stepChange(const std::string& text) {
    if (text == "WINSOCK XchangeHostSeed: Entry") {
      step_ = SignonStep::seedExchange;
    } else if (text == "WINSOCK startServer: Entry") {
      step_ = SignonStep::startServer;
    } else if (text == "WINSOCK XchangeHostSeed: Exit" || text == "WINSOCK startServer: Exit") {
      if (!pending_.empty()) {
        detail({"the step ended before its reply was complete:"});
        flushReply();
      }
      step_ = SignonStep::none;
    }
  }

  std::string& out_;
  SignonStep step_ = SignonStep::none;
  std::vector<std::uint8_t> pending_;
  int pieces_ = 0;
};

}  // namespace

// Unsigned subtraction wraps: first 4294967000 and tick 704 give 1000 ms, "+1.000".
std::string relativeTime(std::uint32_t first, std::uint32_t tick) {
  std::uint32_t ms = tick - first;
  char text[24];
  std::snprintf(text, sizeof text, "+%u.%03u", ms / 1000, ms % 1000);
  return text;
}

// Splits at each newline and drops one trailing carriage return; a last line without a newline
// still counts, and a final newline adds no empty line. Lines are numbered from 1.
TraceFile parseTrace(std::string_view text) {
  Parser parser;
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    parser.line(++number, raw);
    start = next;
  }
  parser.file.lineCount = number;
  return std::move(parser.file);
}

// A conversation is chosen when it passes both the ID and the number filter; with lastOnly, only
// the last of those chosen remains.
std::string renderTrace(const TraceFile& trace, const RenderOptions& options) {
  std::string out;
  std::vector<std::size_t> chosen;
  std::string wanted;
  for (char c : options.conversation)
    wanted.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  for (std::size_t i = 0; i < trace.conversations.size(); ++i)
    if ((wanted.empty() || trace.conversations[i].id == wanted) &&
        (options.number == 0 || options.number == i + 1))
      chosen.push_back(i);
  if (options.lastOnly && chosen.size() > 1) chosen.erase(chosen.begin(), chosen.end() - 1);

  if (chosen.empty()) {
    out += wanted.empty()
               ? "no conversation in the trace\n"
               : "no conversation " + printable(options.conversation) + " in the trace\n";
  }
  Renderer renderer(&out);
  // IDs are counted over every conversation, shown or not, so "again" is right even when the
  // earlier one is hidden.
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < trace.conversations.size(); ++i) {
    const TraceConversation& c = trace.conversations[i];
    bool again = seen[c.id]++ > 0;
    bool show = false;
    for (std::size_t k : chosen) show = show || k == i;
    if (show) renderer.conversation(c, i + 1, again);
  }
  // Stray lines are listed whatever the filters select.
  if (!trace.stray.empty()) {
    out += std::to_string(trace.stray.size()) +
           (trace.stray.size() == 1 ? " line is" : " lines are") + " not in the trace's format:\n";
    for (std::size_t i = 0; i < trace.stray.size() && i < kStrayShown; ++i) {
      std::string text = printable(trace.stray[i].text);
      if (text.size() > kStrayWidth) text = text.substr(0, kStrayWidth) + "...";
      out += "  line " + std::to_string(trace.stray[i].lineNumber) + ": " + text + "\n";
    }
    if (trace.stray.size() > kStrayShown)
      out += "  ... and " + std::to_string(trace.stray.size() - kStrayShown) + " more\n";
  }
  return out;
}

}  // namespace zw::cli
