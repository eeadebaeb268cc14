// Log line throughput: an enabled root logger writing into its log folder against write(2) of the
// same finished lines into a file of the same folder, the service logger with its console copy
// sent to /dev/null, and the cost of a call below the level (time and heap allocations, counted by
// this program's own operator new).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "commons/base/context.h"
#include "commons/log/logger_factory.h"
#include "commons/log/logger_factory_impl.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Every heap allocation of the process goes through these.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void* operator new(size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const size_t align = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using commons::log::FileConfig;
using commons::log::FileConfigPtr;
using commons::log::LoggerConfig;
using commons::log::LoggerLevel;
using commons::log::LoggerPtr;
using Clock = std::chrono::steady_clock;

class benchFile final : public FileConfig {
 public:
  explicit benchFile(std::string name) : name_(std::move(name)) {}
  bool Compress() const override { return false; }
  bool Console() const override { return false; }
  std::string FileName() const override { return name_; }
  int KeepLastDecompressed() const override { return 0; }
  int MaxAgeDays() const override { return 0; }
  int MaxFiles() const override { return 0; }
  int MaxSizeMb() const override { return 4096; }  // no rotation inside a run
  int RotationIntervalSecs() const override { return 0; }

 private:
  const std::string name_;
};

class benchConfig final : public LoggerConfig {
 public:
  benchConfig(std::string folder, std::string applicationLog)
      : folder_(std::move(folder)), applicationLog_(std::move(applicationLog)) {}
  LoggerLevel ApplicationLevel() const override { return "info"; }
  LoggerLevel PackageLevel(std::string_view) const override { return {}; }
  FileConfigPtr ApplicationLog() const override {
    return std::make_shared<benchFile>(applicationLog_);
  }
  std::string ArchivedLogFolder() const override { return folder_ + "/archived"; }
  std::string LogFolder() const override { return folder_; }
  FileConfigPtr MetricsLog() const override {
    return std::make_shared<benchFile>("bench-metrics.log");
  }
  FileConfigPtr RequestLog() const override {
    return std::make_shared<benchFile>("bench-request.log");
  }
  std::string ServiceName() const override { return "bench"; }
  std::string ServiceNameColor() const override { return "34;1m"; }
  FileConfigPtr TrafficLog() const override {
    return std::make_shared<benchFile>("bench-traffic.log");
  }

 private:
  const std::string folder_;
  const std::string applicationLog_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Lines per second of `lines` calls of the logger.
double LogLines(const LoggerPtr& logger, int lines) {
  const commons::Context ctx = commons::Context::Background();
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) logger->Infofc(ctx, "copied %d parts of %s", i, "blob-sha256");
  return lines / Seconds(Clock::now() - start);
}

// Lines per second of write(2), one call per finished line, into a fresh file.
double WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  // Opened as the rotating writer opens a new log file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  const auto start = Clock::now();
  for (const std::string& line : lines) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::perror("write");
      std::exit(1);
    }
  }
  const double rate = static_cast<double>(lines.size()) / Seconds(Clock::now() - start);
  ::close(fd);
  return rate;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line + "\n");
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 300000;
  const int disabledCalls = argc > 2 ? std::atoi(argv[2]) : 10000000;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/log-lines-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string logFolder = dir + "/var/log";

  // A factory over a file of its own per run, so every run starts from an empty file.
  int run = 0;
  const auto newFactory = [&] {
    const std::string name = "bench-service-" + std::to_string(run++) + ".log";
    auto config = std::make_shared<benchConfig>(logFolder, name);
    return std::pair{commons::log::InitLoggerFactory(config, nullptr), logFolder + "/" + name};
  };
  // Closes and removes a run's file: writers live as long as the process.
  const auto dropFile = [](const commons::log::LoggerFactoryPtr& factory, const std::string& file) {
    (void)static_cast<commons::log::loggerFactory&>(*factory).applicationWriter()->Close();
    std::filesystem::remove(file);
  };

  // Root logger and write(2) in turns, best of three each, so both meet the same disk state.
  {
    const auto [factory, file] = newFactory();
    LogLines(factory->GetRootLogger(), lines / 10);  // warm-up: pooled buffers
    dropFile(factory, file);
  }
  double rootRate = 0, writeRate = 0;
  for (int round = 0; round < 3; ++round) {
    const auto [factory, file] = newFactory();
    rootRate = std::max(rootRate, LogLines(factory->GetRootLogger(), lines));
    const std::vector<std::string> finished = ReadLines(file);
    writeRate = std::max(writeRate, WriteLines(logFolder + "/baseline.log", finished));
    dropFile(factory, file);
  }

  // The service logger, its coloured copy sent to /dev/null.
  std::fflush(stdout);
  const int savedStdout = ::dup(STDOUT_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDOUT_FILENO);
  double serviceRate = 0;
  for (int round = 0; round < 3; ++round) {
    const auto [factory, file] = newFactory();
    serviceRate = std::max(serviceRate, LogLines(factory->GetLogger("bench"), lines));
    dropFile(factory, file);
  }
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(devNull);
  ::close(savedStdout);

  const auto factory = newFactory().first;
  const LoggerPtr root = factory->GetRootLogger();
  const LoggerPtr service = factory->GetLogger("bench");

  // A call below the level: one level lookup, nothing built.
  const commons::Context ctx = commons::Context::Background();
  double disabledNs[2] = {0, 0};
  uint64_t disabledAllocations[2] = {0, 0};
  const LoggerPtr disabled[2] = {root, service};
  for (int which = 0; which < 2; ++which) {
    const LoggerPtr& logger = disabled[which];
    const uint64_t before = g_allocations.load();
    const auto start = Clock::now();
    for (int i = 0; i < disabledCalls; ++i) {
      logger->Debugfc(ctx, "copied %d parts of %s", i, "blob-sha256");
    }
    const auto elapsed = Clock::now() - start;
    disabledAllocations[which] = g_allocations.load() - before;
    disabledNs[which] = Seconds(elapsed) * 1e9 / disabledCalls;
  }

  const double ratio = rootRate / writeRate;
  std::printf("log_lines: %d lines per run, best of 3, in %s\n", lines, logFolder.c_str());
  std::printf("  root logger (file only):          %10.0f lines/s\n", rootRate);
  std::printf("  write(2) of the same lines:       %10.0f lines/s\n", writeRate);
  std::printf("  ratio root logger / write(2):     %10.2f   (target >= 0.50)%s\n", ratio,
              ratio >= 0.5 ? "" : "  BELOW TARGET");
  std::printf("  service logger (stdout discarded):%10.0f lines/s, ratio %.2f (information)\n",
              serviceRate, serviceRate / writeRate);
  std::printf("  disabled call, root logger:       %10.1f ns, %llu allocations in %d calls\n",
              disabledNs[0], static_cast<unsigned long long>(disabledAllocations[0]),
              disabledCalls);
  std::printf("  disabled call, named logger:      %10.1f ns, %llu allocations in %d calls\n",
              disabledNs[1], static_cast<unsigned long long>(disabledAllocations[1]),
              disabledCalls);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return disabledAllocations[0] == 0 && disabledAllocations[1] == 0 ? 0 : 1;
}
