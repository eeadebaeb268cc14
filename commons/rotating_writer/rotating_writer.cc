#include "commons/rotating_writer/rotating_writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <limits.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "commons/base/context.h"
#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "commons/io/fd_io.h"
#include "commons/sysenv/home/home.h"

namespace commons::rotating_writer {
namespace {

using osutil::SysError;
using osutil::UniqueFd;

using TimePoint = std::chrono::system_clock::time_point;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kNewFileMode = 0600;
constexpr size_t kCompressBufferSize = 64 * 1024;
// A layout whose names do not change with the time gives up after this many taken names.
constexpr int kMaxNameAttempts = 100000;

Error RenameError(std::string_view from, std::string_view to, int err) {
  return SysError("rename", Sprintf("%s %s", from, to), err);
}

// ---- seams ----

struct SeamsHolder {
  std::mutex mu;
  Seams seams;
};

SeamsHolder& Holder() {
  // Never destroyed: clean-up tasks may still read the seams while the process exits.
  static SeamsHolder* holder = [] {
    auto* h = new SeamsHolder;
    h->seams = DefaultSeams();
    return h;
  }();
  return *holder;
}

TimePoint Now() {
  auto& h = Holder();
  std::function<TimePoint()> fn;
  {
    std::lock_guard lock(h.mu);
    fn = h.seams.currentTime;
  }
  return fn();
}

Result<FileStatus> StatPath(const std::string& path) {
  auto& h = Holder();
  std::function<Result<FileStatus>(const std::string&)> fn;
  {
    std::lock_guard lock(h.mu);
    fn = h.seams.osStat;
  }
  return fn(path);
}

Status ChownPath(const std::string& path, uid_t uid, gid_t gid) {
  auto& h = Holder();
  std::function<Status(const std::string&, uid_t, gid_t)> fn;
  {
    std::lock_guard lock(h.mu);
    fn = h.seams.osChown;
  }
  return fn(path, uid, gid);
}

// ---- paths ----

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The base name split at its last full stop: the name part and the extension (with its dot).
std::pair<std::string, std::string> PrefixAndExt(const std::string& filename) {
  std::string base = BaseOf(filename);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {base + "-", ""};
  return {base.substr(0, dot) + "-", base.substr(dot)};
}

std::string DefaultFilename() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return home::CleanPath(dir + "/" + program_invocation_short_name + "-rotating.log");
}

// mkdir -p; folders made here get exactly kDirMode, whatever the umask.
Status MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(SysError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent); !s) return s;
  }
  if (::mkdir(path.c_str(), kDirMode) != 0) {
    int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Unexpected(SysError("mkdir", path, err));
  }
  ::chmod(path.c_str(), kDirMode);
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Creates (or truncates) the file and gives it exactly `mode`.
Result<UniqueFd> CreateWithMode(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Unexpected(SysError("open", path, errno));
  ::fchmod(fd.get(), mode);
  return fd;
}

// ---- timestamps ----

// No static string here: a clean-up task may still format names while the process exits.
std::string_view LayoutOf(const Settings& s) {
  return s.TimeFormat.empty() ? kDefaultTimeFormat : std::string_view(s.TimeFormat);
}

void AppendDigits(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

int64_t MillisOf(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string FormatTime(TimePoint t, bool local, std::string_view layout) {
  int64_t ms = MillisOf(t);
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - secs * 1000);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (local) {
    ::localtime_r(&tt, &tm);
  } else {
    ::gmtime_r(&tt, &tm);
  }
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%' || i + 1 == layout.size()) {
      out.push_back(c);
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        AppendDigits(out, tm.tm_year + 1900, 4);
        break;
      case 'm':
        AppendDigits(out, tm.tm_mon + 1, 2);
        break;
      case 'd':
        AppendDigits(out, tm.tm_mday, 2);
        break;
      case 'H':
        AppendDigits(out, tm.tm_hour, 2);
        break;
      case 'M':
        AppendDigits(out, tm.tm_min, 2);
        break;
      case 'S':
        AppendDigits(out, tm.tm_sec, 2);
        break;
      case 'L':
        AppendDigits(out, millis, 3);
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        out.push_back('%');
        out.push_back(layout[i]);
        break;
    }
  }
  return out;
}

