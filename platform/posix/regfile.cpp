/*
 * Reads regedit export text into a Document that keeps every line with its own line end, and
 * derives from those lines the keys, the value entries with the lines they span, the key sections
 * and the problems. reread rebuilds all of that derived state from lines_; ensure, set and remove
 * edit lines_ directly and then call reread whenever they change lines, so keys, entries_ and
 * sections_ follow the current lines. parse splits the text and runs the first reread. text (and
 * format) joins each body with its end again, so untouched lines come back byte for byte.
 * formatValue turns one Value into the line that set writes.
 */
#include "platform/posix/regfile.h"

#include <cctype>
#include <cstdio>

#include "platform/platform.h"

namespace zw::plat::reg {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// Only the back drops '\r', for a body that still ends in one; parse has already moved a CR that
// sits before an LF into the line end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A quoted string at the start of s; advances s past it.
bool readQuoted(std::string_view& s, std::string* out) {
  if (s.empty() || s.front() != '"') return false;
  out->clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out->push_back(s[++i]);
    } else if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    } else {
      out->push_back(c);
    }
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Example: " 01, ff " gives {0x01, 0xff}; "01," also succeeds, and an empty string gives no bytes
// and true. "2" and "0x" both fail.
bool readHexBytes(std::string_view s, std::vector<std::uint8_t>* out) {
  out->clear();
  s = trim(s);
  while (!s.empty()) {
    if (s.size() < 2) return false;
    int hi = hexDigit(s[0]), lo = hexDigit(s[1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    s.remove_prefix(2);
    s = trim(s);
    if (!s.empty()) {
      if (s.front() != ',') return false;
      s.remove_prefix(1);
      s = trim(s);
    }
  }
  return true;
}

enum class Read { ok, kept, bad };  // kept: read, not used, no stop to changes

// One value line: its name, and its type and data when it is a value.
Read readValue(std::string_view line, Value* v, std::string* why) {
  if (!line.empty() && line.front() == '@') {
    v->name.clear();
    line.remove_prefix(1);
  } else if (!line.empty() && line.front() == '"') {
    if (!readQuoted(line, &v->name)) {
      *why = "a value name without its closing quote";
      return Read::bad;
    }
  } else {
    *why = line.find('=') != std::string_view::npos ? "a value name without quotes"
                                                    : "neither a key, a value nor a comment";
    return Read::bad;
  }
  line = trim(line);
  if (line.empty() || line.front() != '=') {
    *why = "no '=' after the value name";
    return Read::bad;
  }
  line = trim(line.substr(1));
  if (line == "-") {
    *why = "a value removal, which a stored file does not apply";
    return Read::kept;
  }
  if (!line.empty() && line.front() == '"') {
    std::string text;
    if (!readQuoted(line, &text)) {
      *why = "a text without its closing quote";
      return Read::bad;
    }
    if (!trim(line).empty()) {
      *why = "something after the closing quote of a text";
      return Read::bad;
    }
    // The text's bytes plus one terminating 0: "ab" is stored as 61 62 00.
    v->type = kRegSz;
    v->data.assign(text.begin(), text.end());
    v->data.push_back(0);
    return Read::ok;
  }
  if (startsWithNoCase(line, "dword:")) {
    std::string_view digits = trim(line.substr(6));
    // At most 8 digits, so the value fits 32 bits. The d & 15 keeps the shift defined when d is
    // -1; good then discards the result.
    bool good = !digits.empty() && digits.size() <= 8;
    std::uint32_t value = 0;
    for (char c : digits) {
      int d = hexDigit(c);
      good = good && d >= 0;
      value = value << 4 | static_cast<std::uint32_t>(d & 15);
    }
    if (!good) {
      *why = "a dword that is not 1 to 8 hexadecimal digits";
      return Read::bad;
    }
    v->type = kRegDword;
    v->data.resize(4);
    // Little-endian: dword:00000102 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) v->data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return Read::ok;
  }
  if (startsWithNoCase(line, "hex:")) {
    v->type = kRegBinary;
    if (readHexBytes(line.substr(4), &v->data)) return Read::ok;
    *why = "bytes that are not pairs of hexadecimal digits between commas";
    return Read::bad;
  }
  if (startsWithNoCase(line, "hex(")) {
    std::size_t close = line.find("):");
    // close > 4 needs at least one digit, and close <= 12 allows at most eight. "hex(7):" has
    // close 5 and the digits "7".
    bool good = close != std::string_view::npos && close > 4 && close <= 12;
    std::uint32_t type = 0;
    if (good) {
      for (char c : line.substr(4, close - 4)) {
        int d = hexDigit(c);
        good = good && d >= 0;
        type = type << 4 | static_cast<std::uint32_t>(d & 15);
      }
    }
    if (!good) {
      *why = "a value type hex(...) that is not 1 to 8 hexadecimal digits";
      return Read::bad;
    }
    v->type = type;
    // close + 2 skips the "):".
    if (readHexBytes(line.substr(close + 2), &v->data)) return Read::ok;
    *why = "bytes that are not pairs of hexadecimal digits between commas";
    return Read::bad;
  }
  // name=word:... : a type of another writer, kept as it is.
  std::size_t colon = line.find(':');
  // A word of letters, digits, '_' and parentheses before a colon counts as an unknown type and is
  // kept. Anything else is a bad line that stops writes.
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view type = line.substr(0, colon);
    bool word = true;
    for (char c : type)
      word = word && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '(' ||
                      c == ')');
    if (word) {
      *why = "a value of type '" + std::string(type) + "', which is not known here";
      return Read::kept;
    }
  }
  *why = "value data that is neither a quoted text, dword:, hex: nor hex(N):";
  return Read::bad;
}

