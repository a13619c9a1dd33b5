// Texts that come from a caller or a peer (system, service and user names,
// address texts, names a network answer carries) as traces, logs and
// messages show them: every control character (bytes 0x00-0x1F and 0x7F)
// and the backslash become \xHH with two uppercase hexadecimal digits, every
// other byte stays.  Such a text then never breaks a line, so it can never
// pass for a line of its own in a trace, and the escape cannot be faked by
// the text itself.
#pragma once

#include <string>
#include <string_view>

namespace zw {

void appendEscaped(std::string& out, std::string_view text);
// The escaped form of a NUL-terminated text; "" for null.
std::string escapedText(const char* text);

}  // namespace zw
