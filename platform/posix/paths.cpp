#include "platform/posix/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zw::plat::paths {
namespace {

// Inside a set-user-ID program the environment is the caller's: it must not
// choose the files such a program writes.  The view is read at once, before
// anything may change the environment.
std::string_view env(const char* name) {
  const char* v = ::secure_getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// The parts one after another, in one allocation: these paths are built on
// every connect.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part.data(), part.size());
  return out;
}

// $HOME, else the home the user database gives for this user; "" when
// neither names one (nothing is then written: a shared folder such as /tmp
// would let another user plant the files first).
std::string home() {
  std::string_view h = env("HOME");
  if (!h.empty()) return std::string(h);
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

// The zelwire folder under an XDG base folder ($var, else the home and
// `fallback`), with `leaf` after it; "" when there is no home.
std::string xdg(const char* var, const char* fallback, std::string_view leaf = {}) {
  std::string_view base = env(var);
  if (!base.empty()) return joined({base, "/zelwire", leaf});
  std::string h = home();
  if (h.empty()) return std::string();
  return joined({h, fallback, "/zelwire", leaf});
}

}  // namespace

std::string userRegistryFile() {
  std::string_view h = env("ZELWIRE_HOME");
  if (!h.empty()) return joined({h, "/registry.reg"});
  return xdg("XDG_CONFIG_HOME", "/.config", "/registry.reg");
}

std::string machineRegistryFile() {
  std::string_view h = env("ZELWIRE_HOME");
  if (!h.empty()) return joined({h, "/machine.reg"});
  return "/var/lib/zelwire/machine.reg";
}

std::string stateDirectory() {
  std::string_view h = env("ZELWIRE_HOME");
  if (!h.empty()) return std::string(h);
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
