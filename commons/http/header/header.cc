#include "commons/http/header/header.h"

#include <array>

#include "commons/utils/stringutil/stringutil.h"

namespace commons::http::header {
namespace {

// RFC 7230 token characters: letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr std::array<bool, 256> kTokenTable = MakeTokenTable();

}  // namespace

bool IsTokenByte(unsigned char c) { return kTokenTable[c]; }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenTable[c]) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper) {
      c = stringutil::ToLowerAscii(c);
    }
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string value) {
  entries_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  entries_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Del(std::string_view name) { entries_.erase(CanonicalHeaderKey(name)); }

std::string Header::Get(std::string_view name) const {
  const auto& values = Values(name);
  return values.empty() ? std::string() : values.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  static const std::vector<std::string> kNone;
  auto it = entries_.find(CanonicalHeaderKey(name));
  return it == entries_.end() ? kNone : it->second;
}

Status AddAll(Header* dst, const Header* src) {
  if (dst == nullptr) return Unexpected(Error(kinds::kInvalidArgument, "cannot copy to nil dst"));
  if (src == nullptr) return {};
  if (dst == src) {
    // Appending to the lists being read would never end.
    Header copy = *src;
    return AddAll(dst, &copy);
  }
  for (const auto& [name, values] : *src) {
    for (const std::string& v : values) dst->Add(name, v);
  }
  return {};
}

}  // namespace commons::http::header
