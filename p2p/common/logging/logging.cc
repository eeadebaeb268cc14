#include "p2p/common/logging/logging.h"

#include <utility>

#include "commons/base/format.h"
#include "commons/log/line_writer.h"

namespace p2p::common {
namespace {

using commons::log::FileConfigPtr;
using commons::log::LoggerLevel;
using commons::log::LoggerPtr;

class loggerBearer final : public LoggerBearer {
 public:
  explicit loggerBearer(commons::log::LoggerFactoryPtr factory) : factory_(std::move(factory)) {}

  LoggerPtr GetLogger(std::string_view name) const override { return factory_->GetLogger(name); }
  LoggerPtr GetTrafficLogger() const override { return factory_->GetTrafficLogger(); }

 private:
  const commons::log::LoggerFactoryPtr factory_;
};

class genericFileConfig final : public commons::log::FileConfig {
 public:
  explicit genericFileConfig(GenericLogConfigAdapter record) : r_(std::move(record)) {}

  bool Compress() const override { return !r_.Decompress; }
  bool Console() const override { return r_.ConsoleOut; }
  std::string FileName() const override { return r_.LogFileName; }
  int KeepLastDecompressed() const override { return r_.KeepLastDecompressed; }
  int MaxAgeDays() const override { return r_.MaxAgeInDays; }
  int MaxFiles() const override { return r_.MaxAmountOfFiles; }
  int MaxSizeMb() const override { return r_.MaxSizeInMb; }
  int RotationIntervalSecs() const override { return r_.RotationIntervalSeconds; }

 private:
  const GenericLogConfigAdapter r_;
};

class serviceLoggerConfig final : public commons::log::LoggerConfig {
 public:
  serviceLoggerConfig(std::string serviceName, const commons::home::TarvosServiceHome& home,
                      LoggerLevel level, const LogConfig& config)
      : serviceName_(std::move(serviceName)),
        logFolder_(home.LogDir()),
        archivedLogFolder_(home.ArchivedLogDir()),
        level_(std::move(level)),
        application_(fileOf(config.GetApplicationLogConfig(), "%s-service.log", true, false)),
        request_(fileOf(config.GetRequestLogConfig(), "%s-request.log", false, false)),
        metrics_(fileOf(config.GetMetricsLogConfig(), "%s-metrics.log", false, false)),
        traffic_(fileOf(config.GetTrafficLogConfig(), "%s-traffic.log", false, true)) {}

  LoggerLevel ApplicationLevel() const override { return level_; }
  // Every logger runs at the service's level.
  LoggerLevel PackageLevel(std::string_view) const override { return {}; }
  FileConfigPtr ApplicationLog() const override { return application_; }
  std::string ArchivedLogFolder() const override { return archivedLogFolder_; }
  std::string LogFolder() const override { return logFolder_; }
  FileConfigPtr MetricsLog() const override { return metrics_; }
  FileConfigPtr RequestLog() const override { return request_; }
  std::string ServiceName() const override { return serviceName_; }
  std::string ServiceNameColor() const override {
    return std::string(commons::log::kDefaultServiceNameColor);
  }
  FileConfigPtr TrafficLog() const override { return traffic_; }

 private:
  FileConfigPtr fileOf(GenericLogConfigAdapter record, std::string_view pattern, bool application,
                       bool traffic) const {
    return AsFileConfig(WithLogDefaults(std::move(record), commons::Sprintf(pattern, serviceName_),
                                        application, traffic));
  }

  const std::string serviceName_;
  const std::string logFolder_;
  const std::string archivedLogFolder_;
  const LoggerLevel level_;
  const FileConfigPtr application_;
  const FileConfigPtr request_;
  const FileConfigPtr metrics_;
  const FileConfigPtr traffic_;
};

}  // namespace

LoggerBearerPtr NewLoggerBearer(commons::log::LoggerFactoryPtr factory) {
  return std::make_shared<loggerBearer>(std::move(factory));
}

const commons::sysconfig::Binding<GenericLogConfigAdapter>& GenericLogConfigAdapterBinding() {
  using commons::sysconfig::Field;
  using R = GenericLogConfigAdapter;
  static const auto* binding = new commons::sysconfig::Binding<R>{
      Field("logFileName", &R::LogFileName),
      Field("maxSizeInMb", &R::MaxSizeInMb),
      Field("maxAmountOfFiles", &R::MaxAmountOfFiles),
      Field("maxAgeInDays", &R::MaxAgeInDays),
      Field("decompress", &R::Decompress),
      Field("keepLastDecompressed", &R::KeepLastDecompressed),
      Field("consoleOut", &R::ConsoleOut),
      Field("rotationIntervalSeconds", &R::RotationIntervalSeconds),
  };
  return *binding;
}

commons::log::FileConfigPtr AsFileConfig(const GenericLogConfigAdapter& record) {
  return std::make_shared<genericFileConfig>(record);
}

GenericLogConfigAdapter WithLogDefaults(GenericLogConfigAdapter record, std::string_view fileName,
                                        bool application, bool traffic) {
  if (record.LogFileName.empty()) record.LogFileName = std::string(fileName);
  if (record.MaxSizeInMb <= 0) record.MaxSizeInMb = kDefaultLogMaxSizeMb;
  if (record.MaxAmountOfFiles == 0) record.MaxAmountOfFiles = kDefaultLogMaxFiles;
  if (record.MaxAgeInDays == 0) record.MaxAgeInDays = kDefaultLogMaxAgeDays;
  if (record.KeepLastDecompressed == 0 && !traffic) {
    record.KeepLastDecompressed = kDefaultLogKeepLastDecompressed;
  }
  if (application) record.ConsoleOut = true;
  return record;
}

LoggerBearerPtr InitLogger(const commons::Context& /*ctx*/, std::string_view serviceName,
                           const commons::home::TarvosServiceHome& home, std::string levelName,
                           const LogConfig& config, commons::log::RotationTimer timer) {
  auto loggerConfig = std::make_shared<const serviceLoggerConfig>(std::string(serviceName), home,
                                                                  std::move(levelName), config);
  return NewLoggerBearer(
      commons::log::InitLoggerFactory(std::move(loggerConfig), ExtractTraceId, std::move(timer)));
}

std::string ExtractTraceId(const commons::Context& ctx) {
  return ctx.StringValue(commons::kTraceIdKey);
}

}  // namespace p2p::common
