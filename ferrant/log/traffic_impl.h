// The configuration adapters through which ferrant builds the shared logger factory.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "commons/log/logger_factory.h"
#include "commons/sysenv/home/home.h"

namespace ferrant::log {

// One log file's settings; zero counts fall back to 25 MB and 10 files, the age is always 7 days
// and every file is copied to standard output.
class ferrantLogConfigAdapter final : public commons::log::FileConfig {
 public:
  std::string logFileName;
  int maxFileSizeMb = 0;
  int maxFiles = 0;
  int rotationIntervalSecs = 0;
  bool compress = false;
  int keepLastRotatedDecompressed = 0;

  bool Compress() const override { return compress; }
  bool Console() const override { return true; }
  std::string FileName() const override { return logFileName; }
  int KeepLastDecompressed() const override { return keepLastRotatedDecompressed; }
  int MaxAgeDays() const override { return 7; }
  int MaxFiles() const override { return maxFiles < 1 ? 10 : maxFiles; }
  int MaxSizeMb() const override { return maxFileSizeMb < 1 ? 25 : maxFileSizeMb; }
  int RotationIntervalSecs() const override { return rotationIntervalSecs; }
};

class HomeBoundLoggerConfigAdapter final : public commons::log::LoggerConfig {
 public:
  HomeBoundLoggerConfigAdapter(std::string serviceName, std::string logFolder,
                               std::string archivedLogFolder, std::string level,
                               commons::log::FileConfigPtr applicationCfg,
                               commons::log::FileConfigPtr requestCfg,
                               commons::log::FileConfigPtr metricsCfg,
                               commons::log::FileConfigPtr trafficCfg)
      : serviceName_(std::move(serviceName)),
        logFolder_(std::move(logFolder)),
        archivedLogFolder_(std::move(archivedLogFolder)),
        level_(std::move(level)),
        applicationCfg_(std::move(applicationCfg)),
        requestCfg_(std::move(requestCfg)),
        metricsCfg_(std::move(metricsCfg)),
        trafficCfg_(std::move(trafficCfg)) {}

  commons::log::LoggerLevel ApplicationLevel() const override { return level_; }
  commons::log::LoggerLevel PackageLevel(std::string_view) const override { return level_; }
  commons::log::FileConfigPtr ApplicationLog() const override { return applicationCfg_; }
  std::string ArchivedLogFolder() const override { return archivedLogFolder_; }
  std::string LogFolder() const override { return logFolder_; }
  commons::log::FileConfigPtr MetricsLog() const override { return metricsCfg_; }
  commons::log::FileConfigPtr RequestLog() const override { return requestCfg_; }
  std::string ServiceName() const override { return serviceName_; }
  std::string ServiceNameColor() const override { return "34;1m"; }
  commons::log::FileConfigPtr TrafficLog() const override { return trafficCfg_; }

 private:
  const std::string serviceName_;
  const std::string logFolder_;
  const std::string archivedLogFolder_;
  const std::string level_;
  const commons::log::FileConfigPtr applicationCfg_;
  const commons::log::FileConfigPtr requestCfg_;
  const commons::log::FileConfigPtr metricsCfg_;
  const commons::log::FileConfigPtr trafficCfg_;
};

}  // namespace ferrant::log
