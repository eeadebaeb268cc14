#include "commons/rotating_writer/rotating_writer.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/base/format.h"

namespace commons::rotating_writer {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr int64_t kMiB = 1048576;

// The injected clock; a clean-up task of an earlier test may still read it, so it is not part
// of a fixture.
std::atomic<int64_t> g_now_ms{0};

struct ChownCall {
  std::string path;
  uid_t uid;
  gid_t gid;
};

// 2024-05-01T13:04:05.678Z
constexpr int64_t kMay1 = 1714568645678;

TimePoint At(int64_t ms) { return TimePoint(milliseconds(ms)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::set<std::string> List(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

// The whole decompressed content of a gzip file, read back with zlib's own reader.
std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

bool GzipTestAccepts(const std::string& path) {
  std::string cmd = "gzip -t '" + path + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rotwriter-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logs_ = dir_ + "/log";
    archive_ = dir_ + "/log/archived";
    g_now_ms = kMay1;
    Seams seams;
    seams.currentTime = [] { return At(g_now_ms.load()); };
    saved_ = SetSeams(std::move(seams));
  }

  void TearDown() override {
    SetSeams(saved_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  Settings Base(std::string name = "app.log") {
    Settings s;
    s.Filename = logs_ + "/" + name;
    s.MaxSize = 1;
    s.BackupDir = archive_;
    return s;
  }

  // Puts a plain backup of app.log made `ms` after kMay1 into the archive folder.
  std::string Backup(int64_t ms, std::string_view content = "old\n", bool gz = false) {
    ::mkdir(logs_.c_str(), 0755);
    ::mkdir(archive_.c_str(), 0755);
    time_t secs = (kMay1 + ms) / 1000;
    struct tm tm {};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
    char name[128];
    std::snprintf(name, sizeof name, "app-%s.%03d.log%s", buf,
                  static_cast<int>((kMay1 + ms) % 1000), gz ? ".gz" : "");
    WriteFile(archive_ + "/" + name, content);
    return name;
  }

  std::string dir_, logs_, archive_;
  Seams saved_;
};

TEST_F(RotatingWriterTest, SizeLimitRefusesLongWritesWhole) {
  // MaxSize 0 means 100 MiB; the long write is refused before its bytes are touched.
  const size_t big = 100 * kMiB + 1;
  void* mem = ::mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Settings s = Base();
  s.MaxSize = 0;
  auto w = Logger::New(s);
  auto r = w->Write(std::string_view(static_cast<const char*>(mem), big));
  ::munmap(mem, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write length 104857601 exceeds maximum file size 104857600");
  EXPECT_FALSE(Exists(s.Filename));

  // With a 1 MiB limit: exactly the limit fits into an empty file, one byte more never does.
  auto w1 = Logger::New(Base());
  ASSERT_TRUE(w1->Write(std::string(kMiB, 'a')));
  auto too_long = w1->Write(std::string(kMiB + 1, 'b'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_EQ(ReadFile(Base().Filename), std::string(kMiB, 'a'));
  EXPECT_FALSE(Exists(archive_));
}

TEST_F(RotatingWriterTest, RotatesOnlyWhenTheWriteWouldPassTheLimit) {
  Settings s = Base();
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write(std::string(kMiB - 10, 'a')));
  auto n = w->Write(std::string(10, 'b'));  // exactly at the limit: no rotation
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_FALSE(Exists(archive_));
  ASSERT_TRUE(w->Write("c"));  // one byte past it: rotation first
  EXPECT_EQ(ReadFile(s.Filename), "c");
  auto backups = List(archive_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(*backups.begin(), "app-2024-05-01T13-04-05.678.log");
  EXPECT_EQ(ReadFile(archive_ + "/" + *backups.begin()),
            std::string(kMiB - 10, 'a') + std::string(10, 'b'));
}

TEST_F(RotatingWriterTest, AnExistingFileRotatesAlreadyWhenTheWriteWouldReachTheLimit) {
  ::mkdir(logs_.c_str(), 0755);
  Settings s = Base();
  WriteFile(s.Filename, std::string(kMiB - 10, 'a'));
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write(std::string(10, 'b')));
  EXPECT_EQ(ReadFile(s.Filename), std::string(10, 'b'));
  EXPECT_THAT(List(archive_), ElementsAre("app-2024-05-01T13-04-05.678.log"));

  // Below the limit the existing file is appended to, and its size counts.
  std::string other = logs_ + "/other.log";
  WriteFile(other, std::string(kMiB - 10, 'a'));
  Settings so = Base("other.log");
  auto wo = Logger::New(so);
  ASSERT_TRUE(wo->Write(std::string(9, 'b')));
  EXPECT_EQ(ReadFile(other).size(), static_cast<size_t>(kMiB - 1));
  ASSERT_TRUE(wo->Write("c"));  // reaches the limit exactly: stays
  ASSERT_TRUE(wo->Write("d"));  // passes it: rotates
  EXPECT_EQ(ReadFile(other), "d");
}

TEST_F(RotatingWriterTest, ModesOfNewAndReplacedFiles) {
  Settings s = Base();
  auto w = Logger::New(s);
  ::umask(022);
  ASSERT_TRUE(w->Write("one\n"));
  EXPECT_EQ(ModeOf(s.Filename), 0600u);
  EXPECT_EQ(ModeOf(logs_), 0755u);

  ::chmod(s.Filename.c_str(), 0664);
  ASSERT_TRUE(w->Rotate());
  EXPECT_EQ(ModeOf(archive_), 0755u);
  EXPECT_EQ(ModeOf(s.Filename), 0664u);  // the umask does not narrow it
  ASSERT_TRUE(w->Write("two\n"));
  EXPECT_EQ(ReadFile(s.Filename), "two\n");
  EXPECT_EQ(ReadFile(archive_ + "/app-2024-05-01T13-04-05.678.log"), "one\n");
}

TEST_F(RotatingWriterTest, ReplacedAndCompressedFilesTakeTheOwnerOfTheFileTheyReplace) {
  // The status query reports a foreign owner for files of this test; the owner change records
  // what it is asked to do.
  static std::mutex mu;
  static std::vector<ChownCall>* calls = new std::vector<ChownCall>;
  {
    std::lock_guard lock(mu);
    calls->clear();
  }
  Seams seams;
  std::string root = dir_;
  seams.osStat = [root](const std::string& path) -> Result<FileStatus> {
    auto st = DefaultSeams().osStat(path);
    if (st && path.rfind(root, 0) == 0) {
      st->uid = 1234;
      st->gid = 5678;
    }
    return st;
  };
  seams.osChown = [](const std::string& path, uid_t uid, gid_t gid) -> Status {
    std::lock_guard lock(mu);
    calls->push_back({path, uid, gid});
    return {};
  };
  SetSeams(std::move(seams));

  Settings s = Base();
  s.Compress = true;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("one\n"));
  ::chmod(s.Filename.c_str(), 0640);
  ASSERT_TRUE(w->Rotate());
  w->WaitSettledForTest();

  std::string gz = archive_ + "/app-2024-05-01T13-04-05.678.log.gz";
  EXPECT_THAT(List(archive_), ElementsAre("app-2024-05-01T13-04-05.678.log.gz"));
  EXPECT_EQ(ModeOf(gz), 0640u);
  EXPECT_EQ(ModeOf(s.Filename), 0640u);
  std::lock_guard lock(mu);
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].path, s.Filename);
  EXPECT_EQ((*calls)[1].path, gz);
  for (const auto& c : *calls) {
    EXPECT_EQ(c.uid, 1234u);
    EXPECT_EQ(c.gid, 5678u);
  }
}

TEST_F(RotatingWriterTest, RealOwnerAndGroupCarryOverWhenRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  Settings s = Base();
  s.Compress = true;
  s.KeepLastDecompressed = 1;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("one\n"));
  ASSERT_EQ(::chown(s.Filename.c_str(), 1234, 5678), 0);
  ASSERT_TRUE(w->Rotate());
  g_now_ms += 1000;
  ASSERT_TRUE(w->Rotate());
  w->WaitSettledForTest();
  struct stat st {};
  ASSERT_EQ(::stat(s.Filename.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  ASSERT_EQ(::stat((archive_ + "/app-2024-05-01T13-04-05.678.log.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

TEST_F(RotatingWriterTest, RotateWithoutAnActiveFileMovesNothing) {
  Settings s = Base();
  s.MaxBackups = 1;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Rotate());
  w->WaitSettledForTest();
  EXPECT_TRUE(Exists(s.Filename));
  EXPECT_EQ(ReadFile(s.Filename), "");
  EXPECT_FALSE(Exists(archive_));
}

TEST_F(RotatingWriterTest, MissingArchiveFolderIsMadeAtTheFirstRotation) {
  Settings s = Base();
  s.MaxBackups = 1;
  s.Compress = true;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("one\n"));  // the first open wakes the clean-up, which finds no folder
  w->WaitSettledForTest();
  EXPECT_FALSE(Exists(archive_));
  ASSERT_TRUE(w->Rotate());
  w->WaitSettledForTest();
  EXPECT_THAT(List(archive_), ElementsAre("app-2024-05-01T13-04-05.678.log.gz"));
}

TEST_F(RotatingWriterTest, BackupNamesFollowTheLayout) {
  const std::regex plain(R"(^peer-service-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log(\.gz)?$)");
  Settings s = Base("peer-service.log");
  s.Compress = true;
  s.KeepLastDecompressed = 1;
  auto w = Logger::New(s);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(w->Write("line\n"));
    g_now_ms += 61 * 1000 + 7;
    ASSERT_TRUE(w->Rotate());
  }
  w->WaitSettledForTest();
  auto names = List(archive_);
  ASSERT_EQ(names.size(), 3u);
  for (const auto& n : names) EXPECT_TRUE(std::regex_match(n, plain)) << n;
  EXPECT_TRUE(names.count("peer-service-2024-05-01T13-05-06.685.log.gz"));
  EXPECT_TRUE(names.count("peer-service-2024-05-01T13-07-08.699.log"));

  // Without an extension the name part is the whole base name.
  Settings bare = Base("events");
  auto wb = Logger::New(bare);
  ASSERT_TRUE(wb->Write("x"));
  ASSERT_TRUE(wb->Rotate());
  EXPECT_TRUE(Exists(archive_ + "/events-2024-05-01T13-07-08.699"));
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  Settings s = Base();
  auto w = Logger::New(s);
  for (std::string line : {"first\n", "second\n", "third\n"}) {
    ASSERT_TRUE(w->Write(line));
    ASSERT_TRUE(w->Rotate());  // the clock stands still
  }
  EXPECT_THAT(List(archive_),
              ElementsAre("app-2024-05-01T13-04-05.678.log", "app-2024-05-01T13-04-05.679.log",
                          "app-2024-05-01T13-04-05.680.log"));
  EXPECT_EQ(ReadFile(archive_ + "/app-2024-05-01T13-04-05.678.log"), "first\n");
  EXPECT_EQ(ReadFile(archive_ + "/app-2024-05-01T13-04-05.679.log"), "second\n");
  EXPECT_EQ(ReadFile(archive_ + "/app-2024-05-01T13-04-05.680.log"), "third\n");
}

TEST_F(RotatingWriterTest, ACompressedBackupIsNotOverwrittenByALaterRotation) {
  Settings s = Base();
  s.Compress = true;
  auto w = Logger::New(s);
  for (std::string line : {"first\n", "second\n"}) {
    ASSERT_TRUE(w->Write(line));
    ASSERT_TRUE(w->Rotate());
    w->WaitSettledForTest();  // the plain name is free again once compressed
  }
  EXPECT_THAT(List(archive_), ElementsAre("app-2024-05-01T13-04-05.678.log.gz",
                                          "app-2024-05-01T13-04-05.679.log.gz"));
  EXPECT_EQ(Gunzip(archive_ + "/app-2024-05-01T13-04-05.678.log.gz"), "first\n");
  EXPECT_EQ(Gunzip(archive_ + "/app-2024-05-01T13-04-05.679.log.gz"), "second\n");
}

TEST_F(RotatingWriterTest, CountLimitCountsACompressedTwinOnce) {
  // a, b, c, d newest first, and b's compressed form beside b.
  std::string a = Backup(-1000), b = Backup(-2000), c = Backup(-3000), d = Backup(-4000);
  std::string bgz = Backup(-2000, "old\n", true);
  Settings s = Base();
  s.MaxBackups = 3;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("x"));  // the first open wakes the clean-up
  w->WaitSettledForTest();
  EXPECT_THAT(List(archive_), UnorderedElementsAre(a, b, bgz, c));
}

TEST_F(RotatingWriterTest, AgeLimitGoesByTheTimeInTheName) {
  const int64_t day = 24 * 3600 * 1000;
  std::string eight = Backup(-8 * day), six = Backup(-6 * day);  // both modified just now
  Settings s = Base();
  s.MaxAge = 7;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("x"));
  w->WaitSettledForTest();
  EXPECT_THAT(List(archive_), ElementsAre(six));
}

TEST_F(RotatingWriterTest, KeepLastDecompressedLeavesTheNewestPlain) {
  struct Case {
    int keep;
    std::vector<bool> compressed;  // newest first
  };
  for (const Case& c : {Case{1, {false, true, true}}, Case{0, {true, true, true}},
                        Case{5, {false, false, false}}}) {
    SCOPED_TRACE(c.keep);
    std::system(("rm -rf '" + logs_ + "'").c_str());
    std::vector<std::string> names = {Backup(-1000, "newest\n"), Backup(-2000, "middle\n"),
                                      Backup(-3000, "oldest\n")};
    Settings s = Base();
    s.Compress = true;
    s.KeepLastDecompressed = c.keep;
    auto w = Logger::New(s);
    ASSERT_TRUE(w->Write("x"));
    w->WaitSettledForTest();
    const char* contents[] = {"newest\n", "middle\n", "oldest\n"};
    for (size_t i = 0; i < names.size(); ++i) {
      std::string plain = archive_ + "/" + names[i];
      if (c.compressed[i]) {
        EXPECT_FALSE(Exists(plain)) << plain;
        EXPECT_TRUE(GzipTestAccepts(plain + ".gz")) << plain;
        EXPECT_EQ(Gunzip(plain + ".gz"), contents[i]);
      } else {
        EXPECT_EQ(ReadFile(plain), contents[i]);
        EXPECT_FALSE(Exists(plain + ".gz"));
      }
    }
  }
}

TEST_F(RotatingWriterTest, CompressionStreamsLargeBackupsIntoValidGzip) {
  // Several buffers' worth of barely compressible bytes.
  std::string content;
  uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245 + 12345;
    content.push_back(static_cast<char>(x >> 24));
  }
  Settings s = Base();
  s.Compress = true;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write(content));
  ASSERT_TRUE(w->Rotate());
  w->WaitSettledForTest();
  std::string gz = archive_ + "/app-2024-05-01T13-04-05.678.log.gz";
  ASSERT_TRUE(Exists(gz));
  EXPECT_TRUE(GzipTestAccepts(gz));
  EXPECT_EQ(Gunzip(gz), content);
  // No file name and no time in the header: FLG 0, MTIME 0.
  std::string head = ReadFile(gz).substr(0, 8);
  EXPECT_EQ(head.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_EQ(head.substr(4, 4), std::string(4, '\0'));
}

TEST_F(RotatingWriterTest, AFailedCompressionIsRetriedByTheNextRun) {
  Settings s = Base();
  s.Compress = true;
  s.KeepLastDecompressed = 1;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("one\n"));

  // The owner change fails: the empty target stays behind beside the plain backup.
  Seams failing;
  failing.osChown = [](const std::string& path, uid_t, gid_t) -> Status {
    if (path.ends_with(".gz")) return Unexpected(Errorf("chown %s: operation not permitted", path));
    return {};
  };
  Seams before = SetSeams(std::move(failing));
  ASSERT_TRUE(w->Rotate());
  g_now_ms += 1000;
  ASSERT_TRUE(w->Write("two\n"));
  ASSERT_TRUE(w->Rotate());
  w->WaitSettledForTest();
  std::string first = archive_ + "/app-2024-05-01T13-04-05.678.log";
  EXPECT_EQ(ReadFile(first), "one\n");
  EXPECT_EQ(ReadFile(first + ".gz"), "");

  // The next run overwrites it.
  SetSeams(before);
  g_now_ms += 1000;
  ASSERT_TRUE(w->Rotate());
  w->WaitSettledForTest();
  EXPECT_FALSE(Exists(first));
  EXPECT_EQ(Gunzip(first + ".gz"), "one\n");
}

TEST_F(RotatingWriterTest, ForeignFilesAreNeverTouched) {
  ::mkdir(logs_.c_str(), 0755);
  ::mkdir(archive_.c_str(), 0755);
  const std::vector<std::string> foreign = {
      "other-2024-04-01T13-04-05.678.log",      // another log's backup
      "app-extra-2024-04-01T13-04-05.678.log",  // a log whose name part begins with "app"
      "app-2024-04-01T13-04-05.678.txt",        // another extension
      "app-2024-04-01T13-04-05.log",            // no milliseconds
      "app-2024-02-30T13-04-05.678.log",        // no such day
      "app-2024-04-01T13-04-05.678.log.bak",   "notes.txt",
  };
  for (const auto& f : foreign) WriteFile(archive_ + "/" + f, "keep\n");
  ::mkdir((archive_ + "/app-2024-04-02T13-04-05.678.log").c_str(), 0755);  // a folder
  std::string mine = Backup(-30LL * 24 * 3600 * 1000);

  Settings s = Base();
  s.MaxBackups = 1;
  s.MaxAge = 1;
  s.Compress = true;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("x"));
  w->WaitSettledForTest();
  auto left = List(archive_);
  EXPECT_FALSE(left.count(mine));  // too old: removed
  for (const auto& f : foreign) EXPECT_EQ(ReadFile(archive_ + "/" + f), "keep\n") << f;
  EXPECT_TRUE(left.count("app-2024-04-02T13-04-05.678.log"));
  EXPECT_EQ(left.size(), foreign.size() + 1);
}

TEST_F(RotatingWriterTest, LocalTimeNamesAreReadBackAsUtc) {
  const char* old_tz = std::getenv("TZ");
  std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "EST5", 1);  // five hours behind UTC, no summer time
  ::tzset();

