// The message tables compiled from the .mc sources into the library (the
// build generates them, see messages/); the POSIX backend looks texts up in
// them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zw::plat::messages {

struct MessageEntry {
  std::uint32_t id;
  const char* text;
};

struct MessageTable {
  const char* fileName;  // the message file it stands for, e.g. "QVXCOMSG.DLL"
  const MessageEntry* entries;
  std::size_t count;
};

extern const MessageTable kMessageTables[];
extern const std::size_t kMessageTableCount;

}  // namespace zw::plat::messages
