// Test helpers for ferrant's logging: a temporary product home and a line output that keeps what
// is written to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "commons/log/line_writer.h"
#include "commons/sysenv/home/home.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "ferrant/log/logger.h"

namespace ferrant::log::testutil {

// TV_PRODUCT_HOME names a fresh folder for the test (the environment is put back afterwards) and
// the "ferrant" service home exists in it. The logging singletons start and end reset.
class ProductHome {
 public:
  ProductHome() {
    env_.Set(std::string(commons::home::kProductHomeEnv), dir_.path());
    auto home = commons::home::Create("ferrant");
    if (!home) ADD_FAILURE() << home.error().message();
    home_ = *home;
    ResetForTest();
  }
  ~ProductHome() { ResetForTest(); }

  const commons::home::TarvosServiceHome& home() const { return *home_; }
  std::string LogPath(std::string_view name) const {
    return home_->LogDir() + "/" + std::string(name);
  }

 private:
  commons::sysconfig::testutil::ScopedEnv env_;
  commons::sysconfig::testutil::TempDir dir_;
  commons::home::TarvosServiceHomePtr home_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The lines of a text, without their line breaks.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class CaptureOutput final : public commons::log::LineOutput {
 public:
  commons::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    cv_.notify_all();
    return {};
  }
  // True once the text holds `part`; false when `timeout` passed first.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(part) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace ferrant::log::testutil
