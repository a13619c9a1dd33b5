// The registry stand-in's file.  Whatever text is read is written back byte
// for byte, and reads again as the same document.  A document made through
// the write path (names of any bytes but line breaks, values of any type and
// bytes), on top of any text it may write, reads back with every value set.
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/platform.h"
#include "platform/posix/regfile.h"

namespace {

using zw::plat::reg::Document;

bool sameDocument(const Document& a, const Document& b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (std::size_t i = 0; i < a.keys.size(); ++i) {
    const auto& ka = a.keys[i];
    const auto& kb = b.keys[i];
    if (ka.path != kb.path || ka.values.size() != kb.values.size()) return false;
    for (std::size_t j = 0; j < ka.values.size(); ++j) {
      const auto& va = ka.values[j];
      const auto& vb = kb.values[j];
      if (va.name != vb.name || va.type != vb.type || va.data != vb.data) return false;
    }
  }
  return true;
}

bool hasLineBreak(const std::string& s) { return s.find('\n') != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zw::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  if (mode & 1) {
    const std::string_view text = in.rest();
    const Document first = zw::plat::reg::parse(text);
    const std::string written = zw::plat::reg::format(first);
    ZW_FUZZ_CHECK(written == text);
    const Document second = zw::plat::reg::parse(written);
    ZW_FUZZ_CHECK(sameDocument(first, second));
    return 0;
  }

  // The write path: keys under a root, values set one by one, on a file with
  // comments, blank lines and both line ends.  What was set is what is read,
  // and every line it did not change is still there.
  const std::string base =
      (mode & 2) ? "REGEDIT4\r\n; kept\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"x\"=word:1\r\n"
                 : "REGEDIT4\n# kept\n\n[HKEY_CURRENT_USER\\A]\n\"x\"=dword:00000001";
  Document doc = zw::plat::reg::parse(base);
  Document model = zw::plat::reg::parse(base);
  std::string path = "HKEY_CURRENT_USER";
  while (in.left() > 0) {
    const std::uint8_t step = in.byte();
    std::string name = in.text();
    if (hasLineBreak(name)) continue;
    if (step % 3 == 0) {
      // A subkey as the platform layer spells it: no trailing backslash.
      while (!name.empty() && name.back() == '\\') name.pop_back();
      if (name.empty()) continue;
      path = "HKEY_CURRENT_USER\\" + name;
      doc.ensure(path);
      if (!model.find(path)) model.keys.push_back(zw::plat::reg::Key{path, {}});
      continue;
    }
    std::uint32_t type = step % 3 == 1 ? zw::plat::kRegDword : zw::plat::kRegSz;
    if (step & 0x80) type = in.byte();
    std::string bytes = in.text();
    if (type == zw::plat::kRegSz) bytes.push_back('\0');
    zw::plat::reg::Value value{name, type, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    doc.set(path, value);
    zw::plat::reg::Key* key = model.find(path);
    if (!key) {
      model.keys.push_back(zw::plat::reg::Key{path, {}});
      key = &model.keys.back();
    }
    if (auto* old = key->find(name))
      *old = std::move(value);
    else
      key->values.push_back(std::move(value));
  }
  const std::string written = zw::plat::reg::format(doc);
  const Document back = zw::plat::reg::parse(written);
  ZW_FUZZ_CHECK(back.writable());
  for (const auto& key : model.keys) {
    // A key made where it is the parent of another is there without a line.
    if (key.values.empty()) {
      ZW_FUZZ_CHECK(back.exists(key.path));
      continue;
    }
    const auto* read = back.find(key.path);
    ZW_FUZZ_CHECK(read != nullptr);
    for (const auto& value : key.values) {
      const auto* v = read->find(value.name);
      ZW_FUZZ_CHECK(v && v->type == value.type && v->data == value.data);
    }
  }
  for (const char* line : {"; kept", "# kept"})
    if (base.find(line) != std::string::npos)
      ZW_FUZZ_CHECK(written.find(line) != std::string::npos);
  return 0;
}
