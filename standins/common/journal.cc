#include "standins/common/journal.h"

namespace standins::common {

namespace {

// Length of the UTF-8 sequence at `s` (0 when it is not a valid one).
size_t Utf8Sequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool JournalKeepsBody(std::string_view body) {
  if (body.size() > kJournalBodyLimit) return false;
  while (!body.empty()) {
    const unsigned char c = static_cast<unsigned char>(body.front());
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
    size_t n = Utf8Sequence(body);
    if (n == 0) return false;
    body.remove_prefix(n);
  }
  return true;
}

}  // namespace standins::common
