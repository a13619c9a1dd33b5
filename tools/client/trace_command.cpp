// zelwire trace: the trace file per conversation, with times relative to
// each conversation's first line and the known datastreams decoded.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/client/args.h"
#include "tools/client/commands.h"
#include "tools/client/os.h"
#include "tools/client/trace_reader.h"

namespace zw::cli {
namespace {

// Runs the "trace" command: it checks the selection options, reads the whole trace file into
// memory (refusing folders and files over 256 MiB), parses it with parseTrace and prints a summary
// line followed by renderTrace's text. A requested ID or number that matches no conversation is
// reported here with the not-found status before anything is rendered. The usage text is split in
// two so the platform's default trace path can be printed between the halves.
const char kUsageStart[] =
    "Usage: zelwire trace [FILE] [--conversation ID] [--number N] [--last]\n"
    "Shows the trace file qvxco.trc per conversation, with times in seconds from\n"
    "each conversation's first line.  The data dumps of the datastreams it knows\n"
    "are decoded (server mapper request and reply, seed exchange, start-server\n"
    "request and reply; the password substitute stays masked); other data is\n"
    "shown as hexadecimal.\n"
    "\n"
    "  FILE                the trace file (default: ";
const char kUsageEnd[] =
    ")\n"
    "      --conversation ID  only the conversation(s) with this ID: the address\n"
    "                      the trace shows in square brackets, with or without them\n"
    "      --number N      only conversation N, numbered as listed (1: the first)\n"
    "      --last          only the conversation that began last\n"
    "  -h, --help          show this text\n"
    "\n"
    "The library writes the trace file while the registry value \"trace\" under\n"
    "HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\Internal_Components\\\n"
    "Communication is 1 (lines and data dumps) or another nonzero value (lines only).\n"
    "\n"
    "Exit status: 0 success, 1 no conversation with the ID or number given, 2 a\n"
    "mistake on the command line, 4 the file cannot be read.\n";

// A trace file larger than this is not read whole.
constexpr std::uintmax_t kLargestFile = 256ull << 20;

}  // namespace

// Returns the process exit status; only --conversation, --number and --last are accepted.
int runTrace(const std::vector<std::string>& argv) {
  static const std::vector<KnownOption> known = {
      {"--conversation", true}, {"--number", true}, {"--last", false}};
  Arguments args;
  std::string error;
  if (!parseArguments(argv, known, &args, &error)) return usageError("trace", error);
  if (args.help) {
    // The default path is inserted between the two halves of the usage text.
    std::printf("%s%s%s", kUsageStart, os::kDefaultTraceHelp, kUsageEnd);
    return kExitOk;
  }
  if (args.positionals.size() > 1) return usageError("trace", "give at most one FILE");
  RenderOptions options;
  if (const std::string* given = args.last("--conversation")) {
    // As the trace shows it, "[5600988cffa0]", or without the brackets.
    std::string text = *given;
    // Brackets are removed only as a pair, so "[5600988cffa0" keeps its bracket and fails the
    // digit check below.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
      text = text.substr(1, text.size() - 2);
    // compare(0, 2, ...) works on texts shorter than two characters as well, so this needs no
    // length check.
    if (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0) text = text.substr(2);
    const std::string* id = &text;
    // 1 to 16 hexadecimal digits, the same limit parseLine accepts for a conversation ID in the
    // file.
    bool hex = !id->empty() && id->size() <= 16;
    for (char c : *id)
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!hex)
      return usageError("trace", "--conversation wants the hexadecimal ID of a conversation");
    options.conversation = *id;
  }
  if (const std::string* given = args.last("--number")) {
    std::uint64_t n = 0;
    // Numbering starts at 1, so 0 is refused; the upper bound keeps the value well inside size_t.
    if (!parseDecimal(*given, 1u << 30, &n) || n == 0)
      return usageError("trace", "--number wants a conversation's number from 1, as listed");
    options.number = static_cast<std::size_t>(n);
  }
  options.lastOnly = args.has("--last");

  std::string path = args.positionals.empty() ? os::defaultTracePath() : args.positionals[0];
  std::error_code ec;
  // The error_code overload does not throw; if the check fails it yields false and the open below
  // reports the problem.
  if (std::filesystem::is_directory(path, ec))
    return fail(kExitInput, path + " is a folder, not a trace file");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(kExitInput, "cannot read the trace file " + path + ": " + std::strerror(errno) +
                                " (the library writes it while the registry value \"trace\" "
                                "is nonzero)");
  }
  // The size is measured by seeking to the end; a failing tellg gives -1, which the next check
  // refuses.
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || static_cast<std::uintmax_t>(size) > kLargestFile)
    return fail(kExitInput, "the trace file " + path + " is larger than 256 MiB: cut it first");
  std::ostringstream text;
  // Copies the whole stream into memory; bad() afterwards catches a read error part-way.
  text << in.rdbuf();
  if (in.bad()) return fail(kExitInput, "cannot read the trace file " + path);

  TraceFile trace = parseTrace(text.str());
  // IDs in the file are lowercase, so only A to F are lowered here: "5600988CFFA0" matches
  // "5600988cffa0".
  if (!options.conversation.empty()) {
    std::string wanted;
    for (char c : options.conversation)
      wanted.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    bool found = false;
    for (const TraceConversation& c : trace.conversations) found = found || c.id == wanted;
    if (!found)
      return fail(kExitNotFound, "no conversation " + wanted + " in the trace file " + path +
                                     " (" + std::to_string(trace.conversations.size()) +
                                     " conversations; 'zelwire trace' lists them)");
  }
  // A number of 0 means no filter. With 3 conversations, --number 4 fails here.
  if (options.number > trace.conversations.size())
    return fail(kExitNotFound, "no conversation " + std::to_string(options.number) +
                                   " in the trace file " + path + " (" +
                                   std::to_string(trace.conversations.size()) + " conversations)");
  // The counts cover the whole file, whatever the filters select.
  std::printf("%s: %zu line%s, %zu conversation%s\n\n", path.c_str(), trace.lineCount,
              trace.lineCount == 1 ? "" : "s", trace.conversations.size(),
              trace.conversations.size() == 1 ? "" : "s");
  std::fputs(renderTrace(trace, options).c_str(), stdout);
  return kExitOk;
}

}  // namespace zw::cli
