// HTTP header sets and copying one into another (a follower forwarding a call to its leader
// passes the caller's headers on).
//
// Names are held in canonical form: the first letter and every letter after a hyphen in upper
// case, the others in lower case ("content-type" -> "Content-Type"). A name holding a byte that
// may not appear in a header name (a space, a colon, a non-ASCII byte) is kept as given.
//
// Thread safety: a Header is a plain value; concurrent reads are safe, writes need the caller's
// lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"

namespace commons::http::header {

// RFC 7230 token characters, the bytes of header names and methods: letters, digits and
// !#$%&'*+-.^_`|~.
bool IsTokenByte(unsigned char c);
// A non-empty text of token characters only.
bool IsToken(std::string_view s);

// The canonical form of a header name; a name that is not a valid token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Appends a value under the canonical form of the name.
  void Add(std::string_view name, std::string value);
  // Replaces every value under the name with one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value under the name, or the empty text.
  std::string Get(std::string_view name) const;
  // Every value under the name, in the order added; empty when there is none.
  const std::vector<std::string>& Values(std::string_view name) const;

  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  bool operator==(const Header&) const = default;

 private:
  Map entries_;
};

// Appends every value of src to dst under its canonical name, after the values dst already
// holds; nothing is removed or replaced. A null src copies nothing; a null dst fails with
// "cannot copy to nil dst".
Status AddAll(Header* dst, const Header* src);

}  // namespace commons::http::header
