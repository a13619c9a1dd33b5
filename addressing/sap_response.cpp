/*
 * Decodes a SAP response buffer by fixed offsets: it counts the whole entries in a received
 * length, extracts one entry's name and big-endian network number, and compares a system name with
 * an entry's name without regard to case.
 */
#include "addressing/sap_response.h"

#include <cstring>

#include "platform/text.h"

namespace zw {
namespace {

constexpr int kSapEntriesOffset = 2;
constexpr int kSapNameOffset = 2;
constexpr int kSapNetworkOffset = 50;

}  // namespace

int sapEntryCount(std::int32_t length) {
  // A length of zero or less gives no entries; a longer one is capped at the buffer size, and a
  // trailing partial entry is dropped.
  if (length <= 0) return 0;
  if (length > kSapResponseSize) length = kSapResponseSize;
  return length / kSapEntrySize;
}

SapEntry sapEntry(const std::uint8_t* response, int index) {
  const std::uint8_t* entry = response + kSapEntriesOffset + kSapEntrySize * index;
  SapEntry out{};
  out.nameField = reinterpret_cast<const char*>(entry + kSapNameOffset);
  // out was zero-filled, so copying one byte less than the name size leaves the name terminated.
  std::memcpy(out.name, out.nameField, kSapNameSize - 1);
  const std::uint8_t* n = entry + kSapNetworkOffset;
  out.network = static_cast<std::uint32_t>(n[0]) << 24 | static_cast<std::uint32_t>(n[1]) << 16 |
                static_cast<std::uint32_t>(n[2]) << 8 | n[3];
  return out;
}

bool sapNameMatches(const char* system, const SapEntry& entry) {
  if (!system) return false;
  // Both names end at their first NUL or at the field's size.
  return plat::equalsNoCase(
      std::string_view(system, ::strnlen(system, kSapNameSize)),
      std::string_view(entry.nameField, ::strnlen(entry.nameField, kSapNameSize)));
}

}  // namespace zw