// Escapes exactly what readQuoted unescapes, so a name or text reads back unchanged.
void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// Lowercase pairs joined by commas, on one line with no wrapping: {1, 255} gives 01,ff.
void appendHex(std::string& out, const std::vector<std::uint8_t>& data) {
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    if (i) out += ',';
    out += buf;
  }
}

// A REG_SZ value is written as a quoted text only when a single 0 ends it and no 0, CR or LF comes
// before it. Any other value goes out as hex(type).
bool isPlainText(const Value& v) {
  if (v.type != kRegSz || v.data.empty() || v.data.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < v.data.size(); ++i)
    if (v.data[i] == 0 || v.data[i] == '\n' || v.data[i] == '\r') return false;
  return true;
}

// A value line ending in a backslash goes on on the next line: regedit wraps
// long hexadecimal data so.
bool goesOn(std::string_view logical) {
  // Key lines never continue, and only hex data does. A quoted text ending in a backslash stays
  // one line.
  if (logical.empty() || logical.back() != '\\' || logical.front() == '[') return false;
  std::size_t eq = logical.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view data = trim(logical.substr(eq + 1));
  return startsWithNoCase(data, "hex:") || startsWithNoCase(data, "hex(");
}

bool isHeader(std::string_view line) {
  // A UTF-8 byte order mark before the header is skipped.
  if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.remove_prefix(3);
  line = trim(line);
  return line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00";
}

}  // namespace

const Value* Key::find(std::string_view name) const {
  for (const Value& v : values)
    if (equalsNoCase(v.name, name)) return &v;
  return nullptr;
}

// Shares the const lookup, so both overloads match the same way.
Value* Key::find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Key*>(this)->find(name));
}

const Key* Document::find(std::string_view path) const {
  for (const Key& k : keys)
    if (equalsNoCase(k.path, path)) return &k;
  return nullptr;
}

Key* Document::find(std::string_view path) {
  return const_cast<Key*>(static_cast<const Document*>(this)->find(path));
}

// A path also exists as the parent of another key: "A\B" exists when only "a\b\c" is a key line.
bool Document::exists(std::string_view path) const {
  for (const Key& k : keys) {
    if (equalsNoCase(k.path, path)) return true;
    if (k.path.size() > path.size() && k.path[path.size()] == '\\' &&
        equalsNoCase(std::string_view(k.path).substr(0, path.size()), path))
      return true;
  }
  return false;
}

// A child is the segment up to the next backslash, and its first spelling wins: keys "A\B\C" and
// "A\b" under "A" give just "B". A key that is only the path plus a backslash is skipped.
std::vector<std::string> Document::subkeys(std::string_view path) const {
  std::vector<std::string> names;
  for (const Key& k : keys) {
    if (k.path.size() <= path.size() + 1 || k.path[path.size()] != '\\' ||
        !equalsNoCase(std::string_view(k.path).substr(0, path.size()), path))
      continue;
    std::string_view rest = std::string_view(k.path).substr(path.size() + 1);
    std::string child(rest.substr(0, rest.find('\\')));
    bool seen = false;
    for (const std::string& n : names) seen = seen || equalsNoCase(n, child);
    if (!seen && !child.empty()) names.push_back(child);
  }
  return names;
}

