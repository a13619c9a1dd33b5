#include "tools/client/password.h"

#include <cerrno>
#include <cstring>
#include <cstdio>

#include "tools/client/os.h"

namespace zw::cli {
namespace {

constexpr std::size_t kLongestLine = 4096;

bool readFirstLine(const std::string& path, std::string* out, std::string* error) {
  // The stream reads through a buffer of ours, cleared before it is left:
  // a library's own buffer would keep the password in freed memory.
  char buffer[512];
  // A folder or the null device would read as empty: that is no password,
  // not an empty one.
  std::string why;
  std::FILE* in = os::openRegularFile(path, &why);
  if (!in) {
    *error = "cannot read the password file " + path + ": " + why;
    return false;
  }
  std::setvbuf(in, buffer, _IOFBF, sizeof buffer);
  std::string line;
  line.reserve(kLongestLine + 1);  // no copies left behind by growing
  bool ok = true;
  for (int c; (c = std::getc(in)) != EOF && c != '\n';) {
    if (line.size() >= kLongestLine) {
      *error = "the first line of the password file " + path + " is too long";
      ok = false;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  if (ok && std::ferror(in)) {
    *error = "cannot read the password file " + path + ": " + std::strerror(errno);
    ok = false;
  }
  std::fclose(in);
  volatile char* p = buffer;
  for (std::size_t i = 0; i < sizeof buffer; ++i) p[i] = 0;
  if (ok) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *out = line;
  }
  wipe(&line);
  return ok;
}

bool askTerminal(const char* prompt, std::string* out, std::string* error) {
  std::string line;
  line.reserve(kLongestLine + 1);  // no copies of the typed text left behind
  if (!os::askTerminal(prompt, &line, error)) {
    wipe(&line);
    return false;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *out = line;
  wipe(&line);
  return true;
}

}  // namespace

void wipe(std::string* secret) {
  volatile char* p = secret->data();
  for (std::size_t i = 0; i < secret->size(); ++i) p[i] = 0;
  secret->clear();
}

bool readPassword(const PasswordSource& source, const char* prompt, std::string* out,
                  std::string* error) {
  bool ok;
  if (!source.file.empty()) {
    ok = readFirstLine(source.file, out, error);
  } else if (!source.envName.empty()) {
    ok = os::environment(source.envName.c_str(), out);
    if (!ok) *error = "the environment variable " + source.envName + " is not set";
    // Read once: no child process of ours inherits it.
    os::forgetEnvironment(source.envName.c_str());
  } else {
    ok = askTerminal(prompt, out, error);
  }
  // The library reads a password up to its first zero byte.
  if (ok && out->find('\0') != std::string::npos) {
    wipe(out);
    *error = "the password holds a zero byte";
    return false;
  }
  return ok;
}

}  // namespace zw::cli
