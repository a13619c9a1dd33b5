/*
 * Escapes caller and peer texts for traces: appendEscaped copies each run of plain bytes whole and
 * writes every escaped byte as four characters, and escapedText wraps it for NUL-terminated input.
 */
#include "diag/escape.h"

namespace zw {

void appendEscaped(std::string& out, std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Runs of plain characters go in whole.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != 0x7F && byte != '\\') continue;
    out.append(text.data() + plain, i - plain);
    // The high nibble and low nibble each pick a digit, so a backslash (0x5C) becomes \x5C and a
    // tab (0x09) becomes \x09.
    const char escaped[4] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 15]};
    out.append(escaped, sizeof escaped);
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

std::string escapedText(const char* text) {
  std::string out;
  if (text) appendEscaped(out, text);
  return out;
}

}  // namespace zw
