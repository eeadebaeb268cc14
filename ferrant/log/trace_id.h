// Trace ids of ferrant's log lines: the span context a request context may carry, in the Jaeger
// or the Zipkin format, and the extractors that find its trace id.
//
//   auto span = ParseJaegerSpanContext(request.Header("uber-trace-id"));
//   commons::Context ctx = ContextWithSpan(parent, *span);
//   NewFileLoggerTraceIdExtractor()->Extract(ctx);  // "00000000000000ab", say
//
// A trace id is written in lower-case hex: 16 digits for a 64-bit id, 32 for a 128-bit one.
// The service's own lines pass no request context, so their trace-id field stays blank; a line
// logged with a context that carries a span shows that span's trace id.
//
// Threads: the parsers and extractors hold no mutable state and may be used from any thread;
// a DelegateTraceIdExtractor is filled before it is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace ferrant::log {

struct TraceId {
  uint64_t High = 0;  // 0 for a 64-bit id
  uint64_t Low = 0;
  // 16 hex digits when High is 0, else 32.
  std::string String() const;
};

// The span context of the Jaeger format, as its "uber-trace-id" header carries it:
// {trace-id}:{span-id}:{parent-span-id}:{flags}.
struct JaegerSpanContext {
  TraceId TraceID;
  uint64_t SpanID = 0;
  uint64_t ParentID = 0;  // 0: none
  uint8_t Flags = 0;
};

// The span context of the Zipkin format, as its "b3" header carries it:
// {trace-id}-{span-id}[-{sampling}[-{parent-span-id}]].
struct ZipkinSpanContext {
  TraceId TraceID;
  uint64_t ID = 0;
  uint64_t ParentID = 0;  // 0: none
  std::string Sampling;   // "", "0", "1" or "d"
};

using SpanContext = std::variant<JaegerSpanContext, ZipkinSpanContext>;

// The value of an "uber-trace-id" header: a trace id of 1 to 32 hex digits, span and parent ids
// of 1 to 16, flags of 1 or 2; a zero trace or span id is refused.
commons::Result<JaegerSpanContext> ParseJaegerSpanContext(std::string_view header);
// The value of a "b3" header: a trace id of 16 or 32 hex digits and a span id of 16, then
// optionally the sampling state and a parent id of 16; a zero trace or span id is refused.
commons::Result<ZipkinSpanContext> ParseZipkinSpanContext(std::string_view header);

// A child of `parent` that carries the span; the nearest span wins.
commons::Context ContextWithSpan(const commons::Context& parent, SpanContext span);
// The span the context carries, or null.
const SpanContext* SpanFromContext(const commons::Context& ctx);

class TraceIdExtractor {
 public:
  virtual ~TraceIdExtractor() = default;
  // The trace id of the context's span, or empty text.
  virtual std::string Extract(const commons::Context& ctx) const = 0;
};
using TraceIdExtractorPtr = std::shared_ptr<const TraceIdExtractor>;

// The trace id of a Jaeger span; empty for no span or a Zipkin one.
class JaegarTraceIdExtractor final : public TraceIdExtractor {
 public:
  std::string Extract(const commons::Context& ctx) const override;
};

// The trace id of a Zipkin span; empty for no span or a Jaeger one.
class ZipkinTraceIdExtractor final : public TraceIdExtractor {
 public:
  std::string Extract(const commons::Context& ctx) const override;
};

// The first non-empty result of its extractors, in the order they were added.
class DelegateTraceIdExtractor final : public TraceIdExtractor {
 public:
  void AddTraceIdExtractor(TraceIdExtractorPtr extractor);
  std::string Extract(const commons::Context& ctx) const override;

 private:
  std::vector<TraceIdExtractorPtr> extractors_;
};

// What the file logger uses: Jaeger, then Zipkin.
TraceIdExtractorPtr NewFileLoggerTraceIdExtractor();

}  // namespace ferrant::log
