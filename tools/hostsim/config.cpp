#include "tools/hostsim/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <arpa/inet.h>

#include "platform/posix/ipx.h"

namespace zw::hostsim {
namespace {

// One entry of a word table: the text as the format writes it and the enum value, stored as int so
// one lookup serves every enum.
struct Word {
  const char* text;
  int value;
};

// "answer" and "none" both parse to kNone; "answer" comes first, so wordFor prints kNone as
// "answer".
constexpr Word kMapperFaults[] = {
    {"answer", static_cast<int>(MapperFault::kNone)},
    {"none", static_cast<int>(MapperFault::kNone)},
    {"unknown", static_cast<int>(MapperFault::kUnknown)},
    {"bad-first-byte", static_cast<int>(MapperFault::kBadFirstByte)},
    {"short", static_cast<int>(MapperFault::kShort)},
    {"split", static_cast<int>(MapperFault::kSplit)},
    {"close", static_cast<int>(MapperFault::kClose)},
    {"off", static_cast<int>(MapperFault::kOff)},
    {"refuse", static_cast<int>(MapperFault::kRefuse)},
    {"close-at", static_cast<int>(MapperFault::kCloseAt)},
    {"garbage", static_cast<int>(MapperFault::kGarbage)},
    {"drip", static_cast<int>(MapperFault::kDrip)},
    {"hold-at", static_cast<int>(MapperFault::kHoldAt)},
    {"silent", static_cast<int>(MapperFault::kSilent)},
    {"stall-connect", static_cast<int>(MapperFault::kStallConnect)},
};

constexpr Word kSignonFaults[] = {
    {"none", static_cast<int>(SignonFault::kNone)},
    {"refuse-seed", static_cast<int>(SignonFault::kRefuseSeed)},
    {"refuse-start", static_cast<int>(SignonFault::kRefuseStart)},
    {"bad-seed-header", static_cast<int>(SignonFault::kBadSeedHeader)},
    {"bad-start-header", static_cast<int>(SignonFault::kBadStartHeader)},
    {"split-seed", static_cast<int>(SignonFault::kSplitSeed)},
    {"split-start", static_cast<int>(SignonFault::kSplitStart)},
    {"close-at-seed", static_cast<int>(SignonFault::kCloseAtSeed)},
    {"close-at-start", static_cast<int>(SignonFault::kCloseAtStart)},
    {"garbage-seed", static_cast<int>(SignonFault::kGarbageSeed)},
    {"garbage-start", static_cast<int>(SignonFault::kGarbageStart)},
    {"drip-seed", static_cast<int>(SignonFault::kDripSeed)},
    {"drip-start", static_cast<int>(SignonFault::kDripStart)},
    {"huge-seed-length", static_cast<int>(SignonFault::kHugeSeedLength)},
    {"huge-start-length", static_cast<int>(SignonFault::kHugeStartLength)},
    {"hold-at-seed", static_cast<int>(SignonFault::kHoldAtSeed)},
    {"hold-at-start", static_cast<int>(SignonFault::kHoldAtStart)},
    {"silent-seed", static_cast<int>(SignonFault::kSilentSeed)},
    {"silent-start", static_cast<int>(SignonFault::kSilentStart)},
    {"end-after-start", static_cast<int>(SignonFault::kEndAfterStart)},
};

// Lengths of the replies that close-at cuts.
constexpr std::size_t kMapperAnswerLength = 5;
constexpr std::size_t kSeedReplyBytes = 32;
constexpr std::size_t kStartReplyBytes = 24;

// Order does not matter for lookup, since each mode has exactly one word.
constexpr Word kSapModes[] = {
    {"answer", static_cast<int>(SapMode::kAnswer)},
    {"silent", static_cast<int>(SapMode::kSilent)},
    {"short", static_cast<int>(SapMode::kShort)},
    {"empty", static_cast<int>(SapMode::kEmpty)},
    {"off", static_cast<int>(SapMode::kOff)},
    {"garbage", static_cast<int>(SapMode::kGarbage)},
    {"oversized", static_cast<int>(SapMode::kOversized)},
};

// Exact, case-sensitive match against each entry in turn; *out is written only on success.
template <std::size_t N>
bool lookupWord(const Word (&words)[N], std::string_view word, int* out) {
  for (const Word& w : words) {
    if (word == w.text) {
      *out = w.value;
      return true;
    }
  }
  return false;
}

// The reverse lookup gives the first entry with the value, so when two words share a value the
// earlier one wins; any value not in the table gives "?".
template <std::size_t N>
const char* wordFor(const Word (&words)[N], int value) {
  for (const Word& w : words) {
    if (w.value == value) return w.text;
  }
  return "?";
}

// A word that may carry a byte count after a colon ("close-at:3").  The
// count goes to *count only for the words in `counted`, and those need one
// below `limit`.
template <std::size_t N>
bool lookupCountedWord(const Word (&words)[N], std::string_view word, int* out,
                       std::initializer_list<std::pair<int, std::size_t>> counted,
                       std::size_t* count) {
  // With no colon, find gives npos and substr keeps the whole word, so "close" and "close-at:3"
  // both look up their part before any colon.
  std::size_t colon = word.find(':');
  std::string_view bare = word.substr(0, colon);
  if (!lookupWord(words, bare, out)) return false;
  std::size_t limit = 0;
  // The limit of the matched word comes from `counted`, the last matching pair winning; words not
  // listed keep limit 0.
  for (const auto& [value, bound] : counted)
    if (value == *out) limit = bound;
  // An uncounted word is accepted only bare, so "split:2" is refused rather than having its count
  // ignored.
  if (limit == 0) return colon == std::string_view::npos;
  // A counted word needs both a colon and somewhere to put the count; "close-at" alone is refused.
  if (colon == std::string_view::npos || !count) return false;
  std::string_view digits = word.substr(colon + 1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  // The digits must be non-empty, wholly consumed and below the reply length; from_chars takes no
  // sign or blank. With limit 5, "close-at:4" passes while "close-at:5", "close-at:" and
  // "close-at:4x" fail.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n >= limit)
    return false;
  *count = n;
  return true;
}

std::string_view trim(std::string_view text) {
  // '\r' counts as blank so that lines ending in CRLF lose their carriage return; '\n' never
  // reaches here because run() splits on it.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool printable(std::string_view text) {
  // Printable ASCII from space to tilde; the space passes, so callers that forbid blanks must
  // check for them separately.
  return std::all_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

// Case-insensitive equality, used for system names only, so [system hosta] after [system HOSTA]
// counts as a duplicate.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// Parses through unsigned long long and then range-checks against max, so one template serves
// uint16_t, uint32_t and size_t. The whole text must be digits of `base`: a minus sign, blanks or
// trailing junk are refused, and so is a value beyond unsigned long long.
template <typename T>
bool parseNumber(std::string_view text, int base, T max, T* out) {
  if (text.empty()) return false;
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  *out = static_cast<T>(value);
  return true;
}

// Only these exact lower-case words are accepted; "Yes" is refused.
bool parseYesNo(std::string_view text, bool* out) {
  if (text == "yes" || text == "true" || text == "on" || text == "1") {
    *out = true;
    return true;
  }
  if (text == "no" || text == "false" || text == "off" || text == "0") {
    *out = false;
    return true;
  }
  return false;
}

// "ID:PASSWORD"; the password may be empty, the ID may not.
bool parseUser(std::string_view text, User* out, std::string* why) {
  // Only the first colon splits, so the password may itself contain colons: "BOB:a:b" gives
  // password "a:b".
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    *why = "a user is written ID:PASSWORD";
    return false;
  }
  // The ID is trimmed but the password is not, so "ALICE: x" keeps the password " x".
  std::string_view id = trim(text.substr(0, colon));
  std::string_view password = text.substr(colon + 1);
  if (id.empty() || id.size() > kMaxUserText || !printable(id) ||
      id.find(' ') != std::string_view::npos) {
    *why = "a user ID has 1 to 10 characters, no blanks";
    return false;
  }
  if (password.size() > kMaxUserText || !printable(password)) {
    *why = "a password has at most 10 printable characters";
    return false;
  }
  out->id = std::string(id);
  out->password = std::string(password);
  return true;
}

// Stateful line reader: line_ counts lines for messages, system_ points at the last [system]
// added, and server_ points at the last [server] under it, or is null after a new [system].
class Parser {
 public:
  Parser(Config* out, std::string* error) : out_(out), error_(error) {}

  // Stops at the first bad line. *out_ then holds everything read up to that line, and *error_
  // says what went wrong.
  bool run(std::string_view text) {
    *out_ = Config{};
    while (!text.empty()) {
      // Incremented before handling, so lines count from 1. A final newline leaves text empty and
      // adds no extra line.
      ++line_;
      std::size_t end = text.find('\n');
      std::string_view raw = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (!handleLine(trim(raw))) return false;
    }
    return true;
  }

 private:
  // Always returns false so callers can write `return fail(...)`.
  bool fail(const std::string& message) {
    *error_ = "line " + std::to_string(line_) + ": " + message;
    return false;
  }

  bool handleLine(std::string_view line) {
    // Blank lines and lines starting with '#' or ';' are skipped; a comment marker later in a line
    // is part of the value.
    if (line.empty() || line.front() == '#' || line.front() == ';') return true;
    // Checked after the comment test, so only lines that carry content must be free of zero bytes.
    if (line.find('\0') != std::string_view::npos) return fail("zero byte in the text");
    if (line.front() == '[') return handleSection(line);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("expected KEY = VALUE or a [section]");
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    // server_ wins over system_, so once a [server] opens, every key belongs to it until the next
    // section header; after the first section, global keys cannot appear again.
    if (server_) return serverKey(key, value);
    if (system_) return systemKey(key, value);
    return globalKey(key, value);
  }

  bool handleSection(std::string_view line) {
    // A lone "[" fails here because its last character is the bracket itself; "[]" passes and
    // fails below as an unknown section ''.
    if (line.back() != ']') return fail("a section header ends with ']'");
    std::string_view inner = trim(line.substr(1, line.size() - 2));
    // The kind runs to the first blank or tab, and the trimmed rest is the name: "[system  HOST A
    // ]" gives kind "system" and name "HOST A".
    std::size_t blank = inner.find_first_of(" \t");
    std::string_view kind = inner.substr(0, blank);
    std::string_view name =
        blank == std::string_view::npos ? std::string_view() : trim(inner.substr(blank));
    if (kind == "system") {
      if (name.empty() || name.size() > kMaxSystemName || !printable(name))
        return fail("a system name has 1 to 47 printable characters");
      for (const SystemConfig& s : out_->systems) {
        if (equalNoCase(s.name, name)) return fail("system '" + std::string(name) + "' twice");
      }
      // emplace_back may move the vector's elements, so system_ is taken only afterwards, from
      // back(). server_ is cleared because it pointed into the previous system's servers.
      out_->systems.emplace_back();
      system_ = &out_->systems.back();
      system_->name = std::string(name);
      system_->line = line_;
      server_ = nullptr;
      return true;
    }
    if (kind == "server") {
      // A [server] before any [system] has nowhere to go.
      if (!system_) return fail("a [server] section belongs under a [system] section");
      if (name.empty() || name.size() > kMaxServerName || !printable(name))
        return fail("a server name has 1 to 255 printable characters");
      for (const ServerConfig& s : system_->servers) {
        // Server names are compared exactly, unlike system names.
        if (s.name == name) return fail("server '" + std::string(name) + "' twice in one system");
      }
      system_->servers.emplace_back();
      // As with systems, the pointer is taken after the push; earlier servers are never written
      // again, so no older pointer is kept.
      server_ = &system_->servers.back();
      server_->name = std::string(name);
      server_->line = line_;
      return true;
    }
    return fail("unknown section '" + std::string(kind) + "' (system or server)");
  }

  bool globalKey(std::string_view key, std::string_view value) {
    if (key == "pause-ms") {
      if (!parseNumber(value, 10, kMaxPauseMs, &out_->pauseMs))
        return fail("pause-ms is 0 to 60000");
      return true;
    }
    if (key == "tls-cert" || key == "tls-key") {
      if (value.empty()) return fail(std::string(key) + " names a file");
      (key == "tls-cert" ? out_->tlsCert : out_->tlsKey) = std::string(value);
      return true;
    }
    return fail("unknown key '" + std::string(key) + "' before any section");
  }

  bool systemKey(std::string_view key, std::string_view value) {
    if (key == "address") {
      // *address is written even when the top octet check then fails, but parsing stops on that
      // failure anyway.
      if (!parseAddress(value, &system_->address) || (system_->address >> 24) != 127)
        return fail("address is a dotted address in 127.0.0.0/8");
      return true;
    }
    if (key == "ipx-network") {
      std::string_view digits = value;
      // An optional 0x or 0X prefix is stripped only when digits follow it; "0x" alone stays and
      // fails as non-hexadecimal.
      if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.remove_prefix(2);
      // The 8-digit limit refuses "000000001" even though its value fits. Zero is refused because
      // finishConfig reads 0 as "derive from the address".
      if (digits.size() > 8 || !parseNumber(digits, 16, std::uint32_t{0xFFFFFFFF},
                                            &system_->ipxNetwork) ||
          system_->ipxNetwork == 0)
        return fail("ipx-network is 1 to 8 hexadecimal digits, not 0");
      return true;
    }
    if (key == "mapper-port" || key == "spx-mapper-port") {
      // One branch serves both keys through a pointer to the field that the key names.
      std::uint16_t* port = key == "mapper-port" ? &system_->mapperPort : &system_->spxMapperPort;
      if (!parseNumber(value, 10, std::uint16_t{65535}, port) || *port == 0)
        return fail(std::string(key) + " is 1 to 65535");
      return true;
    }
    if (key == "mapper" || key == "spx-mapper") {
      MapperFault* fault = key == "mapper" ? &system_->mapper : &system_->spxMapper;
      std::size_t* closeAt = key == "mapper" ? &system_->mapperCloseAt : &system_->spxMapperCloseAt;
      // System words: "refuse" is refused here, while "off" is allowed.
      if (!parseSystemMapperFault(value, fault, closeAt))
        return fail(std::string(key) +
                    " is answer, unknown, bad-first-byte, short, split, close, off, "
                    "close-at:N (N 0 to 4), garbage, drip, hold-at:N (N 0 to 4), silent or "
                    "stall-connect");
      return true;
    }
    if (key == "sap") {
      if (!parseSapMode(value, &system_->sap))
        return fail("sap is answer, silent, short, empty, off, garbage or oversized");
      return true;
    }
    if (key == "advertise") {
      if (!parseYesNo(value, &system_->advertise)) return fail("advertise is yes or no");
      return true;
    }
    return fail("unknown key '" + std::string(key) + "' in a [system] section");
  }

  bool serverKey(std::string_view key, std::string_view value) {
    if (key == "port") {
      if (!parseNumber(value, 10, std::uint16_t{65535}, &server_->port))
        return fail("port is 0 (any free port) to 65535");
      return true;
    }
    if (key == "networks") {
      // Both flags start false and replace the server's defaults, so "networks = ipx" turns TCP/IP
      // off.
      bool tcpip = false, ipx = false;
      std::string_view rest = value;
      while (!rest.empty()) {
        // Blanks, tabs and commas all separate words; doubled separators leave empty words, which
        // are skipped, and repeated words are harmless.
        std::size_t sep = rest.find_first_of(" ,\t");
        std::string_view word = rest.substr(0, sep);
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        if (word.empty()) continue;
        if (word == "tcpip") {
          tcpip = true;
        } else if (word == "ipx") {
          ipx = true;
        } else {
          return fail("networks lists tcpip and/or ipx");
        }
      }
      if (!tcpip && !ipx) return fail("networks lists tcpip and/or ipx");
      server_->tcpip = tcpip;
      server_->ipx = ipx;
      return true;
    }
    if (key == "fail") {
      // Server words: "off" is refused here, while "refuse" is allowed.
      if (!parseServerFault(value, &server_->fail, &server_->failCloseAt))
        return fail(
            "fail is none, unknown, bad-first-byte, short, split, close, refuse, "
            "close-at:N (N 0 to 4), garbage, drip, hold-at:N (N 0 to 4), silent or "
            "stall-connect");
      return true;
    }
    if (key == "signon") {
      if (!parseSignonFault(value, &server_->signon, &server_->signonCloseAt))
        return fail(
            "signon is none, refuse-seed, refuse-start, bad-seed-header, bad-start-header, "
            "split-seed, split-start, close-at-seed:N (N 0 to 31), close-at-start:N (N 0 to "
            "23), garbage-seed, garbage-start, drip-seed, drip-start, huge-seed-length, "
            "huge-start-length, hold-at-seed:N (N 0 to 31), hold-at-start:N (N 0 to 23), "
            "silent-seed, silent-start or end-after-start");
      return true;
    }
    if (key == "tls") {
      constexpr std::string_view kCut = "cut-at:";
      // "cut-at:N" is matched by its prefix here because parseTlsMode does not know kCutAt. N may
      // be 0 to 65535: "cut-at:100" sets kCutAt with tlsCutAt 100.
      if (value.substr(0, kCut.size()) == kCut) {
        if (!parseNumber(value.substr(kCut.size()), 10, std::size_t{65535}, &server_->tlsCutAt))
          return fail("tls = cut-at:N takes N from 0 to 65535");
        server_->tls = TlsMode::kCutAt;
        return true;
      }
      if (!parseTlsMode(value, &server_->tls) || server_->tls == TlsMode::kCutAt)
        return fail("tls is none, on, old-protocol, plaintext, silent, close, cut-at:N or drip");
      return true;
    }
    if (key == "tls-cert" || key == "tls-key") {
      if (value.empty()) return fail(std::string(key) + " names a file");
      (key == "tls-cert" ? server_->tlsCert : server_->tlsKey) = std::string(value);
      return true;
    }
    if (key == "user" || key == "users") {
      std::string_view rest = value;
      do {
        // "user" takes the whole value as one ID:PASSWORD, so its password may contain commas;
        // "users" splits at each comma.
        std::size_t sep = key == "users" ? rest.find(',') : std::string_view::npos;
        std::string_view item = trim(rest.substr(0, sep));
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        // With "users", empty items are skipped. "users = ," adds no one and succeeds, because
        // continue jumps to the loop test with rest empty. With "user", an empty value reaches
        // parseUser and fails.
        if (item.empty() && key == "users") continue;
        User user;
        std::string why;
        if (!parseUser(item, &user, &why)) return fail(why);
        // Duplicate IDs are compared exactly, and users accumulate across several user/users lines
        // of one server.
        for (const User& u : server_->users) {
          if (u.id == user.id) return fail("user " + user.id + " twice");
        }
        server_->users.push_back(std::move(user));
      } while (!rest.empty());
      return true;
    }
    return fail("unknown key '" + std::string(key) + "' in a [server] section");
  }

  // Not owned; the caller's Config and error string must outlive run().
  Config* out_;
  std::string* error_;
  int line_ = 0;
  // Pointers into out_->systems and into the current system's servers. They stay valid only
  // because each is re-taken right after the push that could move its element.
  SystemConfig* system_ = nullptr;
  ServerConfig* server_ = nullptr;
};

// The IPX socket address of socket number `socket` on `network`, node 0.
void ipxAddress(std::uint32_t network, std::uint16_t socket, std::uint8_t out[14]) {
  // Bytes 0-1 and the node bytes 6-11 stay zero.
  std::memset(out, 0, 14);
  // The network is written big-endian in bytes 2-5 and the socket in bytes 12-13: network
  // 0x00000009 and socket 8856 (0x2298) give out[5] = 0x09, out[12] = 0x22 and out[13] = 0x98.
  out[2] = static_cast<std::uint8_t>(network >> 24);
  out[3] = static_cast<std::uint8_t>(network >> 16);
  out[4] = static_cast<std::uint8_t>(network >> 8);
  out[5] = static_cast<std::uint8_t>(network);
  out[12] = static_cast<std::uint8_t>(socket >> 8);
  out[13] = static_cast<std::uint8_t>(socket);
}

}  // namespace

bool parseTlsMode(std::string_view word, TlsMode* out) {
  // Matching against tlsModeName keeps the words in one place. kCutAt is left out because its word
  // needs a count, which serverKey reads itself.
  for (TlsMode mode : {TlsMode::kNone, TlsMode::kOn, TlsMode::kOldProtocol, TlsMode::kPlaintext,
                       TlsMode::kSilent, TlsMode::kClose, TlsMode::kDrip}) {
    if (word == tlsModeName(mode)) {
      *out = mode;
      return true;
    }
  }
  return false;
}

const char* tlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::kNone: return "none";
    case TlsMode::kOn: return "on";
    case TlsMode::kOldProtocol: return "old-protocol";
    case TlsMode::kPlaintext: return "plaintext";
    case TlsMode::kSilent: return "silent";
    case TlsMode::kClose: return "close";
    case TlsMode::kCutAt: return "cut-at";
    case TlsMode::kDrip: return "drip";
  }
  return "?";
}

