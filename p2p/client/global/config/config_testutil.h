// Test helpers of the peer's configuration: a logger that keeps its lines (and throws at panic
// level, as every logger of the peer does), a logger bearer that hands it out, and a product home
// of its own for a test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/format.h"
#include "commons/log/logger.h"
#include "commons/sysenv/home/home.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/common/logging/logging.h"

namespace p2p::client::config::testutil {

class RecordingLogger final : public commons::log::Logger {
 public:
  struct Line {
    commons::log::Level level;
    std::string text;
  };

  bool IsTraceEnabled() const override { return true; }
  bool IsDebugEnabled() const override { return true; }
  bool IsErrorEnabled() const override { return true; }
  bool IsFatalEnabled() const override { return true; }
  bool IsInfoEnabled() const override { return true; }
  bool IsPanicEnabled() const override { return true; }
  bool IsWarningEnabled() const override { return true; }

  void Log(commons::log::Level level, const commons::Context&, const commons::LocatedFormat& format,
           std::span<const commons::FormatArg> args) override {
    std::string text;
    commons::AppendFormatted(text, format.text, args);
    {
      std::lock_guard lock(mu_);
      lines_.push_back({level, text});
    }
    if (level == commons::log::Level::kPanic) throw commons::PanicError(std::move(text));
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines of one level that contain `part`.
  std::vector<std::string> Find(commons::log::Level level, std::string_view part) const {
    std::vector<std::string> out;
    for (const Line& line : Lines()) {
      if (line.level == level && line.text.find(part) != std::string::npos)
        out.push_back(line.text);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Every logger it hands out is the one recording logger.
class RecordingBearer final : public p2p::common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override { return logger; }
  commons::log::LoggerPtr GetTrafficLogger() const override { return logger; }

  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

// A fresh product home with the peer's service folders, removed at the end. The environment
// holds no TV_ variable but TV_PRODUCT_HOME while it lives (Env() sets more), and is restored
// afterwards.
class TempPeerHome {
 public:
  TempPeerHome() {
    env_.Set(std::string(commons::home::kProductHomeEnv), dir_.path());
    auto home = commons::home::Create("peer");
    if (!home) {
      ADD_FAILURE() << home.error().message();
      return;
    }
    home_ = *home;
  }

  const commons::home::TarvosServiceHomePtr& Home() const { return home_; }
  // The product home folder.
  const std::string& Path() const { return dir_.path(); }
  commons::sysconfig::testutil::ScopedEnv& Env() { return env_; }
  // Writes the home's system.yaml.
  void WriteSystemYaml(const std::string& text) const { dir_.Write("var/etc/system.yaml", text); }

 private:
  commons::sysconfig::testutil::ScopedEnv env_;
  commons::sysconfig::testutil::TempDir dir_;
  commons::home::TarvosServiceHomePtr home_;
};

}  // namespace p2p::client::config::testutil