const Problem* Document::firstStop() const {
  for (const Problem& p : problems)
    if (p.stopsWrites) return &p;
  return nullptr;
}

// The first line that has an end decides. "\n" is used when no line has one, such as a one-line
// file without an end.
std::string Document::newLine() const {
  for (const Line& line : lines_)
    if (!line.end.empty()) return line.end;
  return "\n";
}

// Reads the lines again: keys, values, what belongs where, the problems.
void Document::reread() {
  keys.clear();
  problems.clear();
  entries_.clear();
  sections_.clear();
  header_ = false;
  const std::size_t n = lines_.size();
  std::size_t i = 0;
  while (i < n && trim(lines_[i].body).empty()) ++i;
  if (i == n) return;
  // Without a header nothing after it is read, and the one problem stops writes.
  if (!isHeader(lines_[i].body)) {
    problems.push_back({i + 1, "no registry export header (REGEDIT4) on the first line",
                        std::string(trim(lines_[i].body)), true});
    return;
  }
  header_ = true;
  Key* current = nullptr;
  bool afterBadKeyLine = false;  // values under it are the key line's problem
  for (++i; i < n;) {
    const std::size_t first = i;
    std::string logical(trim(lines_[i].body));
    ++i;
    if (logical.empty() || logical.front() == ';' || logical.front() == '#') continue;
    if (logical.front() == '[') {
      current = nullptr;
      // Set before the checks, so the values under a refused or removed key line add no problems
      // of their own. Only a good key line clears it.
      afterBadKeyLine = true;
      if (logical.back() != ']') {
        problems.push_back({first + 1, "a key line without its closing ']'", logical, true});
        continue;
      }
      if (logical.size() > 1 && logical[1] == '-') {
        problems.push_back(
            {first + 1, "a key removal, which a stored file does not apply", logical, false});
        continue;
      }
      std::string_view path = std::string_view(logical).substr(1, logical.size() - 2);
      while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
      if (path.empty()) {
        problems.push_back({first + 1, "a key line without a key name", logical, true});
        continue;
      }
      // A key line that repeats a path joins the existing Key but opens a new Section. set then
      // appends after the last such section.
      current = find(path);
      if (!current) {
        keys.push_back(Key{std::string(path), {}});
        current = &keys.back();
      }
      sections_.push_back(Section{current->path, first, first});
      afterBadKeyLine = false;
      continue;
    }
    // Problems show the first physical line, not the joined one.
    const std::string shown = logical;
    while (goesOn(logical) && i < n) {
      // Drops the continuation backslash, then appends the next line trimmed.
      logical.pop_back();
      logical += trim(lines_[i].body);
      ++i;
    }
    Value v;
    std::string why;
    Read read = readValue(logical, &v, &why);
    if (!current) {
      if (!afterBadKeyLine) problems.push_back({first + 1, "a value before any key line", shown, true});
      continue;
    }
    if (read == Read::bad) {
      problems.push_back({first + 1, why, shown, true});
      continue;
    }
    // Kept lines are recorded too, so set replaces a line of an unknown type where it stands.
    // count is the number of physical lines that were joined.
    entries_.push_back(Entry{current->path, v.name, first, i - first});
    sections_.back().last = i - 1;
    if (read == Read::kept) {
      problems.push_back({first + 1, why, shown, false});
      continue;
    }
    // A repeated name overwrites the earlier value: the last line wins, while every line stays in
    // entries_.
    if (Value* old = current->find(v.name))
      *old = std::move(v);
    else
      current->values.push_back(std::move(v));
  }
}

void Document::insertLines(std::size_t at, std::vector<Line> lines) {
  // A preceding last line without an end gets one, else the inserted line would run on from it.
  if (at > 0 && lines_[at - 1].end.empty()) lines_[at - 1].end = newLine();
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), lines.begin(), lines.end());
}

