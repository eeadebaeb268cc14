// Regular-expression replacement with `$` templates, as the operators' rewrite rules write them.
//
// Template: "$name" or "${name}" stands for a capture group by number or name; a name without
// braces is the longest run of letters, digits and "_" ("$1x" is the group "1x"); "$$" is "$";
// a "$" followed by nothing of that kind is a plain "$"; a group that does not exist or took no
// part in the match is empty text. RE2's own rewrite knows only "\1", hence this code.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace p2p::client::handler::proxy::translate {

// `text` with every non-overlapping match of `re` replaced by the expanded `tmpl`. An empty match
// advances one character and is not replaced right after a previous match.
std::string ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view tmpl);

}  // namespace p2p::client::handler::proxy::translate
