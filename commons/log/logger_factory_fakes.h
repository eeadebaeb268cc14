// Test doubles for the logger factory: a logging configuration with settable levels, a rotation
// timer that waits until the test lets it go, and a temporary product home.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/log/logger_factory.h"
#include "commons/sysenv/home/home.h"

namespace commons::log::testing {

struct fakeFileConfig final : FileConfig {
  bool compress = false;
  bool console = false;
  std::string fileName;
  int keepLastDecompressed = 0;
  int maxAgeDays = 0;
  int maxFiles = 0;
  int maxSizeMb = 0;
  int rotationIntervalSecs = 0;

  bool Compress() const override { return compress; }
  bool Console() const override { return console; }
  std::string FileName() const override { return fileName; }
  int KeepLastDecompressed() const override { return keepLastDecompressed; }
  int MaxAgeDays() const override { return maxAgeDays; }
  int MaxFiles() const override { return maxFiles; }
  int MaxSizeMb() const override { return maxSizeMb; }
  int RotationIntervalSecs() const override { return rotationIntervalSecs; }
};

// The four files of a service named after it, as the implementations of this system name them.
// The levels may change while loggers run.
class fakeLoggerConfig final : public LoggerConfig {
 public:
  fakeLoggerConfig(std::string serviceName, std::string logFolder, std::string archivedLogFolder)
      : serviceName_(std::move(serviceName)),
        logFolder_(std::move(logFolder)),
        archivedLogFolder_(std::move(archivedLogFolder)) {
    application.fileName = serviceName_ + "-service.log";
    request.fileName = serviceName_ + "-request.log";
    metrics.fileName = serviceName_ + "-metrics.log";
    traffic.fileName = serviceName_ + "-traffic.log";
  }

  void SetApplicationLevel(std::string level) {
    std::lock_guard<std::mutex> lock(mu_);
    applicationLevel_ = std::move(level);
  }
  void SetPackageLevel(const std::string& name, std::string level) {
    std::lock_guard<std::mutex> lock(mu_);
    packageLevels_[name] = std::move(level);
  }

  LoggerLevel ApplicationLevel() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return applicationLevel_;
  }
  LoggerLevel PackageLevel(std::string_view name) const override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = packageLevels_.find(std::string(name));
    return it == packageLevels_.end() ? LoggerLevel() : it->second;
  }
  FileConfigPtr ApplicationLog() const override { return Copy(application); }
  std::string ArchivedLogFolder() const override { return archivedLogFolder_; }
  std::string LogFolder() const override { return logFolder_; }
  FileConfigPtr MetricsLog() const override { return Copy(metrics); }
  FileConfigPtr RequestLog() const override { return Copy(request); }
  std::string ServiceName() const override { return serviceName_; }
  std::string ServiceNameColor() const override { return "34;1m"; }
  FileConfigPtr TrafficLog() const override { return Copy(traffic); }

  // Edited before the factory is built.
  fakeFileConfig application, request, metrics, traffic;

 private:
  static FileConfigPtr Copy(const fakeFileConfig& f) { return std::make_shared<fakeFileConfig>(f); }

  const std::string serviceName_;
  const std::string logFolder_;
  const std::string archivedLogFolder_;
  mutable std::mutex mu_;
  std::string applicationLevel_ = "info";
  std::map<std::string, std::string> packageLevels_;
};

// A rotation timer whose waits end when the test calls Tick (or when the factory ends them).
class fakeRotationTimer : public std::enable_shared_from_this<fakeRotationTimer> {
 public:
  RotationTimer timer() {
    return [self = shared_from_this()](const Context& ctx, Duration interval) {
      self->Wait(ctx, interval);
    };
  }

  // Lets the current (or next) wait end as if its interval had passed.
  void Tick() {
    std::lock_guard<std::mutex> lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }

  // Waits until `n` waits have started; false after 10 s.
  bool AwaitWaits(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_.size() >= n; });
  }

  std::vector<Duration> waits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  void Wait(const Context& ctx, Duration interval) {
    // Registered before the lock is taken: an ended context runs the callback at once.
    DoneRegistration done = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    waits_.push_back(interval);
    cv_.notify_all();
    cv_.wait(lock, [&] { return ticks_ > 0 || ctx.Done(); });
    if (!ctx.Done()) --ticks_;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> waits_;
  int ticks_ = 0;
};

// A product home in a temporary folder, named by TV_PRODUCT_HOME for the test's duration.
class TempProductHome {
 public:
  explicit TempProductHome(std::string_view service) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/logfactory-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
    if (const char* old = getenv(home::kProductHomeEnv.data())) previous_ = old;
    setenv(home::kProductHomeEnv.data(), dir_.c_str(), 1);
    auto created = home::Create(service);
    if (!created) {
      ADD_FAILURE() << created.error().message();
      return;
    }
    home_ = *created;
  }
  ~TempProductHome() {
    if (previous_) {
      setenv(home::kProductHomeEnv.data(), previous_->c_str(), 1);
    } else {
      unsetenv(home::kProductHomeEnv.data());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& dir() const { return dir_; }
  std::string LogDir() const { return home_ ? home_->LogDir() : dir_; }
  std::string ArchivedLogDir() const { return home_ ? home_->ArchivedLogDir() : dir_; }

 private:
  std::string dir_;
  std::optional<std::string> previous_;
  home::TarvosServiceHomePtr home_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unfinished line shows up as itself
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The names of the plain files in a folder, sorted (backup names sort by their time).
inline std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace commons::log::testing
