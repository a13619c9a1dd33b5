#include "diag/escape.h"

namespace zw {

void appendEscaped(std::string& out, std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    } else {
      out += c;
    }
  }
}

std::string escapedText(const char* text) {
  std::string out;
  if (text) appendEscaped(out, text);
  return out;
}

}  // namespace zw
