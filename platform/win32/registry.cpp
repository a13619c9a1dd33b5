// The registry, through advapi32.  Keys and values are where the POSIX
// stand-in keeps them: the same sub-key paths under the same two roots.
#include <windows.h>

#include <new>

#include "platform/platform.h"
#include "platform/raw.h"

namespace zw::plat {

// The object behind a RegKey: wrap creates it around an open HKEY, and regCloseKey closes that
// HKEY and deletes it.
struct RegKeyImpl {
  HKEY key;
};

namespace {

constexpr long kErrorInvalidHandle = 6;
constexpr long kErrorOutOfMemory = 14;

// Any root other than CurrentUser maps to HKEY_LOCAL_MACHINE.
HKEY rootKey(RegRoot root) {
  return root == RegRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Takes ownership of opened; if the allocation fails, the HKEY is closed here so it does not leak,
// *key stays null and the caller gets out-of-memory.
long wrap(HKEY opened, RegKey* key) {
  *key = new (std::nothrow) RegKeyImpl{opened};
  if (*key) return kErrorSuccess;
  ::RegCloseKey(opened);
  return kErrorOutOfMemory;
}

}  // namespace

long raw::regOpenKey(RegRoot root, const char* subKey, RegKey* key) {
  if (!key) return kErrorInvalidParameter;
  *key = nullptr;
  HKEY opened = nullptr;
  // Readers and writers share this call; a key the user may only read
  // (much of HKEY_LOCAL_MACHINE) is opened for reading.
  long rc = ::RegOpenKeyExA(rootKey(root), subKey ? subKey : "", 0, KEY_READ | KEY_WRITE, &opened);
  // A key opened this way answers writes with the system's refusal at regSetValue.
  if (rc == ERROR_ACCESS_DENIED)
    rc = ::RegOpenKeyExA(rootKey(root), subKey ? subKey : "", 0, KEY_READ, &opened);
  return rc == ERROR_SUCCESS ? wrap(opened, key) : rc;
}

long raw::regCreateKey(RegRoot root, const char* subKey, RegKey* key) {
  if (!key) return kErrorInvalidParameter;
  *key = nullptr;
  HKEY opened = nullptr;
  long rc = ::RegCreateKeyExA(rootKey(root), subKey ? subKey : "", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &opened,
                              nullptr);
  return rc == ERROR_SUCCESS ? wrap(opened, key) : rc;
}

long raw::regQueryValue(RegKey key, const char* name, std::uint32_t* type, void* data,
                        std::uint32_t* length) {
  if (!key) return kErrorInvalidHandle;
  // Without length the system would have no bound for data.
  if (data && !length) return kErrorInvalidParameter;
  DWORD valueType = 0;
  // The size goes in as the room and comes back as the value's size: a 40-byte value asked into 16
  // bytes gives ERROR_MORE_DATA with *length 40, so the caller can grow its buffer and ask again.
  DWORD size = length ? *length : 0;
  long rc = ::RegQueryValueExA(key->key, name, nullptr, &valueType, static_cast<BYTE*>(data),
                               length ? &size : nullptr);
  if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    if (type) *type = valueType;
    if (length) *length = size;
  }
  return rc;
}

long raw::regSetValue(RegKey key, const char* name, std::uint32_t type, const void* data,
                      std::uint32_t length) {
  if (!key) return kErrorInvalidHandle;
  // Null data is allowed only with length 0, which stores an empty value.
  if (!data && length) return kErrorInvalidParameter;
  long rc = ::RegSetValueExA(key->key, name, 0, type, static_cast<const BYTE*>(data), length);
  return rc;
}

long raw::regDeleteValue(RegKey key, const char* name) {
  if (!key) return kErrorInvalidHandle;
  long rc = ::RegDeleteValueA(key->key, name);
  return rc;
}

long raw::regEnumKey(RegKey key, std::uint32_t index, std::string* name) {
  if (!key || !name) return kErrorInvalidHandle;
  char buffer[256];  // a key name holds at most 255 characters
  // On success size becomes the name's length without its terminator; an index past the last key
  // is answered with ERROR_NO_MORE_ITEMS.
  DWORD size = sizeof buffer;
  long rc = ::RegEnumKeyExA(key->key, index, buffer, &size, nullptr, nullptr, nullptr, nullptr);
  if (rc == ERROR_SUCCESS) name->assign(buffer, size);
  return rc;
}

std::string regLastRefusal() { return std::string(); }

long regCloseKey(RegKey key) {
  if (!key) return kErrorInvalidHandle;
  // The wrapper is deleted even when the close fails, so key must not be used afterwards.
  long rc = ::RegCloseKey(key->key);
  delete key;
  return rc;
}

// The registry answers from memory already: nothing to hold.
RegistryReadHold::RegistryReadHold() { counted_ = false; }
RegistryReadHold::~RegistryReadHold() = default;

}  // namespace zw::plat
