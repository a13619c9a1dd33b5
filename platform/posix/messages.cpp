// Message texts on POSIX: the tables compiled from the .mc sources into the
// library (messages/), looked up by file name and number.
#include "platform/message_tables.h"
#include "platform/platform.h"
#include "platform/raw.h"
#include "platform/text.h"

namespace zw::plat {
namespace {

bool sameName(const char* a, const char* b) { return equalsNoCase(a, b); }

}  // namespace

bool raw::messageFileExists(const char* fileName) {
  if (!fileName) return false;
  for (std::size_t i = 0; i < messages::kMessageTableCount; ++i)
    if (sameName(messages::kMessageTables[i].fileName, fileName)) return true;
  setLastError(static_cast<std::uint32_t>(kErrorFileNotFound));
  return false;
}

bool raw::loadMessageText(const char* fileName, std::uint32_t number, std::string* text) {
  if (!fileName) {
    setLastError(kErrorInvalidParameter);
    return false;
  }
  for (std::size_t i = 0; i < messages::kMessageTableCount; ++i) {
    const messages::MessageTable& table = messages::kMessageTables[i];
    if (!sameName(table.fileName, fileName)) continue;
    for (std::size_t j = 0; j < table.count; ++j) {
      if (table.entries[j].id != number) continue;
      if (text) *text = table.entries[j].text;
      return true;
    }
    setLastError(317);  // ERROR_MR_MID_NOT_FOUND, as FormatMessage answers
    return false;
  }
  setLastError(static_cast<std::uint32_t>(kErrorFileNotFound));
  return false;
}

}  // namespace zw::plat
