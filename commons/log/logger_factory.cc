#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "commons/io/fd_io.h"
#include "commons/log/line_writer.h"
#include "commons/log/logger_factory_impl.h"
#include "commons/sysenv/home/home.h"
#include "commons/utils/stringutil/stringutil.h"

namespace commons::log {

namespace {

// A line output over a rotating writer.
class rotatingOutput final : public LineOutput {
 public:
  explicit rotatingOutput(rotating_writer::LoggerPtr writer) : writer_(std::move(writer)) {}

  Status Write(std::string_view bytes) override {
    Result<size_t> written = writer_->Write(bytes);
    if (!written) return Unexpected(written.error());
    return {};
  }

 private:
  const rotating_writer::LoggerPtr writer_;
};

// A file configuration of zeros, standing in for a missing one.
class zeroFileConfig final : public FileConfig {
 public:
  bool Compress() const override { return false; }
  bool Console() const override { return false; }
  std::string FileName() const override { return {}; }
  int KeepLastDecompressed() const override { return 0; }
  int MaxAgeDays() const override { return 0; }
  int MaxFiles() const override { return 0; }
  int MaxSizeMb() const override { return 0; }
  int RotationIntervalSecs() const override { return 0; }
};

const FileConfig& orZero(const FileConfigPtr& file) {
  static const auto* zero = new zeroFileConfig();
  return file ? *file : *zero;
}

// ---- Periodic rotation --------------------------------------------------------------------

// The one periodic rotation task of a file; its settings come from the latest factory.
struct rotationTask {
  std::mutex mu;
  std::condition_variable stopped;
  int intervalSecs = 0;
  int remaining = 0;        // rotations left for a negative interval
  uint64_t generation = 0;  // bumped by every new schedule: a running wait starts over
  bool running = false;
  RotationTimer timer;
  rotating_writer::LoggerPtr writer;
  CancelFunc cancelWait;  // ends the wait in progress
};

constexpr int kNegativeIntervalRotations = 10;

class rotationTasks {
 public:
  // Never destroyed: the tasks run until the process ends.
  static rotationTasks& Get() {
    static auto* tasks = new rotationTasks();
    return *tasks;
  }

  std::shared_ptr<rotationTask> Find(const std::string& key, bool create) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tasks_.find(key);
    if (it != tasks_.end()) return it->second;
    if (!create) return nullptr;
    auto task = std::make_shared<rotationTask>();
    tasks_.emplace(key, task);
    return task;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<rotationTask>> tasks_;
};

void reportRotationFailure(const std::string& path, const Error& error) {
  const std::string line = Sprintf("Failed to rotate log %s: %v\n", path, error);
  (void)io::WriteAll(STDERR_FILENO, line, "");  // nowhere else to report a failure
}

void runRotation(const std::shared_ptr<rotationTask>& task) {
  std::unique_lock<std::mutex> lock(task->mu);
  for (;;) {
    if (task->intervalSecs == 0 || (task->intervalSecs < 0 && task->remaining == 0)) {
      task->running = false;
      task->stopped.notify_all();
      return;
    }
    const uint64_t generation = task->generation;
    const auto interval = std::chrono::seconds(std::abs(static_cast<int64_t>(task->intervalSecs)));
    const RotationTimer timer = task->timer;
    auto [ctx, cancel] = WithCancel(Context::Background());
    task->cancelWait = cancel;
    lock.unlock();

    timer(ctx, interval);
    cancel();

    lock.lock();
    task->cancelWait = nullptr;
    if (task->generation != generation) continue;  // new settings: wait again with them
    if (task->intervalSecs < 0) --task->remaining;
    const rotating_writer::LoggerPtr writer = task->writer;
    lock.unlock();
    if (Status rotated = writer->Rotate(); !rotated) {
      reportRotationFailure(writer->filename(), rotated.error());
    }
    lock.lock();
  }
}

// ---- Levels -------------------------------------------------------------------------------

LevelProvider fixedInfo() {
  return [] { return LoggerLevel("info"); };
}

}  // namespace

RotationTimer SystemRotationTimer() {
  return [](const Context& ctx, Duration interval) { (void)ctx.SleepFor(interval); };
}

void schedulePeriodicRotation(const rotating_writer::LoggerPtr& writer, int intervalSecs,
                              RotationTimer timer) {
  const std::string key = rotating_writer::RegistryKey(writer->filename());
  std::shared_ptr<rotationTask> task = rotationTasks::Get().Find(key, intervalSecs != 0);
  if (!task) return;  // never scheduled, and nothing to schedule
  CancelFunc cancelWait;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(task->mu);
    task->intervalSecs = intervalSecs;
    task->remaining = intervalSecs < 0 ? kNegativeIntervalRotations : 0;
    task->timer = timer ? std::move(timer) : SystemRotationTimer();
    task->writer = writer;
    ++task->generation;
    cancelWait = std::move(task->cancelWait);
    task->cancelWait = nullptr;
    if (!task->running && intervalSecs != 0) {
      task->running = true;
      start = true;
    }
  }
  if (cancelWait) cancelWait();
  if (start) SpawnDetached([task] { runRotation(task); });
}