std::string networkText(std::uint32_t network) {
  // Eight digits plus the terminating zero; 0x9 prints as "00000009".
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(network));
  return hex;
}

bool parseConfig(std::string_view text, Config* out, std::string* error) {
  // A fresh Parser per call, so no line count or section cursor carries over from a previous
  // parse.
  return Parser(out, error).run(text);
}

Config defaultConfig() {
  Config config;
  SystemConfig system;
  system.name = "LOCALHOST";
  system.address = 0x7F000001;
  for (const char* name :
       {"as-central", "as-database", "as-file", "as-netprt", "as-rmtcmd", "as-signon"}) {
    ServerConfig server;
    server.name = name;
    // The demo user, so a sign-on works out of the box (docs/hostsim.md).
    server.users.push_back(User{kDemoUserId, kDemoPassword});
    system.servers.push_back(server);
  }
  config.systems.push_back(system);
  return config;
}

bool finishConfig(Config* config, std::string* error) {
  if (config->systems.empty()) {
    *error = "no [system] section";
    return false;
  }
  // Checks run system by system and stop at the first error. Fields already filled in for earlier
  // systems stay changed when a later check fails.
  for (std::size_t i = 0; i < config->systems.size(); ++i) {
    SystemConfig& system = config->systems[i];
    std::string where = "system " + system.name;
    if (system.line > 0) where += " (line " + std::to_string(system.line) + ")";
    if (system.address == 0) {
      *error = where + ": no address";
      return false;
    }
    // Only earlier systems are compared, so the message names the later of two systems that share
    // an address.
    for (std::size_t j = 0; j < i; ++j) {
      if (config->systems[j].address == system.address) {
        *error = where + ": address " + addressText(system.address) + " is taken by system " +
                 config->systems[j].name;
        return false;
      }
    }
    if (system.ipxNetwork == 0) system.ipxNetwork = system.address & 0x00FFFFFF;
    // The network must lead a client of the loopback stand-in back here.
    std::uint8_t ipx[14];
    ipxAddress(system.ipxNetwork, system.spxMapperPort, ipx);
    sockaddr_in mapped{};
    // toInet runs only for a nonzero network, and the result must come back to this system's own
    // address.
    if (system.ipxNetwork != 0) plat::ipx::toInet(ipx, &mapped);
    if (system.ipxNetwork == 0 || ntohl(mapped.sin_addr.s_addr) != system.address) {
      *error = where + ": IPX network " + networkText(system.ipxNetwork) +
               " does not map to address " + addressText(system.address);
      return false;
    }
    // A shared port conflicts only when both mappers listen; if either is off, the ports may be
    // equal.
    if (system.mapperPort == system.spxMapperPort && system.mapper != MapperFault::kOff &&
        system.spxMapper != MapperFault::kOff) {
      *error = where + ": mapper-port and spx-mapper-port are the same";
      return false;
    }
    for (ServerConfig& server : system.servers) {
      if (!servesTls(server.tls)) continue;
      // Cert and key are inherited one at a time, so a server may set its own cert and still take
      // the global key.
      if (server.tlsCert.empty()) server.tlsCert = config->tlsCert;
      if (server.tlsKey.empty()) server.tlsKey = config->tlsKey;
      if (server.tlsCert.empty() || server.tlsKey.empty()) {
        *error = where + ": server " + server.name + " serves TLS without tls-cert and tls-key";
        return false;
      }
    }
    std::vector<std::uint16_t> ports;
    for (const ServerConfig& server : system.servers) {
      // Port 0 means any free port and cannot clash, so it is skipped. An explicit port must
      // differ from both mapper ports, even one whose mapper is off, and from every earlier
      // server's port in the same system.
      if (server.port == 0) continue;
      if (server.port == system.mapperPort || server.port == system.spxMapperPort ||
          std::find(ports.begin(), ports.end(), server.port) != ports.end()) {
        *error = where + ": port " + std::to_string(server.port) + " of server " + server.name +
                 " is taken";
        return false;
      }
      ports.push_back(server.port);
    }
  }
  return true;
}

