// fuzz_ant_glob: the permission glob matcher on arbitrary patterns and paths. The first byte
// gives the pattern's length, the rest of the input is the pattern and then the path. Every call
// answers a match or the one refusal text; for UTF-8 patterns and paths the answer is checked
// against a reference matcher written from the header's grammar, which refuses what the matcher
// must refuse. A long path made from the input checks that no pattern makes matching slow (the
// run's timeout catches that).
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/client/permissions/glob.h"
#include "fuzz_common.h"

namespace {

constexpr size_t kMaxText = 256;  // code points the reference follows
using Positions = std::bitset<kMaxText + 1>;

// Valid UTF-8 as code points (no surrogates, no overlong forms), or none.
std::optional<std::vector<uint32_t>> CodePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80             ? 1
               : (b & 0xE0) == 0xC0 ? 2
               : (b & 0xF0) == 0xE0 ? 3
               : (b & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    uint32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (cb & 0x3F);
    }
    static constexpr uint32_t kMinOf[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMinOf[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += n;
  }
  return out;
}

// The pattern as a tree, read by the header's grammar.
struct Node {
  enum Kind { kLiteral, kStar, kDoubleStar, kQuestion, kClass, kAlternatives };
  explicit Node(Kind k, uint32_t c = 0) : kind(k), literal(c) {}
  Kind kind;
  uint32_t literal;
  bool negated = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::vector<std::vector<Node>> alternatives;
};

class Reader {
 public:
  explicit Reader(const std::vector<uint32_t>& p) : p_(p) {}

  std::optional<std::vector<Node>> Read() {
    auto seq = Sequence(0);
    if (!seq || i_ != p_.size()) return std::nullopt;
    return seq;
  }

 private:
  std::optional<std::vector<Node>> Sequence(int depth) {
    std::vector<Node> seq;
    while (i_ < p_.size()) {
      const uint32_t c = p_[i_];
      if (depth > 0 && (c == ',' || c == '}')) return seq;
      if (c == '*') {
        const bool twice = i_ + 1 < p_.size() && p_[i_ + 1] == '*';
        seq.push_back(Node(twice ? Node::kDoubleStar : Node::kStar));
        i_ += twice ? 2 : 1;
      } else if (c == '?') {
        seq.push_back(Node(Node::kQuestion));
        ++i_;
      } else if (c == '[') {
        auto n = Class();
        if (!n) return std::nullopt;
        seq.push_back(std::move(*n));
      } else if (c == '{') {
        if (depth >= 64) return std::nullopt;
        ++i_;
        Node n(Node::kAlternatives);
        while (true) {
          auto alt = Sequence(depth + 1);
          if (!alt || i_ >= p_.size()) return std::nullopt;
          n.alternatives.push_back(std::move(*alt));
          if (p_[i_++] == '}') break;
        }
        seq.push_back(std::move(n));
      } else {
        if (c == '\\' && ++i_ >= p_.size()) return std::nullopt;
        seq.push_back(Node(Node::kLiteral, p_[i_++]));
      }
    }
    if (depth > 0) return std::nullopt;
    return seq;
  }

  std::optional<uint32_t> ClassChar() {
    if (i_ < p_.size() && p_[i_] == '\\') ++i_;
    if (i_ >= p_.size()) return std::nullopt;
    return p_[i_++];
  }

  std::optional<Node> Class() {
    ++i_;
    Node n(Node::kClass);
    if (i_ < p_.size() && p_[i_] == '!') {
      n.negated = true;
      ++i_;
    }
    while (true) {
      if (i_ >= p_.size()) return std::nullopt;
      if (p_[i_] == ']') {
        ++i_;
        break;
      }
      auto lo = ClassChar();
      if (!lo) return std::nullopt;
      uint32_t hi = *lo;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        auto h = ClassChar();
        if (!h || *h < *lo) return std::nullopt;
        hi = *h;
      }
      n.ranges.emplace_back(*lo, hi);
    }
    if (n.ranges.empty()) return std::nullopt;
    return n;
  }

  const std::vector<uint32_t>& p_;
  size_t i_ = 0;
};

// The positions of the text where a match of `seq` from any of `from` can end.
Positions Ends(const std::vector<Node>& seq, Positions from, const std::vector<uint32_t>& t) {
  const size_t n = t.size();
  for (const Node& node : seq) {
    Positions next;
    // Ends is a union over the starting positions, so alternatives take them all at once.
    if (node.kind == Node::kAlternatives) {
      for (const auto& alt : node.alternatives) next |= Ends(alt, from, t);
    }
    for (size_t p = 0; p <= n && node.kind != Node::kAlternatives; ++p) {
      if (!from[p]) continue;
      switch (node.kind) {
        case Node::kLiteral:
          if (p < n && t[p] == node.literal) next.set(p + 1);
          break;
        case Node::kQuestion:
          if (p < n && t[p] != '/') next.set(p + 1);
          break;
        case Node::kStar:
          for (size_t q = p;; ++q) {
            next.set(q);
            if (q == n || t[q] == '/') break;
          }
          break;
        case Node::kDoubleStar:
          for (size_t q = p; q <= n; ++q) next.set(q);
          break;
        case Node::kClass: {
          if (p >= n) break;
          bool in = std::any_of(node.ranges.begin(), node.ranges.end(),
                                [&](const auto& r) { return r.first <= t[p] && t[p] <= r.second; });
          if (in != node.negated) next.set(p + 1);
          break;
        }
        case Node::kAlternatives:
          break;
      }
    }
    from = next;
    if (from.none()) break;
  }
  return from;
}

void CheckAnswer(const commons::Result<bool>& r, std::string_view pattern) {
  if (!r && r.error().message() !=
                "glob pattern matcher failed to compile '" + std::string(pattern) + "'") {
    fuzz::Fail("unexpected error: " + r.error().message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view pattern = rest.substr(0, std::min<size_t>(data[0], rest.size()));
  const std::string_view text = rest.substr(pattern.size());

  const auto got = access_client::permissions::MatchAntPattern(pattern, text);
  CheckAnswer(got, pattern);

  const auto p = CodePoints(pattern);
  const auto t = CodePoints(text);
  if (p && t && t->size() <= kMaxText) {
    const auto tree = Reader(*p).Read();
    if (tree.has_value() != got.has_value()) {
      fuzz::Fail(std::string(tree ? "a glob was refused" : "a non-glob was accepted") +
                 ": pattern '" + std::string(pattern) + "'");
    }
    if (tree) {
      Positions start;
      start.set(0);
      const bool want = Ends(*tree, start, *t)[t->size()];
      if (want != *got) {
        fuzz::Fail("pattern '" + std::string(pattern) + "' on '" + std::string(text) +
                   "': matcher says " + (*got ? "match" : "no match"));
      }
    }
  }

  if (got && !text.empty()) {
    std::string long_text(text);
    while (long_text.size() < 16 * 1024) long_text += long_text;
    CheckAnswer(access_client::permissions::MatchAntPattern(pattern, long_text), pattern);
  }
  return 0;
}
