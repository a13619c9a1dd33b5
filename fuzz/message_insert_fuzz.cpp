// Replacing the placeholders %1 to %5 of a message text by inserts, in that
// order.  The text an insert brings is never searched, not even together
// with the text beside it: the result is the same whatever '%' and digits
// the inserts hold (checked by building the message again with each of
// those swapped for a byte found nowhere, and swapping back).  Inserts
// without them give what a plain replace-all gives.  Replacing all five in
// one pass gives the same text as one at a time (checkOnePass).  The view
// that ReportStatus reads always shows the current text.
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "outside/svclib.h"

namespace {

using Inserts = std::optional<std::string>[5];

std::string build(const std::string& text, const Inserts& inserts) {
  static const zw::cfg::Identity product{"Product"};
  static const zw::cfg::Identity component{"Component"};
  zw::svc::Message message(product, component);
  message.setText(text.c_str());
  for (int k = 0; k < 5; ++k) {
    if (inserts[k]) message.replaceInsert("%" + std::to_string(k + 1), *inserts[k]);
  }
  const auto* view = static_cast<const ZoSvMessageView*>(message.address());
  ZW_FUZZ_CHECK(std::strcmp(zelwireMessageText(view), message.text().c_str()) == 0);
  ZW_FUZZ_CHECK(view->text == message.text().c_str());

  return message.text();
}

// All five in one pass give the text the five replacements one at a time
// give, and leave the same text for a later replacement to search (tried
// with a sixth placeholder where no insert is empty).  One difference is meant: one at a time, the
// characters on both sides of an empty insert can join into a placeholder
// ("%" "%1" "5" with an empty %1 becomes "%5", then replaced); one pass
// takes the placeholders only as the text writes them.  So the replacements
// one at a time put in an empty insert as a byte found nowhere, taken out
// again afterwards.
void checkOnePass(const std::string& text, const Inserts& inserts) {
  static const zw::cfg::Identity product{"Product"};
  static const zw::cfg::Identity component{"Component"};
  bool used[256] = {};
  for (unsigned char c : text) used[c] = true;
  for (const auto& insert : inserts)
    if (insert)
      for (unsigned char c : *insert) used[c] = true;
  char gap = 0;
  for (int c = 1; c < 256 && !gap; ++c)
    if (!used[c]) gap = static_cast<char>(c);
  if (!gap) return;
  zw::svc::Message oneByOne(product, component);
  oneByOne.setText(text.c_str());
  for (int k = 0; k < 5; ++k)
    if (inserts[k])
      oneByOne.replaceInsert("%" + std::to_string(k + 1),
                             inserts[k]->empty() ? std::string(1, gap) : *inserts[k]);
  const char* pointers[5] = {};
  for (int k = 0; k < 5; ++k)
    if (inserts[k]) pointers[k] = inserts[k]->c_str();
  zw::svc::Message onePass(product, component);
  onePass.setTextWithInserts(text.c_str(), pointers,
                             [](std::string& out, std::string_view insert) { out += insert; });
  const auto* view = static_cast<const ZoSvMessageView*>(onePass.address());
  ZW_FUZZ_CHECK(view->text == onePass.text().c_str());
  // A later replacement can join characters across an empty insert too, on
  // either side; tried where there is none.
  bool anyEmpty = false;
  for (const auto& insert : inserts) anyEmpty = anyEmpty || (insert && insert->empty());
  if (!anyEmpty) {
    oneByOne.replaceInsert("%6", "<6>");
    onePass.replaceInsert("%6", "<6>");
  }
  std::string expected;
  for (char c : oneByOne.text())
    if (c != gap) expected += c;
  ZW_FUZZ_CHECK(onePass.text() == expected);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string swapped(std::string s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zw::fuzz::Input in(data, size);
  const std::uint8_t present = in.byte();
  const std::string text = in.text();
  Inserts inserts;
  bool plain = true;  // no insert holds a placeholder's character
  for (int k = 0; k < 5; ++k) {
    std::string insert = in.text();
    if (present & (1 << k)) {
      plain = plain && insert.find_first_of("%12345") == std::string::npos;
      inserts[k] = std::move(insert);
    }
  }
  const std::string result = build(text, inserts);
  checkOnePass(text, inserts);

  if (plain) {
    std::string expected = text;
    for (int k = 0; k < 5; ++k)
      if (inserts[k]) expected = replaceAll(expected, "%" + std::to_string(k + 1), *inserts[k]);
    ZW_FUZZ_CHECK(result == expected);
    return 0;
  }

  // Bytes that neither the text nor any insert holds stand in for the
  // placeholders' characters inside the inserts.
  bool used[256] = {};
  for (unsigned char c : text) used[c] = true;
  for (const auto& insert : inserts)
    if (insert)
      for (unsigned char c : *insert) used[c] = true;
  const std::string special = "%12345";
  std::string markers;
  for (int c = 1; c < 256 && markers.size() < special.size(); ++c)
    if (!used[c]) markers.push_back(static_cast<char>(c));
  if (markers.size() < special.size()) return 0;
  Inserts masked;
  for (int k = 0; k < 5; ++k) {
    if (!inserts[k]) continue;
    std::string m = *inserts[k];
    for (std::size_t i = 0; i < special.size(); ++i) m = swapped(m, special[i], markers[i]);
    masked[k] = m;
  }
  std::string back = build(text, masked);
  // Put back only the markers: the text itself holds none.
  for (std::size_t i = 0; i < special.size(); ++i) back = swapped(back, markers[i], special[i]);
  ZW_FUZZ_CHECK(back == result);
  return 0;
}
