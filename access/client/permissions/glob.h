// Path patterns of Depotry's permissions ("Ant" globs) with "/" as the only separator:
//   *       any run of characters other than "/", none included
//   **      any run of characters, "/" included
//   ?       one character other than "/"
//   [a-cx]  one of the listed characters and ranges; [!a-c] one character outside them
//   {a,b}   any one of the alternatives (they may nest, 64 levels deep)
//   \c      the character c itself
// Matching is case-sensitive and covers the whole text.
//
// Patterns come from outside, so they are translated to an anchored RE2 expression, whose
// matching takes time linear in the text: no pattern can make a check backtrack.
//
// Thread safety: pure function.
#pragma once

#include <string_view>

#include "commons/base/error.h"

namespace access_client::permissions {

// Whether the whole of `s` matches; "glob pattern matcher failed to compile '<pattern>'" for a
// pattern that is not a glob (an open bracket or brace, a trailing backslash, an empty or
// reversed list, braces nested too deep, an expression too large for RE2).
commons::Result<bool> MatchAntPattern(std::string_view pattern, std::string_view s);

}  // namespace access_client::permissions