void Document::append(std::vector<std::string> bodies) {
  // Taken before the lines are cleared, so a blank CR-LF file gives its new lines CR-LF.
  const std::string nl = newLine();
  if (!header_) {
    // An empty or blank file: it becomes a registry file.
    lines_.clear();
    lines_.push_back(Line{"REGEDIT4", nl});
    header_ = true;
  }
  if (!lines_.empty() && lines_.back().end.empty()) lines_.back().end = nl;
  // A new key comes after one blank line, and no more.
  if (!bodies.empty() && bodies.front().empty() && trim(lines_.back().body).empty())
    bodies.erase(bodies.begin());
  for (std::string& body : bodies) lines_.push_back(Line{std::move(body), nl});
}

void Document::ensure(std::string_view path) {
  // exists is also true for a key that is only a parent, so no key line is added for it.
  if (exists(path)) return;
  append({"", "[" + std::string(path) + "]"});
  reread();
}

void Document::set(std::string_view path, const Value& value) {
  const std::string line = formatValue(value);
  // Searching from the back finds the line that won in reread.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!equalsNoCase(it->key, path) || !equalsNoCase(it->name, value.name)) continue;
    // The new single line keeps the end of the old span's last line. A value joined over several
    // lines collapses to one.
    std::string end = lines_[it->first + it->count - 1].end;
    auto from = lines_.begin() + static_cast<std::ptrdiff_t>(it->first);
    lines_.erase(from, from + static_cast<std::ptrdiff_t>(it->count));
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(it->first), Line{line, end});
    reread();
    return;
  }
  for (auto it = sections_.rbegin(); it != sections_.rend(); ++it) {
    if (!equalsNoCase(it->key, path)) continue;
    insertLines(it->last + 1, {Line{line, newLine()}});
    reread();
    return;
  }
  // Only the parent of other keys, or not there at all.
  append({"", "[" + std::string(path) + "]", line});
  reread();
}

bool Document::remove(std::string_view path, std::string_view name) {
  bool removed = false;
  // Going from the back, each erase leaves the indexes of earlier entries valid.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!equalsNoCase(it->key, path) || !equalsNoCase(it->name, name)) continue;
    auto from = lines_.begin() + static_cast<std::ptrdiff_t>(it->first);
    lines_.erase(from, from + static_cast<std::ptrdiff_t>(it->count));
    removed = true;
  }
  if (removed) reread();
  return removed;
}

std::string Document::text() const {
  std::string out;
  for (const Line& line : lines_) {
    out += line.body;
    out += line.end;
  }
  return out;
}

// Lines split at LF, and a CR just before it goes into the line end. "A\r\nB" gives {A, "\r\n"}
// and {B, ""}. Text ending in a line end adds no empty last line, and empty text gives no lines.
Document parse(std::string_view text) {
  Document doc;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    Document::Line line;
    if (end == std::string_view::npos) {
      line.body = std::string(text.substr(start));
      start = text.size();
    } else {
      std::size_t bodyEnd = end;
      if (bodyEnd > start && text[bodyEnd - 1] == '\r') --bodyEnd;
      line.body = std::string(text.substr(start, bodyEnd - start));
      line.end = std::string(text.substr(bodyEnd, end + 1 - bodyEnd));
      start = end + 1;
    }
    doc.lines_.push_back(std::move(line));
  }
  doc.reread();
  return doc;
}

std::string format(const Document& doc) { return doc.text(); }

std::string formatValue(const Value& v) {
  std::string out;
  if (v.name.empty())
    out += '@';
  else
    appendQuoted(out, v.name);
  out += '=';
  // A dword needs exactly 4 bytes; any other length falls through to hex(type).
  if (v.type == kRegDword && v.data.size() == 4) {
    std::uint32_t value = 0;
    // Reassembles the little-endian bytes: 02 01 00 00 prints dword:00000102.
    for (int i = 3; i >= 0; --i) value = value << 8 | v.data[i];
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", value);
    out += buf;
  } else if (isPlainText(v)) {
    appendQuoted(out, std::string_view(reinterpret_cast<const char*>(v.data.data()),
                                       v.data.size() - 1));
  } else if (v.type == kRegBinary) {
    out += "hex:";
    appendHex(out, v.data);
  } else {
    char buf[16];
    // The type in lowercase hexadecimal without padding: type 7 gives hex(7):, which readValue
    // accepts.
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    out += buf;
    appendHex(out, v.data);
  }
  return out;
}

}  // namespace zw::plat::reg
