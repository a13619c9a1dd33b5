/*
 * Loads the zelwire library, fills the Library function pointers from its exports by ordinal, and
 * turns the secure-connection options into environment variables of this process. libraryPath
 * chooses the file. Library::load opens it through os::SharedLibrary, then binds each export with
 * bind and stops at the first one that is missing.
 */
#include "tools/client/library.h"

#include <cstdio>

#include "tools/client/args.h"
#include "tools/client/commands.h"

namespace zw::cli {
namespace {

// Casts the export at ordinal number to the function-pointer type Fn; when the export is missing,
// *out keeps its value and *error names the path and the ordinal.
template <typename Fn>
bool bind(const os::SharedLibrary& library, unsigned number, Fn* out, const std::string& path,
          std::string* error) {
  void* address = library.exportAt(number);
  if (!address) {
    *error = "the library " + path + " does not export ordinal " + std::to_string(number) +
             os::kMissingExportNote;
    return false;
  }
  *out = reinterpret_cast<Fn>(address);
  return true;
}

}  // namespace

// The second field is true only for --ca-file, which is also the one of these two options that
// takesValue lists.
const std::vector<KnownOption> kSecureOptions = {{"--secure", false}, {"--ca-file", true}};

// Both settings reach the library only as environment variables of this process; when --ca-file is
// given more than once, only the last one is used.
bool applySecureOptions(const Arguments& args, std::string* error) {
  if (const std::string* file = args.last("--ca-file")) {
    // Read here first, so a wrong name is the client's plain error rather
    // than a failed handshake.
    std::FILE* f = os::openRegularFile(*file, error);
    if (!f) {
      *error = "cannot read the CA file " + *file + ": " + *error;
      return false;
    }
    std::fclose(f);
    if (!os::setEnvironment("ZELWIRE_CA_FILE", file->c_str())) {
      *error = "cannot hand the CA file to the library";
      return false;
    }
  }
  // Never a plain conversation where a secure one was asked for.
  if (args.has("--secure") && !os::setEnvironment("ZELWIRE_SECURE", "1")) {
    *error = "cannot ask the library for secure conversations";
    return false;
  }
  return true;
}

// Example: with no option and ZELWIRE_LIBRARY set but empty, the default library is used.
std::string libraryPath(const std::string& option) {
  if (!option.empty()) return option;
  std::string env;
  if (os::environment("ZELWIRE_LIBRARY", &env) && !env.empty()) return env;
  return os::defaultLibrary();
}

// The && chain binds in a fixed order and stops at the first missing ordinal, so on false every
// later pointer stays null.
bool Library::load(const std::string& path, std::string* error) {
  if (!library_.open(path, error)) return false;
  return bind(library_, ZOCO_ORD_CREATE, &create, path, error) &&
         bind(library_, ZOCO_ORD_DESTROY, &destroy, path, error) &&
         bind(library_, ZOCO_ORD_CONNECT, &connect, path, error) &&
         bind(library_, ZOCO_ORD_DISCONNECT, &disconnect, path, error) &&
         bind(library_, ZOCO_ORD_SEND, &send, path, error) &&
         bind(library_, ZOCO_ORD_RECEIVE, &receive, path, error) &&
         bind(library_, ZOCO_ORD_PEEK, &peek, path, error) &&
         bind(library_, ZOCO_ORD_FLUSH, &flush, path, error) &&
         bind(library_, ZOCO_ORD_ENCRYPT_PWD, &encryptPwd, path, error) &&
         bind(library_, ZOCO_ORD_ENCRYPT_NEW_PWD, &encryptNewPwd, path, error) &&
         bind(library_, ZOCO_ORD_CONNECTION_CHECK, &connectionCheck, path, error) &&
         bind(library_, ZOCO_ORD_ALIVE, &alive, path, error);
}

}  // namespace zw::cli
