#include "p2p/common/logging/logging.h"

#include <utility>

#include "commons/base/format.h"
#include "commons/log/line_writer.h"
#include "commons/utils/stringutil/stringutil.h"

namespace p2p::common {
namespace {

using commons::log::FileConfigPtr;
using commons::log::LoggerLevel;
using commons::log::LoggerPtr;

class LoggerBearerImpl final : public LoggerBearer {
 public:
  explicit LoggerBearerImpl(commons::log::LoggerFactoryPtr factory) : factory_(std::move(factory)) {}

  LoggerPtr GetLogger(std::string_view name) const override { return factory_->GetLogger(name); }
  LoggerPtr GetTrafficLogger() const override { return factory_->GetTrafficLogger(); }

 private:
  const commons::log::LoggerFactoryPtr factory_;
};

class GenericFileConfig final : public commons::log::FileConfig {
 public:
  explicit GenericFileConfig(GenericLogConfigAdapter record) : r_(std::move(record)) {}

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

// The logging configuration of one service in its home.
class HomeBoundLoggerConfigAdapter final : public commons::log::LoggerConfig {
 public:
  HomeBoundLoggerConfigAdapter(std::string serviceName,
                               const commons::home::TarvosServiceHome& home, LoggerLevel level,
                               const LogConfig& config)
      : serviceName_(std::move(serviceName)),
        logFolder_(home.LogDir()),
        archivedLogFolder_(home.ArchivedLogDir()),
        level_(std::move(level)),
        application_(NewLogContextContainer(LogFile::kApplication, serviceName_,
                                            AsFileConfig(config.GetApplicationLogConfig()))),
        request_(NewLogContextContainer(LogFile::kRequest, serviceName_,
                                        AsFileConfig(config.GetRequestLogConfig()))),
        metrics_(NewLogContextContainer(LogFile::kMetrics, serviceName_,
                                        AsFileConfig(config.GetMetricsLogConfig()))),
        traffic_(NewLogContextContainer(LogFile::kTraffic, serviceName_,
                                        AsFileConfig(config.GetTrafficLogConfig()))) {}