bool TakeDigits(std::string_view text, size_t& pos, int width, int& value) {
  if (pos + width > text.size()) return false;
  value = 0;
  for (int k = 0; k < width; ++k) {
    char c = text[pos + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return true;
}

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads `text` whole with the layout, as a UTC time.
std::optional<TimePoint> ParseTime(std::string_view text, std::string_view layout) {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, millis = 0;
  size_t pos = 0;
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    bool ok = true;
    if (c != '%' || i + 1 == layout.size()) {
      ok = pos < text.size() && text[pos] == c;
      ++pos;
    } else {
      switch (layout[++i]) {
        case 'Y':
          ok = TakeDigits(text, pos, 4, year);
          break;
        case 'm':
          ok = TakeDigits(text, pos, 2, month);
          break;
        case 'd':
          ok = TakeDigits(text, pos, 2, day);
          break;
        case 'H':
          ok = TakeDigits(text, pos, 2, hour);
          break;
        case 'M':
          ok = TakeDigits(text, pos, 2, minute);
          break;
        case 'S':
          ok = TakeDigits(text, pos, 2, second);
          break;
        case 'L':
          ok = TakeDigits(text, pos, 3, millis);
          break;
        case '%':
          ok = pos < text.size() && text[pos] == '%';
          ++pos;
          break;
        default:
          ok = pos + 1 < text.size() && text[pos] == '%' && text[pos + 1] == layout[i];
          pos += 2;
          break;
      }
    }
    if (!ok) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t secs = ::timegm(&tm);
  return TimePoint(std::chrono::seconds(secs) + std::chrono::milliseconds(millis));
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The time in a backup's name, or the reason the name is not a backup of this log.
Result<TimePoint> TimeFromName(std::string_view name, std::string_view prefix, std::string_view ext,
                               std::string_view layout) {
  if (name.substr(0, prefix.size()) != prefix) return Unexpected(Errorf("mismatched prefix"));
  std::string_view rest = name.substr(prefix.size());
  if (!HasSuffix(rest, ext)) return Unexpected(Errorf("mismatched extension"));
  auto t = ParseTime(rest.substr(0, rest.size() - ext.size()), layout);
  if (!t) return Unexpected(Errorf("cannot parse %q as a backup time", rest));
  return *t;
}

// `logInfo`: one backup in the archive folder.
struct LogInfo {
  TimePoint timestamp;
  std::string name;
};

// The backups of the log in its archive folder, newest first (`byFormatTime`).
Result<std::vector<LogInfo>> OldLogFiles(const std::string& dir, const std::string& filename,
                                         std::string_view layout) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return Unexpected(Errorf("can't read log file directory: %w", SysError("open", dir, errno)));
  }
  auto [prefix, ext] = PrefixAndExt(filename);
  std::string gz_ext = ext + std::string(kCompressSuffix);
  std::vector<LogInfo> found;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    if (auto t = TimeFromName(name, prefix, ext, layout)) {
      found.push_back({*t, name});
    } else if (auto tz = TimeFromName(name, prefix, gz_ext, layout)) {
      found.push_back({*tz, name});
    }
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const LogInfo& a, const LogInfo& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.name < b.name;
  });
  return found;
}

// Gives `path` an empty file with the mode and the owner and group.
Status RecreateWithOwner(const std::string& path, const FileStatus& like) {
  if (auto fd = CreateWithMode(path, like.mode); !fd) return Unexpected(fd.error());
  return ChownPath(path, like.uid, like.gid);
}

