// The five kinds of failure that steer a download: blame a peer, register on the tracker again,
// plan a new batch, give up, or retry.
//
//   return commons::Unexpected(CriticalPeerError(peer, err));
//   ...
//   if (IsKind(err, kCriticalPeerError)) Count(*PeerIdOf(err));
//
// Each wrapper's text is its cause's text (RecalculateError has a fixed text and no cause), and
// the cause stays in the chain. A kind is read from the error itself, never from its causes: a
// CriticalPeerError wrapped in a NonRecoverableError is non-recoverable. Errors are values; all of
// this is safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "commons/base/error.h"

namespace p2p::client::error_type {

inline const commons::ErrorKind kCriticalPeerError{"critical peer error",
                                                   commons::Code::kUnavailable};
inline const commons::ErrorKind kCriticalTrackerError{"critical tracker error",
                                                      commons::Code::kUnavailable};
inline const commons::ErrorKind kRecalculateError{"recalculate", commons::Code::kAborted};
inline const commons::ErrorKind kNonRecoverableError{"non-recoverable error",
                                                     commons::Code::kInternal};
inline const commons::ErrorKind kRecoverableError{"recoverable error", commons::Code::kUnavailable};

// The text of every RecalculateError.
inline constexpr std::string_view kRecalculateText = "non error to reset and recalculate downloads";

// A failure of the peer at `peerId` (its gRPC address).
commons::Error CriticalPeerError(std::string peerId, commons::Error err);
commons::Error CriticalTrackerError(commons::Error err);
// Not a failure: the batch ended without the whole file; `reason` is for the log line only.
commons::Error RecalculateError(std::string reason);
commons::Error NonRecoverableError(commons::Error err);
commons::Error RecoverableError(commons::Error err);

// Whether the error itself (not one of its causes) is of `kind`.
inline bool IsKind(const commons::Error& err, const commons::ErrorKind& kind) {
  return &err.kind() == &kind;
}

// The peer of a CriticalPeerError; none for any other error.
std::optional<std::string> PeerIdOf(const commons::Error& err);
// The reason of a RecalculateError; none for any other error.
std::optional<std::string> ReasonOf(const commons::Error& err);

}  // namespace p2p::client::error_type
