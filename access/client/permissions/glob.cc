#include "access/client/permissions/glob.h"

#include <re2/re2.h>

#include <optional>
#include <string>

#include "commons/base/format.h"

namespace access_client::permissions {
namespace {

// The bytes of one UTF-8 character starting at `i` (one byte for a broken sequence).
size_t CharLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return i + n <= s.size() ? n : 1;
}

// A character written inside an RE2 class: ASCII punctuation escaped, the rest as it is.
void AppendClassChar(std::string& out, std::string_view c) {
  if (c.size() == 1 && !std::isalnum(static_cast<unsigned char>(c[0]))) out.push_back('\\');
  out.append(c);
}

// Deeper nesting of braces is refused, so that a pattern from outside cannot exhaust the stack.
constexpr int kMaxBraceDepth = 64;

class Translator {
 public:
  explicit Translator(std::string_view pattern) : p_(pattern) {}

  // The expression, or none when the pattern is not a glob.
  std::optional<std::string> Translate() {
    std::string out = "(?s)";
    if (!Sequence(out, /*depth=*/0) || i_ != p_.size()) return std::nullopt;
    return out;
  }

 private:
  // Reads up to the end, or inside braces up to the "," or "}" that ends an alternative.
  bool Sequence(std::string& out, int depth) {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (depth > 0 && (c == ',' || c == '}')) return true;
      if (c == '*') {
        if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') {
          out += ".*";
          i_ += 2;
        } else {
          out += "[^/]*";
          ++i_;
        }
      } else if (c == '?') {
        out += "[^/]";
        ++i_;
      } else if (c == '[') {
        if (!Class(out)) return false;
      } else if (c == '{') {
        if (depth >= kMaxBraceDepth || !Alternatives(out, depth + 1)) return false;
      } else if (c == '\\') {
        if (++i_ >= p_.size()) return false;
        Literal(out);
      } else {
        Literal(out);
      }
    }
    return depth == 0;
  }

  void Literal(std::string& out) {
    const size_t n = CharLength(p_, i_);
    out += RE2::QuoteMeta(re2::StringPiece(p_.data() + i_, n));
    i_ += n;
  }

  bool Alternatives(std::string& out, int depth) {
    ++i_;  // "{"
    out += "(?:";
    while (true) {
      if (!Sequence(out, depth)) return false;
      if (i_ >= p_.size()) return false;
      if (p_[i_] == '}') {
        ++i_;
        out += ")";
        return true;
      }
      out += "|";
      ++i_;  // ","
    }
  }

  // One list character, a backslash escaping the next; none at the end of the pattern.
  std::optional<std::string_view> ClassChar() {
    if (i_ < p_.size() && p_[i_] == '\\') ++i_;
    if (i_ >= p_.size()) return std::nullopt;
    const size_t n = CharLength(p_, i_);
    std::string_view c = p_.substr(i_, n);
    i_ += n;
    return c;
  }

  bool Class(std::string& out) {
    ++i_;  // "["
    out += "[";
    if (i_ < p_.size() && p_[i_] == '!') {
      out += "^";
      ++i_;
    }
    bool empty = true;
    while (true) {
      if (i_ >= p_.size()) return false;
      if (p_[i_] == ']') {
        ++i_;
        break;
      }
      auto lo = ClassChar();
      if (!lo) return false;
      AppendClassChar(out, *lo);
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        auto hi = ClassChar();
        if (!hi) return false;
        out += "-";
        AppendClassChar(out, *hi);
      }
      empty = false;
    }
    out += "]";
    return !empty;
  }

  std::string_view p_;
  size_t i_ = 0;
};

}  // namespace

commons::Result<bool> MatchAntPattern(std::string_view pattern, std::string_view s) {
  auto failed = [&] {
    return commons::Unexpected(
        commons::Errorf("glob pattern matcher failed to compile '%v'", pattern));
  };
  auto expression = Translator(pattern).Translate();
  if (!expression) return failed();
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(*expression, options);
  // RE2 refuses what the translation cannot see: a reversed range, or an expression too big.
  if (!re.ok()) return failed();
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace access_client::permissions
