#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

#include <algorithm>
#include <iterator>

#include "commons/base/format.h"
#include "commons/sysenv/home/home.h"

namespace p2p::common::sanitize_wrapper {
namespace {

struct Fold {
  char32_t first;
  char32_t last;
  const char* ascii;
};

// Sorted by code point.
constexpr Fold kFolds[] = {
    {0x00C0, 0x00C4, "A"},  {0x00C5, 0x00C5, "AA"}, {0x00C6, 0x00C6, "AE"}, {0x00C7, 0x00C7, "C"},
    {0x00C8, 0x00CB, "E"},  {0x00CC, 0x00CF, "I"},  {0x00D0, 0x00D0, "D"},  {0x00D1, 0x00D1, "N"},
    {0x00D2, 0x00D5, "O"},  {0x00D6, 0x00D6, "OE"}, {0x00D8, 0x00D8, "OE"}, {0x00D9, 0x00DB, "U"},
    {0x00DC, 0x00DC, "UE"}, {0x00DD, 0x00DD, "Y"},  {0x00DE, 0x00DE, "TH"}, {0x00DF, 0x00DF, "ss"},
    {0x00E0, 0x00E3, "a"},  {0x00E4, 0x00E4, "ae"}, {0x00E5, 0x00E5, "aa"}, {0x00E6, 0x00E6, "ae"},
    {0x00E7, 0x00E7, "c"},  {0x00E8, 0x00EB, "e"},  {0x00EC, 0x00EF, "i"},  {0x00F0, 0x00F0, "d"},
    {0x00F1, 0x00F1, "n"},  {0x00F2, 0x00F5, "o"},  {0x00F6, 0x00F6, "oe"}, {0x00F8, 0x00F8, "oe"},
    {0x00F9, 0x00FB, "u"},  {0x00FC, 0x00FC, "ue"}, {0x00FD, 0x00FD, "y"},  {0x00FE, 0x00FE, "th"},
    {0x00FF, 0x00FF, "y"},  {0x0141, 0x0141, "L"},  {0x0142, 0x0142, "l"},  {0x0144, 0x0144, "n"},
    {0x014D, 0x014D, "o"},  {0x0152, 0x0152, "OE"}, {0x0153, 0x0153, "oe"}, {0x015B, 0x015B, "s"},
    {0x016B, 0x016B, "u"},  {0x017C, 0x017C, "z"},  {0x1E9E, 0x1E9E, "SS"},
};

const char* Folded(char32_t c) {
  const Fold* end = std::end(kFolds);
  const Fold* it = std::lower_bound(std::begin(kFolds), end, c,
                                    [](const Fold& f, char32_t v) { return f.last < v; });
  return it != end && it->first <= c ? it->ascii : nullptr;
}

bool Allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '/' || c == '\\' || c == ':' || c == '.';
}

// Decodes one UTF-8 character at the start of `s` (non-empty) by the strict rules (no overlong
// forms, no surrogates, nothing past U+10FFFF); the length is 0 for an invalid byte.
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Appends one path element, already free of "..", folded and replaced.
void AppendElement(std::string_view elem, std::string& out) {
  size_t i = 0;
  while (i < elem.size()) {
    auto c = static_cast<unsigned char>(elem[i]);
    if (c < 0x80) {
      out.push_back(Allowed(c) ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    auto [cp, len] = DecodeUtf8(elem.substr(i));
    if (len == 0) {
      out.push_back('-');
      ++i;
      continue;
    }
    const char* ascii = Folded(cp);
    out += ascii != nullptr ? ascii : "-";
    i += len;
  }
}

}  // namespace

std::string Path(std::string_view name) {
  // Removing ".." pairs turns every run of n full stops into n mod 2 of them; UTF-8 never holds
  // an ASCII byte inside a longer character, so the work goes element by element on the bytes.
  std::string out;
  out.reserve(name.size() + 1);
  const bool rooted = !name.empty() && name.front() == '/';
  if (rooted) out.push_back('/');
  std::string elem;
  size_t i = 0;
  while (i <= name.size()) {
    size_t end = std::min(name.find('/', i), name.size());
    elem.clear();
    for (size_t j = i; j < end;) {
      if (name[j] != '.') {
        elem.push_back(name[j++]);
        continue;
      }
      size_t run = j;
      while (j < end && name[j] == '.') ++j;
      if ((j - run) % 2 == 1) elem.push_back('.');
    }
    if (!elem.empty() && elem != ".") {
      if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
      AppendElement(elem, out);
    }
    i = end + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {

commons::Result<std::filesystem::path> Join(const std::filesystem::path& base,
                                            std::string_view name, bool strict) {
  auto refuse = [&](std::string_view why) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "file name %q %s", name, why));
  };
  if (name.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  std::string_view rel = name;
  if (!rel.empty() && rel.front() == '/') {
    if (strict) return refuse("is absolute");
    rel.remove_prefix(rel.find_first_not_of('/') == std::string_view::npos
                          ? rel.size()
                          : rel.find_first_not_of('/'));
  }
  std::filesystem::path joined;
  for (size_t i = 0; i <= rel.size();) {
    size_t end = std::min(rel.find('/', i), rel.size());
    std::string_view elem = rel.substr(i, end - i);
    if (elem == "..") return refuse("leaves its folder");
    if (!elem.empty() && elem != ".") joined /= elem;
    i = end + 1;
  }
  if (joined.empty()) return refuse("names no file");
  return base / joined;
}

}  // namespace

commons::Result<std::filesystem::path> JoinUnder(const std::filesystem::path& base,
                                                 std::string_view name) {
  return Join(base, name, false);
}

commons::Result<std::filesystem::path> JoinUnderStrict(const std::filesystem::path& base,
                                                       std::string_view name) {
  return Join(base, name, true);
}

commons::Result<std::string> ContainedIn(std::string_view base, std::string_view path) {
  const std::string folder = commons::home::CleanPath(base);
  std::string cleaned = commons::home::CleanPath(path);
  if (path.find('\0') == std::string_view::npos) {
    const std::string prefix = folder == "/" ? folder : folder + "/";
    if (cleaned.size() > prefix.size() && cleaned.compare(0, prefix.size(), prefix) == 0) {
      return cleaned;
    }
  }
  return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                             "path %q is outside of %q", path, folder));
}

}  // namespace p2p::common::sanitize_wrapper
