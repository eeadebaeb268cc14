#include "access/client/traceid_appender/traceid_appender.h"

#include <any>
#include <memory>

#include "commons/utils/stringutil/stringutil.h"

namespace access_client::traceid_appender {
namespace {

constexpr std::string_view kMetadataKey = "access_client.outgoing_metadata";
using MetadataPtr = std::shared_ptr<const Metadata>;

const Metadata* Find(const commons::Context& ctx) {
  const std::any* v = ctx.Value(kMetadataKey);
  if (v == nullptr) return nullptr;
  const auto* p = std::any_cast<MetadataPtr>(v);
  return p == nullptr ? nullptr : p->get();
}

}  // namespace

const TraceIdSupplier& DefaultTraceIdSupplier() {
  static const TraceIdSupplier supplier{
      [](const commons::Context& ctx) { return ctx.StringValue(kUberTraceId); },
      std::string(kUberTraceId)};
  return supplier;
}

commons::Context AppendToOutgoingContext(const commons::Context& ctx, std::string_view key,
                                         std::string value) {
  auto md = std::make_shared<Metadata>();
  if (const Metadata* old = Find(ctx)) *md = *old;
  md->emplace_back(commons::stringutil::ToLowerAscii(key), std::move(value));
  return commons::WithValue(ctx, std::string(kMetadataKey), MetadataPtr(std::move(md)));
}

Metadata OutgoingMetadata(const commons::Context& ctx) {
  const Metadata* md = Find(ctx);
  return md == nullptr ? Metadata() : *md;
}

commons::Context AppendTraceIdToOutgoingRequest(const commons::Context& ctx,
                                                const TraceIdSupplier* supplier) {
  if (supplier == nullptr || !supplier->Extract) return ctx;
  std::string traceId = supplier->Extract(ctx);
  if (traceId.empty()) return ctx;
  return AppendToOutgoingContext(ctx, supplier->OutgoingHeader, std::move(traceId));
}

}  // namespace access_client::traceid_appender