  LoggerLevel ApplicationLevel() const override { return level_; }
  LoggerLevel PackageLevel(std::string_view) const override { return level_; }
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
  const std::string serviceName_;
  const std::string logFolder_;
  const std::string archivedLogFolder_;
  const LoggerLevel level_;
  const FileConfigPtr application_;
  const FileConfigPtr request_;
  const FileConfigPtr metrics_;
  const FileConfigPtr traffic_;
};

struct LogFileDefaults {
  std::string_view fileNamePattern;
  bool console;
  int keepLastDecompressed;
};

// The one table of the four files' defaults.
const LogFileDefaults& DefaultsOf(LogFile file) {
  static const LogFileDefaults kApplication{"%s-service.log", true,
                                            kDefaultLogKeepLastDecompressed};
  static const LogFileDefaults kRequest{"%s-request.log", false, kDefaultLogKeepLastDecompressed};
  static const LogFileDefaults kMetrics{"%s-metrics.log", false, kDefaultLogKeepLastDecompressed};
  static const LogFileDefaults kTraffic{"%s-traffic.log", false, 0};
  switch (file) {
    case LogFile::kApplication:
      return kApplication;
    case LogFile::kRequest:
      return kRequest;
    case LogFile::kMetrics:
      return kMetrics;
    case LogFile::kTraffic:
      return kTraffic;
  }
  return kRequest;
}

std::shared_ptr<const LogContextContainer> ContainerWithName(LogFile file, std::string fileName,
                                                             FileConfigPtr configured) {
  const LogFileDefaults& d = DefaultsOf(file);
  return std::make_shared<const LogContextContainer>(
      std::move(fileName), std::move(configured), kDefaultLogMaxFiles,
      kDefaultLogRotationIntervalSecs, d.console, d.keepLastDecompressed);
}

}  // namespace

LoggerBearerPtr NewLoggerBearer(commons::log::LoggerFactoryPtr factory) {
  return std::make_shared<LoggerBearerImpl>(std::move(factory));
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
  return std::make_shared<GenericFileConfig>(record);
}

bool IsLevelDebugOrBelow(const LogConfig& config) {
  std::string level = commons::stringutil::ToLowerAscii(config.GetLogLevel());
  return level == "debug" || level == "trace";
}

LogContextContainer::LogContextContainer(std::string defaultFileName, FileConfigPtr configured,
                                         int defaultMaxFiles, int defaultRotationIntervalSecs,
                                         bool console, int defaultKeepLastDecompressed)
    : defaultFileName_(std::move(defaultFileName)),
      configured_(std::move(configured)),
      defaultMaxFiles_(defaultMaxFiles),
      defaultRotationIntervalSecs_(defaultRotationIntervalSecs),
      console_(console),
      defaultKeepLastDecompressed_(defaultKeepLastDecompressed) {}

bool LogContextContainer::Compress() const { return configured_->Compress(); }
bool LogContextContainer::Console() const { return console_ || configured_->Console(); }
std::string LogContextContainer::FileName() const {
  std::string name = configured_->FileName();
  return name.empty() ? defaultFileName_ : name;
}
int LogContextContainer::KeepLastDecompressed() const {
  int n = configured_->KeepLastDecompressed();
  return n != 0 ? n : defaultKeepLastDecompressed_;
}
int LogContextContainer::MaxAgeDays() const {
  int n = configured_->MaxAgeDays();
  return n != 0 ? n : kDefaultLogMaxAgeDays;
}
int LogContextContainer::MaxFiles() const {
  int n = configured_->MaxFiles();
  return n != 0 ? n : defaultMaxFiles_;
}
int LogContextContainer::MaxSizeMb() const {
  int n = configured_->MaxSizeMb();
  return n > 0 ? n : kDefaultLogMaxSizeMb;
}
int LogContextContainer::RotationIntervalSecs() const {
  int n = configured_->RotationIntervalSecs();
  return n != 0 ? n : defaultRotationIntervalSecs_;
}

std::shared_ptr<const LogContextContainer> NewLogContextContainer(LogFile file,
                                                                  std::string_view serviceName,
                                                                  FileConfigPtr configured) {
  return ContainerWithName(file, commons::Sprintf(DefaultsOf(file).fileNamePattern, serviceName),
                           std::move(configured));
}

GenericLogConfigAdapter WithLogDefaults(GenericLogConfigAdapter record, std::string_view fileName,
                                        bool application, bool traffic) {
  LogFile file = application ? LogFile::kApplication
                             : (traffic ? LogFile::kTraffic : LogFile::kRequest);
  auto c = ContainerWithName(file, std::string(fileName), AsFileConfig(record));
  return GenericLogConfigAdapter{c->FileName(),           c->MaxSizeMb(),
                                 c->MaxFiles(),           c->MaxAgeDays(),
                                 !c->Compress(),          c->KeepLastDecompressed(),
                                 c->Console(),            c->RotationIntervalSecs()};
}

commons::log::LoggerConfigPtr NewLoggerConfigAdapter(const commons::Context& /*ctx*/,
                                                     std::string_view serviceName,
                                                     const commons::home::TarvosServiceHome& home,
                                                     LoggerLevel levelName,
                                                     const LogConfig& config) {
  return std::make_shared<const HomeBoundLoggerConfigAdapter>(std::string(serviceName), home,
                                                              std::move(levelName), config);
}

LoggerBearerPtr InitLogger(const commons::Context& ctx, std::string_view serviceName,
                           const commons::home::TarvosServiceHome& home, std::string levelName,
                           const LogConfig& config, commons::log::RotationTimer timer) {
  return NewLoggerBearer(commons::log::InitLoggerFactory(
      NewLoggerConfigAdapter(ctx, serviceName, home, std::move(levelName), config), ExtractTraceId,
      std::move(timer)));
}

std::string ExtractTraceId(const commons::Context& ctx) {
  return ctx.StringValue(commons::kTraceIdKey);
}

}  // namespace p2p::common