  Settings s = Base();
  s.LocalTime = true;
  s.MaxAge = 1;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("one\n"));
  ASSERT_TRUE(w->Rotate());
  w->WaitSettledForTest();
  std::string local_name = "app-2024-05-01T08-04-05.678.log";
  EXPECT_THAT(List(archive_), ElementsAre(local_name));

  // 22 hours later the backup is younger than a day, yet its name reads 27 hours old.
  g_now_ms += 22LL * 3600 * 1000;
  ASSERT_TRUE(w->Rotate());
  w->WaitSettledForTest();
  EXPECT_FALSE(Exists(archive_ + "/" + local_name));
  EXPECT_EQ(List(archive_).size(), 1u);

  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(RotatingWriterTest, CloseLeavesTheWriterUsable) {
  Settings s = Base();
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("one\n"));
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(w->Close());  // nothing open: nothing to do
  ASSERT_TRUE(w->Write("two\n"));
  EXPECT_EQ(ReadFile(s.Filename), "one\ntwo\n");
}

TEST_F(RotatingWriterTest, FailuresAreReturnedAndTheNextWriteTriesAgain) {
  Settings s = Base();
  ::mkdir(logs_.c_str(), 0755);
  WriteFile(archive_, "a file where the archive folder should be");
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("one\n"));
  auto r = w->Rotate();
  ASSERT_FALSE(r);
  EXPECT_THAT(
      r.error().message(),
      ::testing::StartsWith("can't make directories for backup logfile: mkdir " + archive_));
  EXPECT_EQ(ReadFile(s.Filename), "one\n");  // still in place

  ::unlink(archive_.c_str());
  ASSERT_TRUE(w->Write("two\n"));  // no file open: reopens and appends
  EXPECT_EQ(ReadFile(s.Filename), "one\ntwo\n");

  // A log file below a plain file: its status query fails other than "not found", and its
  // folder cannot be made.
  Settings blocked = Base();
  blocked.Filename = s.Filename + "/nested.log";
  auto w2 = Logger::New(blocked);
  auto r2 = w2->Write("x");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(),
            "error getting log file info: stat " + blocked.Filename + ": Not a directory");
  auto r3 = w2->Rotate();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(),
            "can't make directories for new logfile: mkdir " + s.Filename + ": Not a directory");
}

