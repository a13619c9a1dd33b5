#include "platform/posix/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zw::plat::paths {
namespace {

// Inside a set-user-ID program the environment is the caller's: it must not
// choose the files such a program writes.
std::string env(const char* name) {
  const char* v = ::secure_getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// $HOME, else the home the user database gives for this user; "" when
// neither names one (nothing is then written: a shared folder such as /tmp
// would let another user plant the files first).
std::string home() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::string();
  return found->pw_dir;
}

std::string xdg(const char* var, const char* fallback) {
  std::string base = env(var);
  if (base.empty()) {
    std::string h = home();
    if (h.empty()) return std::string();
    base = h + fallback;
  }
  return base + "/zelwire";
}

}  // namespace

std::string userRegistryFile() {
  std::string h = env("ZELWIRE_HOME");
  if (!h.empty()) return h + "/registry.reg";
  std::string dir = xdg("XDG_CONFIG_HOME", "/.config");
  return dir.empty() ? std::string() : dir + "/registry.reg";
}

std::string machineRegistryFile() {
  std::string h = env("ZELWIRE_HOME");
  if (!h.empty()) return h + "/machine.reg";
  return "/var/lib/zelwire/machine.reg";
}

std::string stateDirectory() {
  std::string h = env("ZELWIRE_HOME");
  if (!h.empty()) return h;
  return xdg("XDG_STATE_HOME", "/.local/state");
}

bool ownedSafely(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string whyUntrusted(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  return path + " is writable by other users";
}

bool makeDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && ownedSafely(st);
  std::string parent = parentOf(dir);
  if (!parent.empty() && parent != dir && ::stat(parent.c_str(), &st) != 0 &&
      !makeDirectories(parent))
    return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ownedSafely(st);
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

}  // namespace zw::plat::paths
