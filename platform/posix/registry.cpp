// The registry stand-in: each root key is one text file in regedit's export
// format (regfile.h), at the places paths.h names.
//
// A key reads the file as it was when the key was opened (or last written
// through), so the queries made on one key agree with each other (a value's
// size and then its bytes, the names of an enumeration) and cost no further
// look at the file; opening a key sees the file as it is.  A parsed copy is
// kept and reused while the file's identity, size and modification time are
// unchanged.  Under a RegistryReadHold a thread looks at the file once and
// reads that view until the hold ends or a write comes.  A write takes an
// exclusive lock on "<file>.lock", reads the file afresh, changes it and
// puts the new text in place with a rename, so writers of several processes
// lose no update and a crash leaves the old or the new file, never a torn
// one.  Setting a value to what the view holds already writes nothing.  A
// file that cannot be read, that another user owns or may write, or that is
// not a registry export this code reads (a UTF-16 export, say) reads as
// empty and is never written over; standard error says why.
// A change rewrites only the lines of what it changes (regfile.h); a file
// with a line that stops changes is read for what it holds but never
// written: the write answers ERROR_BADDB (1009), and standard error and
// regLastRefusal() name the line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/platform.h"
#include "platform/raw.h"
#include "platform/posix/paths.h"
#include "platform/posix/regfile.h"
#include "platform/posix/registry.h"