TEST_F(RotatingWriterTest, ConcurrentWritesReachTheFilesWholeAndOnce) {
  Settings s = Base();
  s.MaxBackups = 100;
  auto w = Logger::New(s);
  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(100, 'x') + "\n";
        ASSERT_TRUE(w->Write(line));
        if (i % 1000 == 999) {
          ASSERT_TRUE(w->Rotate());  // the clock stands still meanwhile
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  w->WaitSettledForTest();

  // Oldest backup first, then the active file.
  std::vector<std::string> files;
  for (const auto& n : List(archive_)) files.push_back(archive_ + "/" + n);
  files.push_back(s.Filename);
  std::vector<int> next(kThreads, 0);
  for (const auto& f : files) {
    std::istringstream in(ReadFile(f));
    std::string line;
    while (std::getline(in, line)) {
      int t = -1, i = -1;
      char tail[128] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %127s", &t, &i, tail), 3) << line;
      ASSERT_EQ(std::string(tail), std::string(100, 'x'));
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ++next[t];
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(RotatingWriterTest, SettingsSerialiseUnderTheirLowerCaseKeys) {
  Settings s = Base();
  s.MaxAge = 7;
  s.MaxBackups = 3;
  s.LocalTime = true;
  s.Compress = true;
  s.KeepLastDecompressed = 1;
  s.TimeFormat = "%Y%m%d";
  nlohmann::json j = s;
  EXPECT_EQ(j["maxsize"], 1);
  EXPECT_EQ(j["keeplastdecompressed"], 1);
  EXPECT_EQ(j["backupdir"], archive_);
  EXPECT_EQ(j.get<Settings>(), s);
  EXPECT_EQ(nlohmann::json::parse(R"({"maxbackups": 2})").get<Settings>().MaxBackups, 2);
}

TEST_F(RotatingWriterTest, ATimeFormatOfItsOwnNamesAndReadsBackups) {
  Settings s = Base();
  s.TimeFormat = "%Y%m%d-%H%M%S%L";
  s.MaxBackups = 1;
  auto w = Logger::New(s);
  ASSERT_TRUE(w->Write("one\n"));
  ASSERT_TRUE(w->Rotate());
  g_now_ms += 1;
  ASSERT_TRUE(w->Write("two\n"));
  ASSERT_TRUE(w->Rotate());
  w->WaitSettledForTest();
  EXPECT_THAT(List(archive_), ElementsAre("app-20240501-130405679.log"));
}

TEST_F(RotatingWriterTest, RegistryKeepsOneWriterPerPath) {
  ResetRegistryForTest();
  Settings first = Base();
  first.MaxBackups = 1;
  auto a = Open(first);
  Settings second = Base();
  second.Filename = logs_ + "/./sub/../app.log";
  second.MaxBackups = 5;
  second.Compress = true;
  auto b = Open(second);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(b->filename(), logs_ + "/app.log");
  Settings now = a->settings();
  EXPECT_EQ(now.MaxBackups, 5);
  EXPECT_TRUE(now.Compress);
  EXPECT_EQ(now.Filename, logs_ + "/app.log");

  auto other = Open(Base("other.log"));
  EXPECT_NE(other.get(), a.get());

  // Two users over one path share one size count: neither writes into a moved-away file.
  ASSERT_TRUE(a->Write(std::string(kMiB - 1, 'a')));
  ASSERT_TRUE(b->Write("bb"));
  EXPECT_EQ(ReadFile(logs_ + "/app.log"), "bb");

  // A relative name is filed under its absolute path.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(RegistryKey("x/../y.log"), std::string(cwd) + "/y.log");
  ResetRegistryForTest();
}

}  // namespace
}  // namespace commons::rotating_writer