Status CompressLogFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Unexpected(Errorf("failed to open log file: %w", SysError("open", src, errno)));

  auto st = StatPath(src);
  if (!st) return Unexpected(Errorf("failed to stat log file: %w", st.error()));
  if (auto s = RecreateWithOwner(dst, *st); !s) {
    return Unexpected(Errorf("failed to chown compressed log file: %w", s.error()));
  }
  auto out = CreateWithMode(dst, st->mode);
  if (!out) return Unexpected(Errorf("failed to open compressed log file: %w", out.error()));

  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper with no file name and a zero time.
  bool z_open =
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  auto copy = [&]() -> Status {
    if (!z_open) return Unexpected(Errorf("gzip: cannot start the compressor"));
    std::vector<char> ibuf(kCompressBufferSize), obuf(kCompressBufferSize);
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
      auto n = io::ReadSome(in.get(), ibuf, src);
      if (!n) return Unexpected(n.error());
      flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
      zs.next_in = reinterpret_cast<Bytef*>(ibuf.data());
      zs.avail_in = static_cast<uInt>(*n);
      do {
        zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
        zs.avail_out = static_cast<uInt>(obuf.size());
        int rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) return Unexpected(Errorf("gzip: %s", zs.msg ? zs.msg : "error"));
        size_t have = obuf.size() - zs.avail_out;
        if (auto s = io::WriteAll(out->get(), {obuf.data(), have}, dst); !s) return s;
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    z_open = false;
    if (auto s = out->Close(dst); !s) return s;
    if (auto s = in.Close(src); !s) return s;
    if (::unlink(src.c_str()) != 0) return Unexpected(SysError("remove", src, errno));
    return {};
  };
  Status s = copy();
  if (z_open) deflateEnd(&zs);
  out->reset();
  if (!s) {
    ::unlink(dst.c_str());
    return Unexpected(Errorf("failed to compress log file: %w", s.error()));
  }
  return {};
}

// ---- registry ----

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, LoggerPtr> writers;
};

Registry& TheRegistry() {
  // Never destroyed: its writers' clean-up tasks live until the process ends.
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

// ---- settings ----

void to_json(nlohmann::json& j, const Settings& s) {
  j = nlohmann::json{{"filename", s.Filename},
                     {"maxsize", s.MaxSize},
                     {"maxage", s.MaxAge},
                     {"maxbackups", s.MaxBackups},
                     {"localtime", s.LocalTime},
                     {"compress", s.Compress},
                     {"keeplastdecompressed", s.KeepLastDecompressed},
                     {"timeformat", s.TimeFormat},
                     {"backupdir", s.BackupDir}};
}

void from_json(const nlohmann::json& j, Settings& s) {
  auto take = [&j](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(field);
  };
  take("filename", s.Filename);
  take("maxsize", s.MaxSize);
  take("maxage", s.MaxAge);
  take("maxbackups", s.MaxBackups);
  take("localtime", s.LocalTime);
  take("compress", s.Compress);
  take("keeplastdecompressed", s.KeepLastDecompressed);
  take("timeformat", s.TimeFormat);
  take("backupdir", s.BackupDir);
}

// ---- seams ----

Seams DefaultSeams() {
  Seams s;
  s.currentTime = [] { return std::chrono::system_clock::now(); };
  s.osStat = [](const std::string& path) -> Result<FileStatus> {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Unexpected(SysError("stat", path, errno));
    FileStatus fs;
    fs.size = st.st_size;
    fs.mode = st.st_mode & 07777;
    fs.uid = st.st_uid;
    fs.gid = st.st_gid;
    fs.is_dir = S_ISDIR(st.st_mode);
    return fs;
  };
  s.osChown = [](const std::string& path, uid_t uid, gid_t gid) -> Status {
    if (::chown(path.c_str(), uid, gid) != 0) return Unexpected(SysError("chown", path, errno));
    return {};
  };
  return s;
}

Seams GetSeams() {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  return h.seams;
}

Seams SetSeams(Seams seams) {
  auto& h = Holder();
  std::lock_guard lock(h.mu);
  Seams previous = h.seams;
  if (seams.currentTime) h.seams.currentTime = std::move(seams.currentTime);
  if (seams.osStat) h.seams.osStat = std::move(seams.osStat);
  if (seams.osChown) h.seams.osChown = std::move(seams.osChown);
  return previous;
}

// ---- Logger ----

LoggerPtr Logger::New(Settings settings) {
  return std::make_shared<Logger>(Private{}, std::move(settings));
}

Logger::Logger(Private, Settings settings)
    : filename_(settings.Filename.empty() ? DefaultFilename() : settings.Filename),
      settings_(std::move(settings)) {
  settings_.Filename = filename_;
}

Logger::~Logger() = default;

Settings Logger::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Logger::Apply(const Settings& settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
  settings_.Filename = filename_;
}

int64_t Logger::MaxBytesLocked() const {
  int64_t mb = settings_.MaxSize == 0 ? kDefaultMaxSize : settings_.MaxSize;
  return mb * kMegabyte;
}

std::string Logger::BackupDirOf(const Settings& s) const {
  return s.BackupDir.empty() ? DirOf(filename_) : s.BackupDir;
}

Result<size_t> Logger::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const int64_t len = static_cast<int64_t>(bytes.size());
  const int64_t max = MaxBytesLocked();
  if (len > max) {
    return Unexpected(
        Errorf(kinds::kInvalidArgument, "write length %d exceeds maximum file size %d", len, max));
  }
  if (!fd_) {
    if (auto s = OpenExistingOrNewLocked(bytes.size()); !s) return Unexpected(s.error());
  }
  if (size_ + len > max) {
    if (auto s = RotateLocked(); !s) return Unexpected(s.error());
  }
  size_t written = 0;
  Status s = io::WriteAll(fd_.get(), bytes, filename_, &written);
  size_ += static_cast<int64_t>(written);
  if (!s) return Unexpected(s.error());
  return written;
}

