// A rotating log-file writer: a byte sink that appends to one active file, moves it aside under a
// timestamped backup name when the next write would make it too large (or when asked to), and in
// a clean-up task of its own removes old backups by count and age and compresses the others.
//
// Backups lie in `BackupDir` (the active file's folder when empty) and are named
//   <name part>-<timestamp><ext>        e.g. peer-service-2024-05-01T13-04-05.678.log
// with ".gz" appended once compressed. The timestamp is the rotation time in UTC (local time with
// `LocalTime`). A backup name is never reused: when it is taken (two rotations within one
// millisecond) the timestamp moves forward one millisecond until the name and its ".gz" form are
// both free, so the name still parses and sorts.
//
// Threads: every method of Logger is safe from any thread. Write, Rotate, Close and Apply take the
// writer's lock for their whole duration, so each Write's bytes reach the file together. The
// clean-up task runs outside that lock and touches only the archive folder.
//
// Ownership and lifetime: writers are always held by shared ownership. A writer's clean-up task
// starts at its first wake-up (the first write that opens a file, or the first rotation), holds
// the writer, and lives until the process ends; Close leaves it running. Open() keeps one writer
// per cleaned absolute file path for the whole process, so loggers built at different times over
// the same file share one lock and one size count.
//
// Errors: every failure of Write, Rotate and Close is returned, nothing is logged. Failures of the
// clean-up task are dropped; the next run tries again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/channel.h"
#include "commons/base/error.h"
#include "commons/utils/osutil/fd.h"

namespace commons::rotating_writer {

inline constexpr int64_t kMegabyte = 1048576;
// Size limit in megabytes when MaxSize is 0.
inline constexpr int kDefaultMaxSize = 100;
inline constexpr std::string_view kCompressSuffix = ".gz";
// TimeFormat notation: %Y four-digit year, %m %d %H %M %S two digits each, %L three-digit
// milliseconds, %% a percent sign; any other character stands for itself.
inline constexpr std::string_view kDefaultTimeFormat = "%Y-%m-%dT%H-%M-%S.%L";

// The writer's settings; the serialised key of each field is its lower-case name.
struct Settings {
  std::string Filename;          // path of the active log file
  int MaxSize = 0;               // megabytes of 1,048,576 bytes; 0 means 100
  int MaxAge = 0;                // days a backup stays, by the time in its name; <= 0: no limit
  int MaxBackups = 0;            // backups kept; <= 0: no limit
  bool LocalTime = false;        // backup names in local time instead of UTC
  bool Compress = false;         // gzip the backups
  int KeepLastDecompressed = 0;  // the newest this-many backups are never compressed
  std::string TimeFormat;        // layout of the backup timestamp; empty: kDefaultTimeFormat
  std::string BackupDir;         // archive folder; empty: the active file's folder

  bool operator==(const Settings&) const = default;
};

void to_json(nlohmann::json& j, const Settings& s);
// Missing keys keep their defaults.
void from_json(const nlohmann::json& j, Settings& s);

// What the status query reports about a path.
struct FileStatus {
  int64_t size = 0;
  mode_t mode = 0;  // permission bits only
  uid_t uid = 0;
  gid_t gid = 0;
  bool is_dir = false;
};

// The replaceable functions through which the writer reads the clock, queries a path's status and
// changes a path's owner. The status query fails with a kinds::kNotFound error when nothing is at
// the path. Replace them only in tests, and restore what SetSeams returned.
struct Seams {
  std::function<std::chrono::system_clock::time_point()> currentTime;
  std::function<Result<FileStatus>(const std::string& path)> osStat;
  std::function<Status(const std::string& path, uid_t uid, gid_t gid)> osChown;
};
// The seams in use (a copy).
Seams GetSeams();
// Installs new seams (an empty function keeps the current one); returns the previous seams.
Seams SetSeams(Seams seams);
// The system's seams: the real clock, stat(2) and chown(2).
Seams DefaultSeams();

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger : public std::enable_shared_from_this<Logger> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // A writer of its own, outside the registry. A new writer has no open file, a size of 0 and no
  // clean-up task. An empty Filename means "<program>-rotating.log" in $TMPDIR (else /tmp).
  static LoggerPtr New(Settings settings);

  Logger(Private, Settings settings);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends the bytes as one write, rotating first when they would not fit. A write longer than
  // the limit fails whole with "write length %d exceeds maximum file size %d". Returns the number
  // of bytes written; on a short write, the error.
  Result<size_t> Write(std::string_view bytes);
  // Closes the active file, moves it to its backup name, opens a new active file and wakes the
  // clean-up task.
  Status Rotate();
  // Closes the active file; the next Write opens it again.
  Status Close();

  // Replaces every setting but Filename, under the lock; the next write, rotation and clean-up
  // run follow the new settings. For a later user of a registered writer.
  void Apply(const Settings& settings);
  // A copy of the current settings.
  Settings settings() const;
  // The active file's path (fixed for the writer's life).
  const std::string& filename() const { return filename_; }

  // Test hook: returns once the clean-up task has finished a run for every wake-up offered so far
  // (at once when it never started).
  void WaitSettledForTest();

 private:
  int64_t MaxBytesLocked() const;
  Status OpenExistingOrNewLocked(size_t write_len);
  Status RotateLocked();
  Status OpenNewLocked();
  void CloseFileLocked(Status* status);
  std::string BackupDirOf(const Settings& s) const;
  void Wake();
  void RunMill();

  const std::string filename_;

  mutable std::mutex mu_;  // `mu`: serialises writes, rotations and setting changes
  Settings settings_;
  int64_t size_ = 0;     // bytes in the active file
  osutil::UniqueFd fd_;  // the active file, none when closed

  std::once_flag start_mill_;  // `startMill`
  Channel<bool> mill_ch_{1};   // `millCh`: one waiting wake-up at most

  // Wake-ups offered and clean-up runs finished, for WaitSettledForTest.
  std::mutex settle_mu_;
  std::condition_variable settle_cv_;
  uint64_t wakeups_ = 0;
  uint64_t runs_ = 0;
};

// The process-wide registry: one writer per cleaned absolute path of Filename, created on first
// use and never destroyed. A later call for the same path applies its settings to the existing
// writer (Apply) and returns that writer.
LoggerPtr Open(const Settings& settings);

// The key Open files a writer under: Filename (or the default name when empty) made absolute
// against the working folder and cleaned.
std::string RegistryKey(std::string_view filename);

// Test hook: forgets every registered writer (writers still referenced, and their clean-up tasks,
// live on).
void ResetRegistryForTest();

}  // namespace commons::rotating_writer
