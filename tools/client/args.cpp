/*
 * Splits a command's arguments into a help flag, positionals, and options checked against a table
 * of known names, each kept in the given order with its value. last and count then query those
 * options. parseDecimal reads an unsigned decimal no larger than a maximum the caller gives.
 */
#include "tools/client/args.h"

namespace zw::cli {

// Scanning from the end makes the last occurrence win: "--scope a --scope b" gives "b".
const std::string* Arguments::last(std::string_view name) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (it->name == name) return &it->value;
  return nullptr;
}

int Arguments::count(std::string_view name) const {
  int n = 0;
  // Each match adds 1, since the bool comparison converts to 0 or 1.
  for (const Option& o : options) n += o.name == name;
  return n;
}

bool parseArguments(const std::vector<std::string>& args, const std::vector<KnownOption>& known,
                    Arguments* out, std::string* error) {
  *out = Arguments{};
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", or any text not starting with '-', is positional. So is everything after "--",
    // "--help" included.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out->positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      out->help = true;
      continue;
    }
    // The one short option with a value: -o FILE for --output FILE.
    std::string name = arg == "-o" ? std::string("--output") : arg;
    std::string value;
    bool inlineValue = false;
    std::size_t equals = arg.find('=');
    // Only long options split at '=': "--scope=lab" gives name "--scope" and value "lab". "-o=x"
    // stays whole as a name and is refused as unknown.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      inlineValue = true;
    }
    const KnownOption* match = nullptr;
    // There is no break, so the last table entry with this name is taken.
    for (const KnownOption& s : known)
      if (s.name == name) match = &s;
    if (!match && (name == "--password" || name == "--new-password")) {
      // Never echoed: its value is a password.
      *error = name +
               " is not supported: a password on the command line can be read by every user "
               "of this machine (in the process list) and stays in the shell's history; give "
               "it with " + name + "-file F, " + name + "-env VAR or at the prompt";
      return false;
    }
    if (!match) {
      *error = "unknown option '" + name + "'";
      return false;
    }
    // A value option takes the next argument even when it starts with '-': "--address --ipx" gives
    // --address the value "--ipx".
    if (match->takesValue && !inlineValue) {
      if (i + 1 >= args.size()) {
        *error = "option '" + name + "' needs a value";
        return false;
      }
      value = args[++i];
    } else if (!match->takesValue && inlineValue) {
      *error = "option '" + name + "' takes no value";
      return false;
    }
    out->options.push_back({name, value});
  }
  return true;
}

bool parseDecimal(std::string_view text, std::uint64_t max, std::uint64_t* value) {
  // Twenty digits is the length of the largest 64-bit value, so longer text cannot fit.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // This keeps v * 10 + digit within max. With max 255 and "256", v is 25 when the 6 comes: (255
    // - 6) / 10 = 24 < 25, so it is refused. "255" passes because (255 - 5) / 10 = 25. Testing
    // digit > max first keeps max - digit from wrapping.
    if (digit > max || v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

}  // namespace zw::cli
