#include "p2p/client/global/error_type/error_type.h"

#include <utility>

namespace p2p::client::error_type {

namespace {

// The payloads, typed so that no other payload of an error is taken for them.
struct PeerIdPayload {
  std::string peerId;
};
struct ReasonPayload {
  std::string reason;
};

commons::Error WrapAsKind(const commons::ErrorKind& kind, commons::Error err) {
  std::string text = err.message();
  return commons::Error(kind, std::move(text), std::move(err));
}

}  // namespace

commons::Error CriticalPeerError(std::string peerId, commons::Error err) {
  return WrapAsKind(kCriticalPeerError, std::move(err))
      .WithPayload(PeerIdPayload{std::move(peerId)});
}

commons::Error CriticalTrackerError(commons::Error err) {
  return WrapAsKind(kCriticalTrackerError, std::move(err));
}

commons::Error RecalculateError(std::string reason) {
  return commons::Error(kRecalculateError, std::string(kRecalculateText))
      .WithPayload(ReasonPayload{std::move(reason)});
}

commons::Error NonRecoverableError(commons::Error err) {
  return WrapAsKind(kNonRecoverableError, std::move(err));
}

commons::Error RecoverableError(commons::Error err) {
  return WrapAsKind(kRecoverableError, std::move(err));
}

std::optional<std::string> PeerIdOf(const commons::Error& err) {
  if (!IsKind(err, kCriticalPeerError)) return std::nullopt;
  const PeerIdPayload* p = err.FindPayload<PeerIdPayload>();
  return p ? std::optional<std::string>(p->peerId) : std::nullopt;
}

std::optional<std::string> ReasonOf(const commons::Error& err) {
  if (!IsKind(err, kRecalculateError)) return std::nullopt;
  const ReasonPayload* p = err.FindPayload<ReasonPayload>();
  return p ? std::optional<std::string>(p->reason) : std::nullopt;
}

}  // namespace p2p::client::error_type