namespace {
// Must list the same faults that parseMapperFault passes to lookupCountedWord with a limit, or
// faultWord would print a count the parser refuses.
bool countedMapperFault(MapperFault fault) {
  return fault == MapperFault::kCloseAt || fault == MapperFault::kHoldAt;
}
bool countedSignonFault(SignonFault fault) {
  return fault == SignonFault::kCloseAtSeed || fault == SignonFault::kCloseAtStart ||
         fault == SignonFault::kHoldAtSeed || fault == SignonFault::kHoldAtStart;
}
// notHere is the one word not allowed at this level: kRefuse for a system mapper, kOff for a
// server. The count limit for both counted words is the mapper answer length, so N runs from 0 to
// 4.
bool parseMapperFault(std::string_view word, MapperFault* out, std::size_t* closeAt,
                      MapperFault notHere) {
  int value = 0;
  std::size_t count = 0;
  if (!lookupCountedWord(kMapperFaults, word, &value,
                         {{static_cast<int>(MapperFault::kCloseAt), kMapperAnswerLength},
                          {static_cast<int>(MapperFault::kHoldAt), kMapperAnswerLength}},
                         &count) ||
      static_cast<MapperFault>(value) == notHere)
    return false;
  // A counted word needs a place for its count; callers that pass no closeAt can parse only
  // uncounted words.
  if (countedMapperFault(static_cast<MapperFault>(value)) && !closeAt) return false;
  *out = static_cast<MapperFault>(value);
  // Uncounted words store 0, clearing an N left over from an earlier line.
  if (closeAt) *closeAt = count;
  return true;
}
}  // namespace

