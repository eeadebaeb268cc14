#include "ferrant/store/repo_path.h"

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "ferrant/store/blob_store.h"

namespace ferrant::store {
namespace {

bool IsSegmentByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

commons::Error Refuse(std::string_view path, std::string_view why) {
  return commons::Errorf(kBadRepoPath, "invalid repository path %q: %s", path, why);
}

}  // namespace

commons::Status CheckRepoPath(std::string_view path) {
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return commons::Unexpected(Refuse(path, "empty"));
  for (unsigned char c : rest) {
    if (c == '\\') return commons::Unexpected(Refuse(path, "backslash"));
    if (c < 0x20 || c == 0x7f) return commons::Unexpected(Refuse(path, "control character"));
  }
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    std::string_view segment = rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty()) return commons::Unexpected(Refuse(path, "empty segment"));
    if (segment == "." || segment == "..") {
      return commons::Unexpected(Refuse(path, "dot segment"));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

commons::Result<std::string> EncodeRepoPath(std::string_view path) {
  if (auto s = CheckRepoPath(path); !s) return commons::Unexpected(s.error());
  if (path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '/' || IsSegmentByte(static_cast<unsigned char>(c))) {
      out.push_back(c);
    } else {
      out.push_back('%');
      commons::crypto::primitives::AppendHex(out, {&c, 1},
                                             commons::crypto::primitives::HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace ferrant::store
