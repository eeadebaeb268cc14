// The sanitiser every file name from outside (tracker reports, peer lists, piece requests,
// download targets) goes through, and the one confined join that turns a sanitised name into a
// file under a folder. Pure functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace p2p::common::sanitize_wrapper {

// The sanitised form of a name: every ".." removed (left to right, so "..." leaves "."), the
// result cleaned as a slash-separated path (runs of "/" folded, "." elements and a trailing "/"
// dropped, "." for nothing), common accented letters folded to ASCII, and every other character
// outside [A-Za-z0-9_/\:.] turned into one "-" (as is each byte that is not valid UTF-8).
// An absolute name stays absolute: the text is the key tracker and peers agree on, not a path
// to open. Use JoinUnder to make it one.
std::string Path(std::string_view name);

// `base` joined with `name` so that the result always lies below `base`: leading "/" are
// stripped; a name that names `base` itself ("", ".", "/"), holds a ".." element or a NUL byte
// is refused with an invalid-argument error.
commons::Result<std::filesystem::path> JoinUnder(const std::filesystem::path& base,
                                                 std::string_view name);
// As JoinUnder, but an absolute name is refused too instead of being moved inside `base`.
commons::Result<std::filesystem::path> JoinUnderStrict(const std::filesystem::path& base,
                                                       std::string_view name);

// `path` cleaned by its text alone (commons::home::CleanPath), when that lies strictly below the
// cleaned `base`; otherwise an invalid-argument error. Unlike the joins it moves nothing: a path
// named by a caller is either inside the folder as it stands or refused.
commons::Result<std::string> ContainedIn(std::string_view base, std::string_view path);

}  // namespace p2p::common::sanitize_wrapper
