#include "p2p/client/handler/proxy/translate/rewrite.h"

#include <re2/re2.h>

#include <vector>

namespace p2p::client::handler::proxy::translate {
namespace {

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The group a template name stands for; -1 when none. Numbers are decimal without a leading zero
// ("01" is a name, and no group has it).
int GroupIndex(const re2::RE2& re, std::string_view name) {
  bool numeric = !name.empty() && !(name[0] == '0' && name.size() > 1);
  long num = 0;
  for (char c : name) {
    if (c < '0' || c > '9' || num >= 100'000'000) {
      numeric = false;
      break;
    }
    num = num * 10 + (c - '0');
  }
  if (numeric) return num <= re.NumberOfCapturingGroups() ? static_cast<int>(num) : -1;
  const auto& named = re.NamedCapturingGroups();
  auto it = named.find(std::string(name));
  return it == named.end() ? -1 : it->second;
}

void Expand(const re2::RE2& re, std::string_view tmpl, const std::vector<std::string_view>& groups,
            const std::vector<bool>& took_part, std::string& out) {
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t dollar = tmpl.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(tmpl.substr(i));
      return;
    }
    out.append(tmpl.substr(i, dollar - i));
    size_t at = dollar + 1;
    if (at < tmpl.size() && tmpl[at] == '$') {
      out.push_back('$');
      i = at + 1;
      continue;
    }
    std::string_view name;
    size_t next = at;
    if (at < tmpl.size() && tmpl[at] == '{') {
      size_t end = at + 1;
      while (end < tmpl.size() && IsNameByte(tmpl[end])) ++end;
      if (end > at + 1 && end < tmpl.size() && tmpl[end] == '}') {
        name = tmpl.substr(at + 1, end - at - 1);
        next = end + 1;
      }
    } else {
      size_t end = at;
      while (end < tmpl.size() && IsNameByte(tmpl[end])) ++end;
      name = tmpl.substr(at, end - at);
      next = end;
    }
    if (name.empty()) {  // a plain "$"
      out.push_back('$');
      i = at;
      continue;
    }
    int index = GroupIndex(re, name);
    if (index >= 0 && took_part[index]) out.append(groups[index]);
    i = next;
  }
}

// Bytes of the UTF-8 character at `pos` (1 for an invalid or truncated one).
size_t CharWidth(std::string_view text, size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  size_t width = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (pos + width > text.size()) return 1;
  for (size_t k = 1; k < width; ++k) {
    if ((static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) return 1;
  }
  return width;
}

}  // namespace

std::string ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view tmpl) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(ngroups);
  std::vector<std::string_view> groups(ngroups);
  std::vector<bool> took_part(ngroups);
  std::string out;
  size_t last_match_end = 0;
  size_t search = 0;
  while (search <= text.size()) {
    if (!re.Match(text, search, text.size(), re2::RE2::UNANCHORED, pieces.data(), ngroups)) break;
    for (int g = 0; g < ngroups; ++g) {
      took_part[g] = pieces[g].data() != nullptr;
      groups[g] = std::string_view(pieces[g].data(), pieces[g].size());
    }
    const size_t begin = groups[0].data() - text.data();
    const size_t end = begin + groups[0].size();
    out.append(text.substr(last_match_end, begin - last_match_end));
    if (end > last_match_end || begin == 0) {
      Expand(re, tmpl, groups, took_part, out);
    }
    last_match_end = end;
    size_t width = search < text.size() ? CharWidth(text, search) : 0;
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      ++search;  // only at the end of the text
    } else {
      search = end;
    }
  }
  out.append(text.substr(last_match_end));
  return out;
}

}  // namespace p2p::client::handler::proxy::translate
