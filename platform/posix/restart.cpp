#include "platform/posix/restart.h"


#include "platform/platform.h"
#include "platform/posix/delayed.h"
#include "platform/posix/ini.h"
#include "platform/text.h"

namespace zw::plat::restart {
namespace {

bool isNul(const std::string& key) { return equalsNoCase(key, "NUL"); }

// One operation of either list.
struct Step {
  bool deletion = false;
  std::string source;
  std::string target;
  bool replace = false;
};

// Carries the steps out in order.  A deletion of a file that a later move of
// the same list puts back (lockswap's pair) is not carried out on its own:
// the move then replaces the file in one rename, so a move that fails leaves
// the old file in place instead of none.
void carryOut(Outcome::From from, const std::vector<Step>& steps, Report* report) {
  std::vector<bool> folded(steps.size(), false);     // a deletion a move carries out
  std::vector<bool> replaces(steps.size(), false);   // a move that carries one out
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].deletion) continue;
    for (std::size_t j = i + 1; j < steps.size(); ++j) {
      const Step& later = steps[j];
      bool names = later.source == steps[i].source || later.target == steps[i].source;
      if (!names) continue;
      if (!later.deletion && later.target == steps[i].source && !replaces[j]) {
        folded[i] = true;
        replaces[j] = true;
      }
      break;
    }
  }
  std::vector<std::size_t> waiting;  // outcomes of folded deletions, by path
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.deletion) {
      report->outcomes.push_back(Outcome{from, true, step.source, "", 0});
      if (folded[i]) {
        report->outcomes.back().keptForMove = true;
        waiting.push_back(report->outcomes.size() - 1);
      } else {
        report->outcomes.back().error = delayed::deleteAtRestart(step.source);
      }
      continue;
    }
    // A move without a target name is malformed: it must never turn into a deletion.
    if (step.target.empty()) {
      report->outcomes.push_back(
          Outcome{from, false, step.source, "", static_cast<std::uint32_t>(kErrorInvalidParameter)});
      continue;
    }
    bool replacing = replaces[i];
    std::uint32_t error =
        delayed::moveAtRestart(step.source, step.target, step.replace || replacing);
    report->outcomes.push_back(Outcome{from, false, step.source, step.target, error});
    if (!replacing) continue;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      Outcome& deletion = report->outcomes[*it];
      if (deletion.source != step.target) continue;
      // Replaced: the old file is gone as the deletion meant.  Not moved:
      // the old file stays, and the deletion says why it was not carried out.
      deletion.error = error;
      deletion.keptForMove = error != 0;
      waiting.erase(it);
      break;
    }
  }
}

void runPendingList(Report* report) {
  std::vector<delayed::Operation> taken;
  long rc = delayed::editPending(false, [&](std::vector<delayed::Operation>& list, bool* changed) {
    taken.swap(list);
    *changed = !taken.empty();
    return kErrorSuccess;
  });
  if (rc != kErrorSuccess) {
    report->pendingError = static_cast<std::uint32_t>(rc);
    return;
  }
  std::vector<Step> steps;
  for (const delayed::Operation& op : taken) {
    bool replace = !op.target.empty() && op.target.front() == '!';
    steps.push_back(Step{op.target.empty(), op.source, replace ? op.target.substr(1) : op.target,
                         replace});
  }
  carryOut(Outcome::From::PendingList, steps, report);
}

void runWininit(Report* report) {
  std::string path = wininitPath();
  std::vector<ini::Entry> taken;
  {
    delayed::DirectoryLock lock(delayed::windowsDirectory());
    if (lock.error() == kErrorPathNotFound) return;  // no Windows directory, no WININIT.INI
    if (lock.error()) {
      report->wininitError = lock.error();
      return;
    }
    std::string text;
    std::uint32_t error = 0;
    struct stat info{};
    if (!delayed::readTextFile(path, &text, &error, &info)) {
      report->wininitError = error;  // 0: there is no WININIT.INI
      return;
    }
    ini::Document doc = ini::Document::parse(text);
    taken = doc.entries("Rename");
    if (!doc.removeSection("Rename")) return;
    error = delayed::replaceTextFile(path, doc.format(), &info);
    if (error) {
      report->wininitError = error;
      return;
    }
  }
  std::vector<Step> steps;
  for (const ini::Entry& entry : taken) {
    if (isNul(entry.key))
      steps.push_back(Step{true, entry.value, "", false});
    else
      steps.push_back(Step{false, entry.value, entry.key, false});
  }
  carryOut(Outcome::From::Wininit, steps, report);
}

}  // namespace

bool Report::allDone() const {
  if (pendingError || wininitError) return false;
  for (const Outcome& o : outcomes)
    if (o.error) return false;
  return true;
}

std::string wininitPath() { return delayed::windowsDirectory() + "/WININIT.INI"; }

Report simulateRestart() {
  Report report;
  runPendingList(&report);
  runWininit(&report);
  return report;
}

}  // namespace zw::plat::restart
