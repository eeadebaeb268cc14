// Helpers for the configuration tests: a scoped environment, a temporary folder and a capture of
// what is written to a file descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/channel.h"
#include "commons/io/fd_io.h"
#include "commons/log/logger.h"
#include "commons/sysenv/sysconfig/value.h"
#include "commons/utils/osutil/fd.h"

extern char** environ;

namespace commons::sysconfig {

// Values print as their text form in test failures.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.ToString(); }

}  // namespace commons::sysconfig

namespace commons::sysconfig::testutil {

// Clears every TV_ variable for the test and puts the environment back as it was afterwards, so
// the machine's own variables neither leak into a test nor get lost.
class ScopedEnv {
 public:
  ScopedEnv() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (entry.rfind("TV_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& name : names) Unset(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sysconfig-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` at the relative path, making the folders on the way.
  std::string Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }

 private:
  std::string path_;
};

// Redirects a file descriptor into a temporary file until Take() or destruction.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_.reset(::dup(fd_));
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), fd_);
  }
  ~FdCapture() {
    Restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  std::string Take() {
    Restore();
    std::rewind(file_);
    return io::ReadAll(::fileno(file_), "captured output").value_or("");
  }

 private:
  void Restore() {
    if (!saved_) return;
    std::fflush(nullptr);
    ::dup2(saved_.get(), fd_);
    saved_.reset();
  }

  int fd_;
  osutil::UniqueFd saved_;
  std::FILE* file_ = nullptr;
};

// A logger whose lines can be read back.
class LogSink {
 public:
  LogSink() : file_(std::tmpfile()), logger_(log::NewDefaultLogger(::fileno(file_))) {}
  ~LogSink() { std::fclose(file_); }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  const log::LoggerPtr& logger() const { return logger_; }
  std::string Text() const {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  log::LoggerPtr logger_;
};

// A logger at every level whose lines ("<level> <message>") a test can wait for, so that it
// never has to sleep for a background task.
class ChannelLogger final : public log::Logger {
 public:
  bool IsDebugEnabled() const override { return true; }
  bool IsErrorEnabled() const override { return true; }
  bool IsFatalEnabled() const override { return true; }
  bool IsInfoEnabled() const override { return true; }
  bool IsPanicEnabled() const override { return true; }
  bool IsTraceEnabled() const override { return true; }
  bool IsWarningEnabled() const override { return true; }
  void Log(log::Level level, const Context&, const LocatedFormat& format,
           std::span<const FormatArg> args) override {
    std::string line(log::LevelName(level));
    line += " ";
    AppendFormatted(line, format.text, args);
    {
      std::lock_guard guard(mu_);
      text_ += line + "\n";
    }
    (void)lines_.TrySend(std::move(line));
  }

  std::string Text() const {
    std::lock_guard guard(mu_);
    return text_;
  }
  // Takes lines until one holds `part`; false when none came within a generous bound.
  bool WaitFor(std::string_view part) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    while (true) {
      auto line = lines_.Recv(ctx);
      if (!line) {
        cancel();
        return false;
      }
      if (line->find(part) != std::string::npos) {
        cancel();
        return true;
      }
    }
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  Channel<std::string> lines_{10000};
};

}  // namespace commons::sysconfig::testutil
