#include "commons/crypto/base58/base58.h"

#include <array>
#include <cstdint>
#include <vector>

#include "commons/base/format.h"

namespace commons::crypto::base58 {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int8_t, 256> kTable = MakeTable();

}  // namespace

Result<std::string> Decode(std::string_view text) {
  if (text.empty()) return Unexpected(Errorf(kinds::kInvalidArgument, "zero length string"));
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // Big-endian base-256 digits of the value, grown as needed.
  std::vector<uint8_t> num;
  num.reserve(text.size());
  for (size_t i = zeros; i < text.size(); ++i) {
    int8_t digit = kTable[static_cast<unsigned char>(text[i])];
    if (digit < 0) {
      return Unexpected(
          Errorf(kinds::kInvalidArgument, "invalid base58 digit (%q)", text.substr(i, 1)));
    }
    uint32_t carry = static_cast<uint32_t>(digit);
    for (auto it = num.rbegin(); it != num.rend(); ++it) {
      carry += static_cast<uint32_t>(*it) * 58;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      num.insert(num.begin(), static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::string out(zeros, '\0');
  out.append(num.begin(), num.end());
  return out;
}

std::string Encode(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == '\0') ++zeros;
  // Big-endian base-58 digits of the value.
  std::vector<uint8_t> digits;
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = static_cast<unsigned char>(bytes[i]);
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      carry += static_cast<uint32_t>(*it) << 8;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.insert(digits.begin(), static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (uint8_t d : digits) out.push_back(kAlphabet[d]);
  return out;
}

}  // namespace commons::crypto::base58