namespace zw::plat {

struct RegKeyImpl {
  RegRoot root;
  std::string path;  // full path, root included
  // The file as read at the open; null after a write through the key, so
  // the next query reads it afresh.
  std::shared_ptr<const reg::Document> seen;
  // The key's own entry in `seen`, found at the open; null when the key is
  // there only as the parent of others.
  const reg::Key* entry = nullptr;
  // The names of its subkeys in `seen`, listed at the first enumeration.
  bool childrenListed = false;
  std::vector<std::string> children;
};

namespace {

const char* rootName(RegRoot root) {
  return root == RegRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

std::string fileOf(RegRoot root) {
  return root == RegRoot::CurrentUser ? paths::userRegistryFile() : paths::machineRegistryFile();
}

bool readWhole(int fd, std::string* out) {
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

// The parsed file of one root, reused while the file is unchanged.
struct Snapshot {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  std::shared_ptr<const reg::Document> doc;
};

std::mutex gCacheMutex;
Snapshot gCache[2];

// Counts the writes of the process: a held view older than the last write
// is looked at again.
std::atomic<std::uint64_t> gWrites{0};

// The view of a thread's RegistryReadHold: per root the file as first
// looked at, and the writes counted then.  Reached through a plain pointer,
// so the thread-local storage needs no destructor and never keeps the
// library loaded.
struct HeldView {
  int depth = 0;
  std::shared_ptr<const reg::Document> doc[2];
  std::uint64_t writes[2] = {};
};
thread_local HeldView* tHeld = nullptr;

bool sameFile(const Snapshot& cached, const struct stat& st) {
  return cached.doc && cached.dev == st.st_dev && cached.ino == st.st_ino &&
         cached.size == st.st_size && cached.mtime.tv_sec == st.st_mtim.tv_sec &&
         cached.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Why a registry file's text must not be written over: "" when it is a
// registry export this code reads (or empty), else what it is.
std::string unknownFormat(const std::string& text) {
  std::size_t at = 0;
  if (text.size() >= 2 && ((static_cast<unsigned char>(text[0]) == 0xFF &&
                            static_cast<unsigned char>(text[1]) == 0xFE) ||
                           (static_cast<unsigned char>(text[0]) == 0xFE &&
                            static_cast<unsigned char>(text[1]) == 0xFF)))
    return "UTF-16 text, which is not read";
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
  auto blank = [&](std::size_t i) {
    return text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n';
  };
  while (at < text.size() && blank(at)) ++at;
  if (at == text.size()) return std::string();
  for (const char* header : {"REGEDIT4", "Windows Registry Editor Version 5.00"}) {
    std::size_t end = at + std::strlen(header);
    if (text.compare(at, end - at, header) != 0) continue;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    if (end == text.size() || text[end] == '\r' || text[end] == '\n') return std::string();
  }
  return "no registry export header";
}

// Says once per process what it says about a registry file.
void sayOnce(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> lock(mutex);
  if (!said.insert(line).second) return;
  std::fputs(line.c_str(), stderr);
}

// Says once per file and reason why a registry file is left alone.
void sayLeftAlone(const std::string& file, const std::string& why) {
  sayOnce("Registry file '" + file + "' left alone: " + why + "\n");
}

// A line of the file as it may be shown: bytes outside printable ASCII as
// \xNN, and no more than 100 of them.
std::string shown(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < 100; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  if (text.size() > 100) out += "...";
  return out;
}

std::string describe(const reg::Problem& p) {
  return "line " + std::to_string(p.line) + ": " + p.why + ": " + shown(p.text);
}

// Says what a file holds that is not read: each line once per process.
void sayProblems(const std::string& file, const reg::Document& doc) {
  for (const reg::Problem& p : doc.problems)
    sayOnce("Registry file '" + file + "', " + describe(p) +
            (p.stopsWrites ? " (not read; the file is not written until it is mended)\n"
                           : " (kept as it is, not used)\n"));
}

// Why the last write of this thread was refused, "" after one that was not.
thread_local std::string tLastRefusal;

// Opens a registry file for reading without following a link, and only
// when this user may trust it.  -1 with *missing when there is none.
int openTrusted(const std::string& file, bool* missing) {
  *missing = false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
    } else {
      sayLeftAlone(file, errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    }
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !paths::ownedSafely(st)) {
    sayLeftAlone(file, S_ISREG(st.st_mode) ? paths::whyUntrusted(file, st) : "not a regular file");
    ::close(fd);
    return -1;
  }
  return fd;
}

std::shared_ptr<const reg::Document> lookAtFile(RegRoot root);

// The file of a root as this thread sees it: under a RegistryReadHold the
// view it first looked at, while no write came since.
std::shared_ptr<const reg::Document> load(RegRoot root) {
  const int i = root == RegRoot::CurrentUser ? 0 : 1;
  HeldView* held = tHeld;
  if (!held) return lookAtFile(root);
  const std::uint64_t writes = gWrites.load(std::memory_order_acquire);
  if (held->doc[i] && held->writes[i] == writes) return held->doc[i];
  held->doc[i] = lookAtFile(root);
  held->writes[i] = writes;
  return held->doc[i];
}

std::shared_ptr<const reg::Document> lookAtFile(RegRoot root) {
  static const auto empty = std::make_shared<const reg::Document>();
  std::string file = fileOf(root);
  if (file.empty()) return empty;
  Snapshot& cached = gCache[root == RegRoot::CurrentUser ? 0 : 1];
  // Every read asks the file system: an unchanged file costs one stat and no
  // open.  A file replaced between the stat and the open below is caught by
  // the fstat of what was opened.
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return empty;
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    if (sameFile(cached, st)) return cached.doc;
  }
  bool missing = false;
  int fd = openTrusted(file, &missing);
  if (fd < 0) return empty;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return empty;
  }
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    if (sameFile(cached, st)) {
      ::close(fd);
      return cached.doc;
    }
  }
  std::string text;
  bool ok = readWhole(fd, &text);
  ::close(fd);
  if (!ok) return empty;
  std::string why = unknownFormat(text);
  if (!why.empty()) {
    sayLeftAlone(file, why);
    return empty;
  }
  auto doc = std::make_shared<const reg::Document>(reg::parse(text));
  if (!doc->problems.empty()) sayProblems(file, *doc);
  std::lock_guard<std::mutex> lock(gCacheMutex);
  cached = Snapshot{st.st_dev, st.st_ino, st.st_size, st.st_mtim, doc};
  return doc;
}

// The code for a registry file this code will not rewrite (ERROR_BADDB).
constexpr long kErrorBadDb = 1009;

// Runs change() on the file's current content under the writers' lock and
// puts the result in place atomically.  A file that is there but cannot be
// read, is not trusted, or is not a registry export this code knows is never
// written over: it may hold what the change would lose.
template <typename Change>
long update(RegRoot root, Change change) {
  tLastRefusal.clear();
  std::string file = fileOf(root);
  if (file.empty() || !paths::makeDirectories(paths::parentOf(file))) return kErrorAccessDenied;
  std::string lockName = file + ".lock";
  int lockFd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                      0600);
  if (lockFd < 0) return errno == ENOENT ? kErrorPathNotFound : kErrorAccessDenied;
  struct stat lockInfo;
  if (::fstat(lockFd, &lockInfo) != 0 || !S_ISREG(lockInfo.st_mode) ||
      !paths::ownedSafely(lockInfo)) {
    ::close(lockFd);
    return kErrorAccessDenied;
  }
  while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  long rc = kErrorSuccess;
  reg::Document doc;
  bool missing = false;
  int fd = openTrusted(file, &missing);
  if (fd >= 0) {
    std::string text;
    if (!readWhole(fd, &text)) {
      sayLeftAlone(file, std::strerror(errno));
      rc = kErrorAccessDenied;
    } else if (std::string why = unknownFormat(text); !why.empty()) {
      sayLeftAlone(file, why);
      tLastRefusal = "registry file '" + file + "' is not written: " + why;
      rc = kErrorBadDb;
    } else {
      doc = reg::parse(text);
      if (const reg::Problem* stop = doc.firstStop()) {
        sayProblems(file, doc);
        tLastRefusal = "registry file '" + file + "' is not written: " + describe(*stop);
        rc = kErrorBadDb;
      }
    }
    ::close(fd);
  } else if (!missing) {
    rc = kErrorAccessDenied;
  }
  if (rc == kErrorSuccess) rc = change(doc);
  if (rc == kErrorSuccess) {
    std::string text = reg::format(doc);
    // A fresh name no one can guess or plant beforehand, made exclusively.
    std::string temp = file + ".XXXXXX";
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
      rc = kErrorAccessDenied;
    } else {
      ::fchmod(out, 0600);
      const char* p = text.data();
      std::size_t left = text.size();
      bool ok = true;
      while (left > 0) {
        ssize_t n = ::write(out, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ok = ::fsync(out) == 0 && ok;
      ::close(out);
      if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        rc = kErrorAccessDenied;
      }
    }
  }
  // Held views of every thread look again, whatever the outcome.
  gWrites.fetch_add(1, std::memory_order_acq_rel);
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  return rc;
}

