// Encrypting plain secrets in place: values in the file tree and secret files.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commons/crypto/crypto.h"
#include "commons/crypto/known_answers_test.h"
#include "commons/sysenv/sysconfig/sysconfig.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace commons::sysconfig {
namespace {

namespace td = crypto::testdata;
using testutil::LogSink;
using testutil::ScopedEnv;
using testutil::TempDir;

class EncryptTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("TV_PRODUCT_HOME", dir_.path() + "/home"); }

  std::string VarPath(const std::string& rel) const { return dir_.path() + "/home/var/" + rel; }
  std::string WriteVar(const std::string& rel, const std::string& content) {
    return dir_.Write("home/var/" + rel, content);
  }
  HolderPtr LoadText(const std::string& yaml) {
    path_ = WriteVar("etc/system.yaml", yaml);
    return Load(path_, WithLogger(sink_.logger()));
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  ScopedEnv env_;
  TempDir dir_;
  LogSink sink_;
  std::string path_;
};

TEST_F(EncryptTest, WithoutMasterKeyNothingChanges) {
  const std::string yaml = "db:\n  password: plain\n";
  auto holder = LoadText(yaml);
  auto report = Encrypt(*holder);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "failed resolving 'shared.security.masterKey' key; file does not exist: " +
                VarPath("etc/security/master.key"));
  EXPECT_EQ(*holder->GetRawString("db.password"), "plain");
  ASSERT_TRUE(holder->FileHandler()->Save(Context::Background()));
  EXPECT_EQ(Read(path_), yaml);
}

TEST_F(EncryptTest, EncryptsPlainSecretsAndReportsEveryOtherCase) {
  WriteVar("etc/security/master.key", std::string(td::kKey128Hex) + "\n");
  const std::string join_key = WriteVar("etc/security/join.key", "plain-join-key\n");
  ASSERT_EQ(::chmod(join_key.c_str(), 0640), 0);
  env_.Set("TV_ENV_SECRET", "only-in-env");
  auto holder = LoadText(
      "db:\n"
      "  password: s3cr3t\n"
      "  apiToken: " +
      std::string(td::kAesGcm128Text) +
      "\n"
      "  listKey: [a, b]\n"
      "  port: 5432\n"
      "app:\n"
      "  tokenFile: /no/such/token\n");

  auto report = Encrypt(*holder);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->String(),
            "app.tokenFile: file '/no/such/token' - open /no/such/token: No such file or "
            "directory\n"
            "db.apiToken: already encrypted\n"
            "db.listKey: ignored, not a string value\n"
            "db.password: encrypted successfully\n"
            "env.secret: does not exist in the config file\n"
            "shared.security.joinKeyFile: file '" +
                join_key + "' - encrypted successfully");

  // Values: encrypted in the tree, read back plain.
  auto raw = holder->GetRawString("db.password");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with(std::string(td::kKey128Id) + ".aesgcm128.")) << *raw;
  EXPECT_EQ(*holder->GetString("db.password"), "s3cr3t");
  EXPECT_EQ(*holder->GetRawString("db.apiToken"), td::kAesGcm128Text);

  // The join key file: replaced by an encrypted value text, same mode, still read plain.
  std::string stored = Read(join_key);
  EXPECT_TRUE(stored.starts_with(std::string(td::kKey128Id) + ".aesgcm128.")) << stored;
  struct stat st;
  ASSERT_EQ(::stat(join_key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*holder->GetJoinKey(), "plain-join-key");

  // Values reach the file only through Save, and read back the same after a new load.
  ASSERT_TRUE(holder->FileHandler()->Save(Context::Background()));
  auto reloaded = Load(path_, WithLogger(sink_.logger()));
  EXPECT_EQ(*reloaded->GetRawString("db.password"), *raw);
  EXPECT_EQ(*reloaded->GetString("db.password"), "s3cr3t");

  // A second run finds everything done.
  auto again = Encrypt(*reloaded);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->keys_result["db.password"], "already encrypted");
  EXPECT_EQ(again->keys_result["shared.security.joinKeyFile"],
            "file '" + join_key + "' - already encrypted");
  EXPECT_EQ(Read(join_key), stored);

  EXPECT_EQ(sink_.Text().find("s3cr3t"), std::string::npos) << "no value is ever logged";
  EXPECT_EQ(sink_.Text().find("plain-join-key"), std::string::npos);
}

TEST_F(EncryptTest, WithoutConfigFileValuesAreReportedMissing) {
  env_.Set("TV_SHARED_SECURITY_MASTERKEY", std::string(td::kKey256Hex));
  env_.Set("TV_APP_PASSWORD", "p");
  auto holder = Load(VarPath("etc/system.yaml"), WithLogger(sink_.logger()));
  auto report = Encrypt(*holder);
  ASSERT_TRUE(report);
  // The master key itself is never encrypted; the join key file's path cannot be resolved
  // without a product home on disk.
  EXPECT_EQ(report->String(),
            "app.password: does not exist in the config file\n"
            "shared.security.joinKeyFile: could not resolve path for relative file "
            "'etc/security/join.key': stat " +
                dir_.path() + "/home: No such file or directory");
}

TEST(EncryptReportTest, StringSortsByBytesWithoutTrailingBreak) {
  EncryptReport report;
  EXPECT_EQ(report.String(), "");
  report.keys_result = {{"b", "two"}, {"B", "one"}, {"a", "three"}};
  EXPECT_EQ(report.String(), "B: one\na: three\nb: two");
}

}  // namespace
}  // namespace commons::sysconfig
