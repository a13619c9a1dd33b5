// What the POSIX registry stand-in offers its neighbours in the backend
// beyond the registry calls of platform.h.
#pragma once

#include "platform/platform.h"

namespace zw::plat::registry {

// Drops the parsed copy kept of a root's file, so the next open reads the
// file itself.  A copy is reused while the file's identity, size and time
// stamp are unchanged; a caller about to rewrite the file under a lock wants
// no such guess.
void forgetCachedFile(RegRoot root);

}  // namespace zw::plat::registry
