// The permission scope of an access token: blank-separated words, of which three markers count.
//
//   "applied-permissions/user"            the token applies its user's permissions
//   "applied-permissions/admin"           the token is an administrator's
//   "applied-permissions/groups:<list>"   groups: a comma list up to the next blank, or a
//                                         double-quoted comma list whose names may hold blanks
//
// Other words ("api:*") are skipped. The markers are case-sensitive prefixes. An error reaches the
// caller only when every word before the faulty groups clause is itself a groups clause: after a
// marker or a skipped word the rest is parsed for its effects and its error dropped. Within one
// list names are trimmed and duplicates dropped; "*" together with another name is an error, after
// the names were added. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/error.h"

namespace access_client::tokens {

struct Scope {
  std::vector<std::string> Groups;
  bool User = false;
  bool Admin = false;

  bool operator==(const Scope&) const = default;
};

// An empty scope: no groups, no flags.
Scope NewScope();

// The scope, also when the status is an error ("invalid permission groups: '<list>'", "missing
// closing \" in: '<rest>'"): it then holds what was parsed before the failure.
std::pair<Scope, commons::Status> ParseScope(std::string_view text);

}  // namespace access_client::tokens
