// Small text helpers shared by the backends' parsers (registry files, INI
// files, the delayed-operation list).
#pragma once

#include <cctype>
#include <string_view>

namespace zw::plat {

// Folds A-Z to a-z and leaves every other byte: the same in any locale the
// host program may have set.
inline char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Windows compares key, value and section names without regard to case.
// Registry paths share their long beginnings, so the comparison runs from
// the end, where they differ.
inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i] && foldAscii(a[i]) != foldAscii(b[i])) return false;
  return true;
}

}  // namespace zw::plat