bool parseSystemMapperFault(std::string_view word, MapperFault* out, std::size_t* closeAt) {
  return parseMapperFault(word, out, closeAt, MapperFault::kRefuse);
}

bool parseServerFault(std::string_view word, MapperFault* out, std::size_t* closeAt) {
  return parseMapperFault(word, out, closeAt, MapperFault::kOff);
}

bool parseSignonFault(std::string_view word, SignonFault* out, std::size_t* closeAt) {
  int value = 0;
  std::size_t count = 0;
  // Seed words cut the 32-byte reply (N up to 31) and start words cut the 24-byte reply (N up to
  // 23): "hold-at-start:24" is refused, "hold-at-start:23" accepted.
  if (!lookupCountedWord(kSignonFaults, word, &value,
                         {{static_cast<int>(SignonFault::kCloseAtSeed), kSeedReplyBytes},
                          {static_cast<int>(SignonFault::kCloseAtStart), kStartReplyBytes},
                          {static_cast<int>(SignonFault::kHoldAtSeed), kSeedReplyBytes},
                          {static_cast<int>(SignonFault::kHoldAtStart), kStartReplyBytes}},
                         &count))
    return false;
  const auto fault = static_cast<SignonFault>(value);
  if (countedSignonFault(fault) && !closeAt) return false;
  *out = fault;
  if (closeAt) *closeAt = count;
  return true;
}

