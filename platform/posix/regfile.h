// The text format of the registry stand-in: the format regedit exports.
//
//   REGEDIT4
//
//   ; a comment
//   [HKEY_CURRENT_USER\Software\Morvex\Varnilo\CurrentVersion\Internal_Components\Communication]
//   "trace"=dword:00000001
//   "name"="text with \\ and \" escaped"
//   "blob"=hex:01,02,ff
//   "list"=hex(7):61,00,62,00,00,00
//
// "Windows Registry Editor Version 5.00" is accepted as the header as well.
// Key and value names compare without regard to case.  A value line ending in
// a backslash goes on on the next line (long hexadecimal values).
//
// The file is people's as much as ours: a Document keeps its text line by
// line, and a change touches only the lines of the value or key it changes.
// Comments (";" or "#"), blank lines, lines it cannot read, values of types it
// does not know, the order of everything and each line's own end (CR-LF or
// LF) stay byte for byte.  A new line takes the line end of the file's first
// line.
//
// Lines it cannot read are listed in `problems` with their line numbers.  A
// value of a type it does not know, and regedit's removal lines ("[-KEY]",
// "name"=-), are kept and not used; they do not stop a change.  Any other line
// it cannot read does: it may be a value someone meant, and what was meant is
// not known here, so such a document is not written (writable() is false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace zw::plat::reg {

struct Value {
  std::string name;  // "" is the key's default value (@)
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

struct Key {
  std::string path;  // full path, root included: HKEY_CURRENT_USER\Software\...
  std::vector<Value> values;  // each name once: the last line of a name wins
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
};

struct Problem {
  std::size_t line = 0;  // 1 for the first line of the file
  std::string why;       // "a value name without quotes"
  std::string text;      // the line, without its line end
  bool stopsWrites = true;
};

class Document {
 public:
  std::vector<Key> keys;  // in file order, each path once
  std::vector<Problem> problems;

  const Key* find(std::string_view path) const;
  Key* find(std::string_view path);
  // True when the key is present itself or as the parent of another key.
  bool exists(std::string_view path) const;
  // Names of the immediate subkeys, in file order, each once.
  std::vector<std::string> subkeys(std::string_view path) const;

  // False when a line it cannot read stops every change (firstStop() says
  // which).
  bool writable() const { return firstStop() == nullptr; }
  const Problem* firstStop() const;

  // Changes.  Each edits the lines of what it changes and leaves every other
  // line as it is.
  // Adds a key line at the end when the key is not there.
  void ensure(std::string_view path);
  // Sets a value: its line is replaced where it stands (the line that wins
  // when a name is there twice, also a line of a type not known here), else
  // a line is added after the key's last value, the key added when missing.
  void set(std::string_view path, const Value& value);
  // Removes every line of the value in the key; false when there is none.
  bool remove(std::string_view path, std::string_view name);

  // The whole text.
  std::string text() const;

 private:
  friend Document parse(std::string_view text);
  struct Line {
    std::string body;  // without its line end
    std::string end;   // "\r\n", "\n", or "" for a last line without one
  };
  // A value line (or lines joined by a final backslash), as the file holds it.
  struct Entry {
    std::string key;   // path of the key it belongs to
    std::string name;
    std::size_t first = 0, count = 0;  // its lines
  };
  struct Section {
    std::string key;
    std::size_t header = 0;  // its key line
    std::size_t last = 0;    // its last value line, else its key line
  };
  std::string newLine() const;
  void reread();
  void insertLines(std::size_t at, std::vector<Line> lines);
  void append(std::vector<std::string> bodies);

  std::vector<Line> lines_;
  std::vector<Entry> entries_;
  std::vector<Section> sections_;
  bool header_ = false;
};

using plat::equalsNoCase;
Document parse(std::string_view text);
// The document's text: what was read, with the changes made since.
std::string format(const Document& doc);
// One value as a line of the file, without its line end.
std::string formatValue(const Value& value);

}  // namespace zw::plat::reg
