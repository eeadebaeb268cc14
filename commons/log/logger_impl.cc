#include "commons/log/logger_impl.h"

#include <any>
#include <string>
#include <utility>
#include <vector>

#include "commons/base/error.h"

namespace commons::log {

standardLogger::standardLogger(LevelProvider levelProvider, EventLogger logger,
                               TraceIdExtractor traceIdExtractor, EventFactory eventFactory)
    : levelProvider_(std::move(levelProvider)),
      logger_(std::move(logger)),
      traceIdExtractor_(std::move(traceIdExtractor)),
      eventFactory_(std::move(eventFactory)) {}

bool standardLogger::isLevelEnabled(Level level) const {
  const Level configured = levelProvider_ ? parseLevel(levelProvider_()) : Level::kInfo;
  return LevelPasses(level, configured);
}

void standardLogger::Log(Level level, const Context& ctx, const LocatedFormat& format,
                         std::span<const FormatArg> args) {
  if (level != Level::kPanic) {
    logMessage(level, ctx, format, args);
    return;
  }
  // The stack follows the message on the next line.
  const std::string stack = CurrentStackTrace();
  std::string text(format.text);
  text += "\n%s";
  std::vector<FormatArg> with_stack(args.begin(), args.end());
  with_stack.emplace_back(stack);
  logMessage(level, ctx, LocatedFormat(std::string_view(text), format.where), with_stack);
}

void standardLogger::logMessage(Level level, const Context& ctx, const LocatedFormat& format,
                                std::span<const FormatArg> args) {
  if (!eventFactory_) return;
  std::optional<Event> event = eventFactory_(logger_, level);
  if (!event) return;
  if (traceIdExtractor_) {
    std::string traceId = traceIdExtractor_(ctx);
    if (!traceId.empty()) event->AddText("traceId", std::move(traceId));
  }
  if (const mdcType* mdc = getMdc(ctx)) {
    for (const auto& [key, value] : *mdc) event->AddText(key, value);
  }
  internal::AppendFormat(event->message, format.text, args);
  logger_.Write(std::move(*event), format.where);
}

LoggerPtr NewStandardLogger(LevelProvider levelProvider, EventLogger eventLogger,
                            TraceIdExtractor traceIdExtractor, EventFactory eventFactory) {
  return std::make_shared<standardLogger>(std::move(levelProvider), std::move(eventLogger),
                                          std::move(traceIdExtractor), std::move(eventFactory));
}

Context WithMdc(const Context& parent, mdcType mdc) {
  return WithValue(parent, std::string(mdcKey), std::any(std::move(mdc)));
}

const mdcType* getMdc(const Context& ctx) {
  const std::any* value = ctx.Value(mdcKey);
  return value ? std::any_cast<mdcType>(value) : nullptr;
}

LoggerLevel getPackageLevel(const loggerConfig& config, std::string_view name) {
  if (name.empty()) return config.ApplicationLevel();
  LoggerLevel level = config.PackageLevel(name);
  return level.empty() ? config.ApplicationLevel() : level;
}

}  // namespace commons::log
