// Where the POSIX backend keeps what Windows keeps in the system: the
// registry stand-in's files, the trace directory, the Windows directory.
//
//   ZELWIRE_HOME set:  everything lives in that one folder
//                        registry.reg   HKEY_CURRENT_USER
//                        machine.reg    HKEY_LOCAL_MACHINE
//                        (trace file, service trace and log beside them)
//   otherwise:         HKEY_CURRENT_USER  $XDG_CONFIG_HOME/zelwire/registry.reg
//                                         (~/.config/zelwire/registry.reg)
//                      trace directory    $XDG_STATE_HOME/zelwire
//                                         (~/.local/state/zelwire)
//                      HKEY_LOCAL_MACHINE /var/lib/zelwire/machine.reg
//   without HOME the home comes from the user database; without either,
//   HKEY_CURRENT_USER and the trace directory are "" and nothing is written.
//
// Only folders and files owned by this user (or root) and writable by no one
// else are used: another user could otherwise plant what is read or redirect
// what is written.  The variables are ignored in a set-user-ID process.
#pragma once

#include <sys/stat.h>

#include <string>

namespace zw::plat {
void setLastErrorFromErrno(int e);
}

namespace zw::plat::paths {

std::string userRegistryFile();
std::string machineRegistryFile();
std::string stateDirectory();
// mkdir -p with owner-only permissions for what it creates; false on failure,
// for "", and when the folder is not owned safely.  Folders above it that
// exist already are taken as they are.
bool makeDirectories(const std::string& dir);
// Owned by this user or root, and writable by neither group nor others.
bool ownedSafely(const struct stat& st);
// The reason ownedSafely refused path, as a sentence's subject and verb.
std::string whyUntrusted(const std::string& path, const struct stat& st);
// The folder part of a path ("" when it has none).
std::string parentOf(const std::string& path);

}  // namespace zw::plat::paths