Status Logger::OpenExistingOrNewLocked(size_t write_len) {
  Wake();
  auto st = StatPath(filename_);
  if (!st) {
    if (st.error().Is(kinds::kNotFound)) return OpenNewLocked();
    return Unexpected(Errorf("error getting log file info: %w", st.error()));
  }
  if (st->size + static_cast<int64_t>(write_len) >= MaxBytesLocked()) return RotateLocked();
  UniqueFd fd(::open(filename_.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC));
  // A file that cannot be appended to is moved aside for a fresh one.
  if (!fd) return OpenNewLocked();
  fd_ = std::move(fd);
  size_ = st->size;
  return {};
}

void Logger::CloseFileLocked(Status* status) {
  Status closed = fd_.Close(filename_);
  if (!closed && status != nullptr) *status = std::move(closed);
}

Status Logger::Close() {
  std::lock_guard lock(mu_);
  Status s;
  CloseFileLocked(&s);
  return s;
}

Status Logger::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

Status Logger::RotateLocked() {
  Status closed;
  CloseFileLocked(&closed);
  if (!closed) return closed;
  if (auto s = OpenNewLocked(); !s) return s;
  Wake();
  return {};
}

Status Logger::OpenNewLocked() {
  if (auto s = MkdirAll(DirOf(filename_)); !s) {
    return Unexpected(Errorf("can't make directories for new logfile: %w", s.error()));
  }
  mode_t mode = kNewFileMode;
  if (auto st = StatPath(filename_)) {
    mode = st->mode;
    std::string dir = BackupDirOf(settings_);
    if (auto s = MkdirAll(dir); !s) {
      return Unexpected(Errorf("can't make directories for backup logfile: %w", s.error()));
    }
    auto [prefix, ext] = PrefixAndExt(filename_);
    const std::string_view layout = LayoutOf(settings_);
    TimePoint t = Now();
    // A taken name (two rotations within one millisecond, or its compressed form) is never
    // replaced: the time moves on one millisecond until both forms are free.
    for (int attempt = 0;; ++attempt) {
      std::string backup = dir + "/" + prefix + FormatTime(t, settings_.LocalTime, layout) + ext;
      int err = 0;
      if (Exists(backup + std::string(kCompressSuffix))) {
        err = EEXIST;
      } else if (::renameat2(AT_FDCWD, filename_.c_str(), AT_FDCWD, backup.c_str(),
                             RENAME_NOREPLACE) != 0) {
        err = errno;
        if (err == EINVAL || err == ENOSYS) {
          // The file system cannot refuse a replacing rename; look first instead.
          err = 0;
          if (Exists(backup)) {
            err = EEXIST;
          } else if (::rename(filename_.c_str(), backup.c_str()) != 0) {
            err = errno;
          }
        }
      }
      if (err == 0) break;
      if (err != EEXIST || attempt + 1 >= kMaxNameAttempts) {
        return Unexpected(Errorf("can't rename log file: %w", RenameError(filename_, backup, err)));
      }
      t += std::chrono::milliseconds(1);
    }
    if (auto s = RecreateWithOwner(filename_, *st); !s) return s;
  }
  UniqueFd fd(::open(filename_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) {
    return Unexpected(Errorf("can't open new logfile: %w", SysError("open", filename_, errno)));
  }
  fd_ = std::move(fd);
  size_ = 0;
  return {};
}

void Logger::Wake() {
  std::call_once(start_mill_, [this] {
    // The task holds the writer for the rest of the process.
    SpawnDetached([self = shared_from_this(), ch = mill_ch_] {
      while (ch.Recv(Context::Background())) {
        self->RunMill();
        std::lock_guard lock(self->settle_mu_);
        ++self->runs_;
        self->settle_cv_.notify_all();
      }
    });
  });
  {
    std::lock_guard lock(settle_mu_);
    ++wakeups_;
  }
  auto sent = mill_ch_.TrySend(true);
  if (!sent || !*sent) {
    // Merged into the token already waiting, whose run covers this wake-up too.
    std::lock_guard lock(settle_mu_);
    --wakeups_;
    settle_cv_.notify_all();
  }
}

void Logger::WaitSettledForTest() {
  std::unique_lock lock(settle_mu_);
  settle_cv_.wait(lock, [this] { return runs_ >= wakeups_; });
}

void Logger::RunMill() {
  const Settings s = settings();
  if (s.MaxBackups == 0 && s.MaxAge == 0 && !s.Compress) return;
  const std::string dir = BackupDirOf(s);
  auto listed = OldLogFiles(dir, filename_, LayoutOf(s));
  if (!listed) return;
  std::vector<LogInfo> files = std::move(*listed);
  std::vector<LogInfo> remove;

  if (s.MaxBackups > 0 && static_cast<size_t>(s.MaxBackups) < files.size()) {
    // A backup and its compressed form count as one.
    std::set<std::string> preserved;
    std::vector<LogInfo> remaining;
    for (auto& f : files) {
      std::string_view name = f.name;
      if (HasSuffix(name, kCompressSuffix)) name.remove_suffix(kCompressSuffix.size());
      preserved.emplace(name);
      if (preserved.size() > static_cast<size_t>(s.MaxBackups)) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  if (s.MaxAge > 0) {
    TimePoint cutoff = Now() - std::chrono::hours(24) * s.MaxAge;
    std::vector<LogInfo> remaining;
    for (auto& f : files) {
      if (f.timestamp < cutoff) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  std::vector<LogInfo> compress;
  if (s.Compress) {
    for (size_t i = 0; i < files.size(); ++i) {
      bool should_compress = !HasSuffix(files[i].name, kCompressSuffix) &&
                             static_cast<int64_t>(i) >= s.KeepLastDecompressed;
      if (should_compress) compress.push_back(files[i]);
    }
  }
  // Failures are left for the next run.
  for (const auto& f : remove) ::unlink((dir + "/" + f.name).c_str());
  for (const auto& f : compress) {
    std::string src = dir + "/" + f.name;
    (void)CompressLogFile(src, src + std::string(kCompressSuffix));
  }
}

// ---- registry ----

std::string RegistryKey(std::string_view filename) {
  std::string path = filename.empty() ? DefaultFilename() : std::string(filename);
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  return home::CleanPath(path);
}

LoggerPtr Open(const Settings& settings) {
  std::string key = RegistryKey(settings.Filename);
  LoggerPtr writer;
  {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.writers.find(key);
    if (it == r.writers.end()) {
      Settings s = settings;
      s.Filename = key;
      auto created = Logger::New(std::move(s));
      r.writers.emplace(key, created);
      return created;
    }
    writer = it->second;
  }
  writer->Apply(settings);
  return writer;
}

void ResetRegistryForTest() {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.writers.clear();
}

}  // namespace commons::rotating_writer
