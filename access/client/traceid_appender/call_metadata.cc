#include "access/client/traceid_appender/call_metadata.h"

#include <any>
#include <memory>

#include "commons/utils/stringutil/stringutil.h"

namespace access_client::traceid_appender {
namespace {

constexpr std::string_view kIncomingKey = "access_client.incoming_metadata";
constexpr std::string_view kPeerKey = "access_client.peer_address";
using MetadataMapPtr = std::shared_ptr<const MetadataMap>;

}  // namespace

commons::Context WithIncomingMetadata(const commons::Context& ctx, const MetadataMap& md) {
  auto lowered = std::make_shared<MetadataMap>();
  for (const auto& [key, value] : md) {
    lowered->emplace(commons::stringutil::ToLowerAscii(key), value);
  }
  return commons::WithValue(ctx, std::string(kIncomingKey), MetadataMapPtr(std::move(lowered)));
}

const MetadataMap* IncomingMetadata(const commons::Context& ctx) {
  const std::any* v = ctx.Value(kIncomingKey);
  if (v == nullptr) return nullptr;
  const auto* p = std::any_cast<MetadataMapPtr>(v);
  return p == nullptr ? nullptr : p->get();
}

std::vector<std::string> IncomingValues(const commons::Context& ctx, std::string_view key) {
  std::vector<std::string> values;
  const MetadataMap* md = IncomingMetadata(ctx);
  if (md == nullptr) return values;
  auto [first, last] = md->equal_range(commons::stringutil::ToLowerAscii(key));
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

commons::Context WithPeerAddress(const commons::Context& ctx, std::string address) {
  return commons::WithValue(ctx, std::string(kPeerKey), std::move(address));
}

std::string PeerAddress(const commons::Context& ctx) { return ctx.StringValue(kPeerKey); }

}  // namespace access_client::traceid_appender
