#include "commons/http/header/media_type.h"

#include <utility>

#include "commons/http/header/header.h"
#include "commons/utils/stringutil/stringutil.h"

namespace commons::http::header {
namespace {

Error MediaTypeError(std::string text) {
  return Error(kinds::kInvalidArgument, "mime: " + std::move(text));
}

// The longest run of token bytes at the front.
std::string_view TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenByte(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted-string at the front (the opening quote included); backslash escapes one byte.
Result<std::string> TakeQuoted(std::string_view& s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      if (++i == s.size()) break;
      c = s[i];
    }
    out.push_back(c);
  }
  return Unexpected(MediaTypeError("unterminated quoted-string"));
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType out;
  std::string_view rest = stringutil::TrimSpace(value);
  std::string_view type = TakeToken(rest);
  if (type.empty()) return Unexpected(MediaTypeError("no media type"));
  out.type = stringutil::ToLowerAscii(type);
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    std::string_view subtype = TakeToken(rest);
    if (subtype.empty()) return Unexpected(MediaTypeError("expected token after slash"));
    out.type += "/" + stringutil::ToLowerAscii(subtype);
  }
  rest = stringutil::TrimSpace(rest);
  while (!rest.empty()) {
    if (rest.front() != ';') return Unexpected(MediaTypeError("invalid media parameter"));
    rest = stringutil::TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing semicolon
    std::string name = stringutil::ToLowerAscii(TakeToken(rest));
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return Unexpected(MediaTypeError("invalid media parameter"));
    }
    rest.remove_prefix(1);
    std::string paramValue;
    if (!rest.empty() && rest.front() == '"') {
      auto quoted = TakeQuoted(rest);
      if (!quoted) return Unexpected(std::move(quoted).error());
      paramValue = std::move(*quoted);
    } else {
      std::string_view token = TakeToken(rest);
      if (token.empty()) return Unexpected(MediaTypeError("invalid media parameter"));
      paramValue = std::string(token);
    }
    if (!out.params.emplace(std::move(name), std::move(paramValue)).second) {
      return Unexpected(MediaTypeError("duplicate parameter name"));
    }
    rest = stringutil::TrimSpace(rest);
  }
  return out;
}

}  // namespace commons::http::header