bool parseSapMode(std::string_view word, SapMode* out) {
  int value = 0;
  if (!lookupWord(kSapModes, word, &value)) return false;
  *out = static_cast<SapMode>(value);
  return true;
}

const char* faultName(MapperFault fault) {
  // Either accepted word would print kNone; "answer" is named here directly.
  if (fault == MapperFault::kNone) return "answer";
  return wordFor(kMapperFaults, static_cast<int>(fault));
}

const char* signonFaultName(SignonFault fault) {
  return wordFor(kSignonFaults, static_cast<int>(fault));
}

std::string faultWord(MapperFault fault, std::size_t closeAt) {
  std::string word = faultName(fault);
  // Appends the count only for counted faults, so the result parses back to the same fault and N:
  // kCloseAt with 3 gives "close-at:3".
  if (countedMapperFault(fault)) word += ":" + std::to_string(closeAt);
  return word;
}

std::string signonFaultWord(SignonFault fault, std::size_t closeAt) {
  std::string word = signonFaultName(fault);
  if (countedSignonFault(fault)) word += ":" + std::to_string(closeAt);
  return word;
}

const char* sapModeName(SapMode mode) { return wordFor(kSapModes, static_cast<int>(mode)); }

std::string addressText(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool parseAddress(std::string_view text, std::uint32_t* out) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = text.find('.');
    // Each of the first three parts must be followed by a dot and the fourth must not: "127.0.1"
    // fails at its third part, and "127.0.0.1.5" fails because "1.5" still holds a dot.
    if ((part < 3) == (dot == std::string_view::npos)) return false;
    std::string_view digits = text.substr(0, dot);
    std::uint32_t value = 0;
    // Only 1 to 3 plain digits, each part at most 255: "010" reads as 10, while "0010", "+1" and
    // "256" are refused.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        !parseNumber(digits, 10, std::uint32_t{255}, &value))
      return false;
    address = (address << 8) | value;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  *out = address;
  return true;
}

}  // namespace zw::hostsim
