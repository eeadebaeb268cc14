// Repository paths from outside ("<repository key>/<path>") before they go into a Depotry URL
// that carries ferrant's own token. The check refuses whatever could change which endpoint
// receives the request; the encoder makes every other byte plain data of its segment.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace ferrant::store {

// Ok for a path that may be sent: after one leading "/" is dropped, it is not empty and has no
// empty, "." or ".." segment, no backslash and no control character. Failures are of kind
// kBadRepoPath (blob_store.h), so a route can answer 400 before it starts a stream.
commons::Status CheckRepoPath(std::string_view path);

// The checked path without its leading "/", each segment percent-encoded by the RFC 3986
// path-segment rules ("%", "?", "#", spaces and non-ASCII bytes become escapes; letters, digits,
// "-._~!$&'()*+,;=:@" stay). An ordinary path comes back unchanged.
commons::Result<std::string> EncodeRepoPath(std::string_view path);

}  // namespace ferrant::store