std::string fullPath(RegRoot root, const char* subKey) {
  const char* name = rootName(root);
  const std::size_t nameLength = std::strlen(name), subKeyLength = subKey ? std::strlen(subKey) : 0;
  std::string path;
  path.reserve(nameLength + 1 + subKeyLength);
  path.append(name, nameLength);
  if (subKeyLength) {
    path += '\\';
    path.append(subKey, subKeyLength);
  }
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  return path;
}

// The file as the key sees it: as read at the open, or afresh after a write
// through the key.
std::shared_ptr<const reg::Document> fileSeenBy(const RegKeyImpl* key) {
  return key->seen ? key->seen : load(key->root);
}

// A key or value name holding a line end would write a line of its own into
// the file: a caller's text could then add keys or values.
bool breaksALine(const char* name) {
  return name && std::strpbrk(name, "\r\n") != nullptr;
}

}  // namespace

namespace registry {

void forgetCachedFile(RegRoot root) {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  gCache[root == RegRoot::CurrentUser ? 0 : 1] = Snapshot{};
  gWrites.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace registry

long raw::regOpenKey(RegRoot root, const char* subKey, RegKey* key) {
  if (!key) return kErrorInvalidParameter;
  *key = nullptr;
  std::string path = fullPath(root, subKey);
  auto doc = load(root);
  const reg::Key* entry = doc->find(path);
  if (!entry && path != rootName(root) && !doc->exists(path)) return kErrorFileNotFound;
  *key = new (std::nothrow) RegKeyImpl{root, std::move(path), std::move(doc), entry, false, {}};
  return *key ? kErrorSuccess : 14;  // ERROR_OUTOFMEMORY
}

long raw::regCreateKey(RegRoot root, const char* subKey, RegKey* key) {
  if (!key) return kErrorInvalidParameter;
  *key = nullptr;
  if (breaksALine(subKey)) return kErrorInvalidParameter;
  std::string path = fullPath(root, subKey);
  auto seen = load(root);
  if (!seen->exists(path)) {
    long rc = update(root, [&](reg::Document& doc) {
      doc.ensure(path);
      return kErrorSuccess;
    });
    if (rc != kErrorSuccess) return rc;
    seen = nullptr;
  }
  const reg::Key* entry = seen ? seen->find(path) : nullptr;
  *key = new (std::nothrow) RegKeyImpl{root, std::move(path), std::move(seen), entry, false, {}};
  return *key ? kErrorSuccess : 14;
}

long raw::regQueryValue(RegKey key, const char* name, std::uint32_t* type, void* data,
                        std::uint32_t* length) {
  if (!key) return 6;  // ERROR_INVALID_HANDLE
  std::shared_ptr<const reg::Document> doc;
  const reg::Key* k = key->seen ? key->entry : nullptr;
  if (!key->seen) {
    doc = fileSeenBy(key);
    k = doc->find(key->path);
  }
  if (!k) return kErrorFileNotFound;
  const reg::Value* v = k->find(name ? name : "");
  if (!v) return kErrorFileNotFound;
  if (type) *type = v->type;
  std::uint32_t size = static_cast<std::uint32_t>(v->data.size());
  if (!length) return data ? kErrorInvalidParameter : kErrorSuccess;
  std::uint32_t room = *length;
  *length = size;
  if (!data) return kErrorSuccess;
  if (room < size) return kErrorMoreData;
  if (size) std::memcpy(data, v->data.data(), size);
  return kErrorSuccess;
}

long raw::regSetValue(RegKey key, const char* name, std::uint32_t type, const void* data,
                      std::uint32_t length) {
  if (!key) return 6;
  if (!data && length) return kErrorInvalidParameter;
  if (breaksALine(name)) return kErrorInvalidParameter;
  std::string valueName = name ? name : "";
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Writing what is stored already changes nothing: it takes no lock and
  // rewrites no file (the connect stores the same cached address each time).
  // The comparison reads the file as it is now (or as this thread's held
  // view has it), not as the key saw it.
  {
    auto current = load(key->root);
    const reg::Key* k = current->find(key->path);
    const reg::Value* v = k ? k->find(valueName) : nullptr;
    if (v && v->name == valueName && v->type == type && v->data.size() == length &&
        (length == 0 || std::memcmp(v->data.data(), bytes, length) == 0))
      return kErrorSuccess;
  }
  key->seen = nullptr;
  key->entry = nullptr;
  key->childrenListed = false;
  return update(key->root, [&](reg::Document& doc) {
    doc.set(key->path, reg::Value{valueName, type, std::vector<std::uint8_t>(bytes, bytes + length)});
    return kErrorSuccess;
  });
}

long raw::regDeleteValue(RegKey key, const char* name) {
  if (!key) return 6;
  std::string valueName = name ? name : "";
  key->seen = nullptr;
  key->entry = nullptr;
  key->childrenListed = false;
  return update(key->root, [&](reg::Document& doc) {
    return doc.remove(key->path, valueName) ? kErrorSuccess : kErrorFileNotFound;
  });
}

long raw::regEnumKey(RegKey key, std::uint32_t index, std::string* name) {
  if (!key || !name) return 6;
  // An enumeration asks index after index: the names are listed once per
  // view of the file.
  std::vector<std::string> fresh;
  const std::vector<std::string>* names = &fresh;
  if (key->seen) {
    if (!key->childrenListed) {
      key->children = key->seen->subkeys(key->path);
      key->childrenListed = true;
    }
    names = &key->children;
  } else {
    fresh = fileSeenBy(key)->subkeys(key->path);
  }
  if (index >= names->size()) return 259;  // ERROR_NO_MORE_ITEMS
  *name = (*names)[index];
  return kErrorSuccess;
}

std::string regLastRefusal() { return tLastRefusal; }

long regCloseKey(RegKey key) {
  delete key;
  return kErrorSuccess;
}

RegistryReadHold::RegistryReadHold() {
  if (!tHeld) tHeld = new (std::nothrow) HeldView;
  // Without memory for the view the calls look at the file each time.
  if (!tHeld) return;
  ++tHeld->depth;
  counted_ = true;
}

RegistryReadHold::~RegistryReadHold() {
  if (counted_ && --tHeld->depth == 0) {
    delete tHeld;
    tHeld = nullptr;
  }
}

}  // namespace zw::plat