bool waitPeriodicRotationStopped(std::string_view filename, std::chrono::milliseconds timeout) {
  std::shared_ptr<rotationTask> task =
      rotationTasks::Get().Find(rotating_writer::RegistryKey(filename), false);
  if (!task) return true;
  std::unique_lock<std::mutex> lock(task->mu);
  return task->stopped.wait_for(lock, timeout, [&] { return !task->running; });
}

// ---- Factory ------------------------------------------------------------------------------

loggerFactory::loggerFactory(LoggerConfigPtr config, TraceIdExtractor traceIdExtractor,
                             RotationTimer timer)
    : traceIdExtractor_(std::move(traceIdExtractor)), loggerConfig_(std::move(config)) {
  const LoggerConfig& cfg = *loggerConfig_;
  const std::string logFolder = cfg.LogFolder();
  const std::string archivedLogFolder = cfg.ArchivedLogFolder();
  const FileConfigPtr applicationLog = cfg.ApplicationLog();
  serviceName_ = stringutil::FixedSize(cfg.ServiceName(), 5);

  applicationWriter_ = newWriter(applicationLog, logFolder, archivedLogFolder, timer);
  const LineOutputPtr applicationOut = std::make_shared<rotatingOutput>(applicationWriter_);
  const auto fullLayoutFile = NewFullLayoutWriter(applicationOut, false, cfg.ServiceNameColor());
  const auto fullLayoutConsole = NewFullLayoutWriter(StdoutOutput(), true, cfg.ServiceNameColor());

  const auto fullLayoutFields = [&](EventLogger logger) {
    return logger.WithTimestamp()
        .WithCaller()
        .WithText("application", serviceName_)
        .WithText("threadid", "main");
  };
  serviceLogger_ = fullLayoutFields(EventLogger(NewTeeSink({fullLayoutFile, fullLayoutConsole})));
  rootLogger_ = fullLayoutFields(EventLogger(fullLayoutFile));

  const auto messageOnly = [&](const FileConfigPtr& file, rotating_writer::LoggerPtr* writer) {
    *writer = newWriter(file, logFolder, archivedLogFolder, timer);
    LineOutputPtr out = std::make_shared<rotatingOutput>(*writer);
    if (orZero(file).Console()) out = NewMultiOutput({out, StdoutOutput()});
    return EventLogger(NewMessageOnlyWriter(std::move(out)));
  };
  requestLogger_ = messageOnly(cfg.RequestLog(), &requestWriter_);
  metricsLogger_ = messageOnly(cfg.MetricsLog(), &metricsWriter_);
  trafficLogger_ = messageOnly(cfg.TrafficLog(), &trafficWriter_);

  LineOutputPtr plainOut = applicationOut;
  if (orZero(applicationLog).Console()) plainOut = NewMultiOutput({plainOut, StdoutOutput()});
  plainLogger_ = EventLogger(NewMessageOnlyWriter(std::move(plainOut)));
}

rotating_writer::LoggerPtr loggerFactory::newWriter(const FileConfigPtr& file,
                                                    const std::string& logFolder,
                                                    const std::string& archivedLogFolder,
                                                    const RotationTimer& timer) const {
  const FileConfig& fc = orZero(file);
  rotating_writer::Settings settings;
  // A name that starts with a slash still lands inside the folder.
  settings.Filename = home::CleanPath(logFolder + "/" + fc.FileName());
  settings.MaxSize = fc.MaxSizeMb();
  settings.MaxBackups = fc.MaxFiles();
  settings.MaxAge = fc.MaxAgeDays();
  settings.Compress = fc.Compress();
  settings.KeepLastDecompressed = fc.KeepLastDecompressed();
  settings.BackupDir = archivedLogFolder;
  rotating_writer::LoggerPtr writer = rotating_writer::Open(settings);
  schedulePeriodicRotation(writer, fc.RotationIntervalSecs(), timer);
  return writer;
}

LevelProvider loggerFactory::applicationLevel() const {
  return [config = loggerConfig_] { return config->ApplicationLevel(); };
}

LoggerPtr loggerFactory::GetLogger(std::string_view name) const {
  return NewStandardLogger(
      [config = loggerConfig_, name = std::string(name)] { return getPackageLevel(*config, name); },
      serviceLogger_.WithText("logger", std::string(name)), traceIdExtractor_);
}

LoggerPtr loggerFactory::GetMetricsLogger() const {
  return NewStandardLogger(fixedInfo(), metricsLogger_, traceIdExtractor_);
}

LoggerPtr loggerFactory::GetPlainLogger() const {
  return NewStandardLogger(applicationLevel(), plainLogger_, traceIdExtractor_);
}

LoggerPtr loggerFactory::GetRequestLogger() const {
  return NewStandardLogger(fixedInfo(), requestLogger_, traceIdExtractor_);
}

LoggerPtr loggerFactory::GetRootLogger() const {
  return NewStandardLogger(applicationLevel(), rootLogger_, traceIdExtractor_);
}

LoggerPtr loggerFactory::GetTrafficLogger() const {
  return NewStandardLogger(fixedInfo(), trafficLogger_, traceIdExtractor_);
}

LoggerFactoryPtr InitLoggerFactory(LoggerConfigPtr config, TraceIdExtractor traceIdExtractor,
                                   RotationTimer timer) {
  return std::make_shared<loggerFactory>(std::move(config), std::move(traceIdExtractor),
                                         std::move(timer));
}

}  // namespace commons::log
