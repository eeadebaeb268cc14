#include "ferrant/log/trace_id.h"

#include <charconv>
#include <optional>

#include "commons/base/format.h"
#include "commons/utils/stringutil/stringutil.h"

namespace ferrant::log {
namespace {

constexpr std::string_view kSpanKey = "ferrant.log.span";

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// 1 to 16 hex digits.
std::optional<uint64_t> ParseHex64(std::string_view s) {
  if (s.empty() || s.size() > 16 || !IsHex(s)) return std::nullopt;
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return v;
}

// 1 to 32 hex digits; the last 16 are the low half.
std::optional<TraceId> ParseTraceId(std::string_view s) {
  if (s.empty() || s.size() > 32) return std::nullopt;
  TraceId id;
  if (s.size() > 16) {
    auto high = ParseHex64(s.substr(0, s.size() - 16));
    if (!high) return std::nullopt;
    id.High = *high;
    s.remove_prefix(s.size() - 16);
  }
  auto low = ParseHex64(s);
  if (!low) return std::nullopt;
  id.Low = *low;
  return id;
}

commons::Error Malformed(std::string_view format, std::string_view header) {
  return commons::Errorf(commons::kinds::kInvalidArgument, "malformed %s span context: %q", format,
                         header);
}

}  // namespace

std::string TraceId::String() const {
  if (High == 0) return commons::Sprintf("%016x", Low);
  return commons::Sprintf("%016x%016x", High, Low);
}

commons::Result<JaegerSpanContext> ParseJaegerSpanContext(std::string_view header) {
  auto parts = commons::stringutil::Split(header, ":");
  if (parts.size() != 4) return commons::Unexpected(Malformed("Jaeger", header));
  auto trace = ParseTraceId(parts[0]);
  auto span = ParseHex64(parts[1]);
  auto parent = ParseHex64(parts[2]);
  auto flags = parts[3].size() <= 2 ? ParseHex64(parts[3]) : std::nullopt;
  if (!trace || !span || !parent || !flags || (trace->High == 0 && trace->Low == 0) || *span == 0) {
    return commons::Unexpected(Malformed("Jaeger", header));
  }
  return JaegerSpanContext{*trace, *span, *parent, static_cast<uint8_t>(*flags)};
}

commons::Result<ZipkinSpanContext> ParseZipkinSpanContext(std::string_view header) {
  auto parts = commons::stringutil::Split(header, "-");
  if (parts.size() < 2 || parts.size() > 4 || (parts[0].size() != 16 && parts[0].size() != 32) ||
      parts[1].size() != 16) {
    return commons::Unexpected(Malformed("Zipkin", header));
  }
  ZipkinSpanContext span;
  auto trace = ParseTraceId(parts[0]);
  auto id = ParseHex64(parts[1]);
  if (!trace || !id || (trace->High == 0 && trace->Low == 0) || *id == 0) {
    return commons::Unexpected(Malformed("Zipkin", header));
  }
  span.TraceID = *trace;
  span.ID = *id;
  if (parts.size() >= 3) {
    if (parts[2] != "0" && parts[2] != "1" && parts[2] != "d") {
      return commons::Unexpected(Malformed("Zipkin", header));
    }
    span.Sampling = std::string(parts[2]);
  }
  if (parts.size() == 4) {
    auto parent = parts[3].size() == 16 ? ParseHex64(parts[3]) : std::nullopt;
    if (!parent) return commons::Unexpected(Malformed("Zipkin", header));
    span.ParentID = *parent;
  }
  return span;
}

commons::Context ContextWithSpan(const commons::Context& parent, SpanContext span) {
  return commons::WithValue(parent, std::string(kSpanKey), std::move(span));
}

const SpanContext* SpanFromContext(const commons::Context& ctx) {
  const std::any* value = ctx.Value(kSpanKey);
  return value != nullptr ? std::any_cast<SpanContext>(value) : nullptr;
}

std::string JaegarTraceIdExtractor::Extract(const commons::Context& ctx) const {
  const SpanContext* span = SpanFromContext(ctx);
  const auto* jaeger = span != nullptr ? std::get_if<JaegerSpanContext>(span) : nullptr;
  return jaeger != nullptr ? jaeger->TraceID.String() : std::string();
}

std::string ZipkinTraceIdExtractor::Extract(const commons::Context& ctx) const {
  const SpanContext* span = SpanFromContext(ctx);
  const auto* zipkin = span != nullptr ? std::get_if<ZipkinSpanContext>(span) : nullptr;
  return zipkin != nullptr ? zipkin->TraceID.String() : std::string();
}

void DelegateTraceIdExtractor::AddTraceIdExtractor(TraceIdExtractorPtr extractor) {
  extractors_.push_back(std::move(extractor));
}

std::string DelegateTraceIdExtractor::Extract(const commons::Context& ctx) const {
  for (const auto& extractor : extractors_) {
    std::string id = extractor->Extract(ctx);
    if (!id.empty()) return id;
  }
  return "";
}

TraceIdExtractorPtr NewFileLoggerTraceIdExtractor() {
  auto delegate = std::make_shared<DelegateTraceIdExtractor>();
  delegate->AddTraceIdExtractor(std::make_shared<JaegarTraceIdExtractor>());
  delegate->AddTraceIdExtractor(std::make_shared<ZipkinTraceIdExtractor>());
  return delegate;
}

}  // namespace ferrant::log
