// Reads through the holder: text forms, secrets from values or files, decryption, printing.
#include <sys/stat.h>

#include <atomic>
#include <thread>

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

constexpr std::string_view kOtherKey128Hex = "000102030405060708090a0b0c0d0e0f";

// A product home in a temporary folder, with TV_PRODUCT_HOME pointing at it.
class HolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    dir_.Write("home/var/.keep", "");
    env_.Set("TV_PRODUCT_HOME", home_);
  }

  std::string VarPath(const std::string& rel) const { return home_ + "/var/" + rel; }
  void WriteMasterKey(std::string_view hex) {
    dir_.Write("home/var/etc/security/master.key", std::string(hex) + "\n");
  }
  HolderPtr LoadText(const std::string& yaml, std::map<std::string, Value> defaults = {}) {
    std::string path = dir_.Write("home/var/etc/system.yaml", yaml);
    return Load(path, WithLogger(sink_.logger()), WithDefaultValues(std::move(defaults)));
  }

  ScopedEnv env_;
  TempDir dir_;
  LogSink sink_;
  std::string home_;
};

TEST_F(HolderTest, TextForms) {
  auto holder = LoadText("list: [a, b]\nempty: []\nnumbers: [1, 2.5, true]\nnothing: ~\n");
  EXPECT_EQ(*holder->GetString("list"), "a,b");
  EXPECT_EQ(*holder->GetRawString("empty"), "");
  EXPECT_EQ(*holder->GetRawString("numbers"), "1,2.5,true");

  auto nil = holder->GetString("nothing");
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "cannot process unexpected nil value: nothing");
  EXPECT_TRUE(IsConfigNilValueError(nil.error()));
  EXPECT_FALSE(IsConfigKeyNotFoundError(nil.error()));
  EXPECT_EQ(holder->GetStringOrDefault("nothing", "d"), "d");
  EXPECT_EQ(holder->GetStringOrDefault("list", "d"), "a,b");

  std::string printed = holder->PrintableEffectiveConfig();
  EXPECT_NE(printed.find("list (File): [a b]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("nothing (File): <nil>"), std::string::npos) << printed;
}

TEST_F(HolderTest, PrintableEffectiveConfig) {
  env_.Set("TV_FERRANT_HOST", "h");
  auto holder =
      LoadText("shared:\n  port: 8081\n  security:\n    masterKey: " + std::string(td::kKey128Hex) +
                   "\n"
                   "ferrant:\n  list: [a, b]\n  apiToken: tok\n  ratio: 1000000.0\n",
               {{"ferrant.port", "8048"}});
  EXPECT_EQ(holder->PrintableEffectiveConfig(),
            "ferrant.apiToken (File): *****\n"
            "ferrant.host (Environment Variable: TV_FERRANT_HOST): h\n"
            "ferrant.list (File): [a b]\n"
            "ferrant.port (File: shared.port): 8081\n"
            "ferrant.ratio (File): 1e+06\n"
            "product.home (Environment Variable: TV_PRODUCT_HOME): " +
                home_ +
                "\n"
                "shared.port (File): 8081\n"
                "shared.security.joinKeyFile (Default Value): etc/security/join.key\n"
                "shared.security.masterKey (File): *****\n"
                "shared.security.masterKeyFile (Default Value): etc/security/master.key");
}

TEST_F(HolderTest, JoinKeyFromValueOrFile) {
  {
    dir_.Write("home/var/etc/security/join.key", "the-join-key\n");
    EXPECT_EQ(*LoadText("")->GetJoinKey(), "the-join-key");
  }
  {
    // The environment wins and the file is never read: a folder there would fail the read.
    std::filesystem::remove(VarPath("etc/security/join.key"));
    std::filesystem::create_directories(VarPath("etc/security/join.key"));
    env_.Set("TV_SHARED_SECURITY_JOINKEY", " env-key ");
    auto holder = LoadText("");
    EXPECT_EQ(*holder->GetJoinKey(), "env-key");
    env_.Unset("TV_SHARED_SECURITY_JOINKEY");
    auto unreadable = holder->GetJoinKey();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(),
              "failed resolving key 'shared.security.joinKey'; could not read value from file '" +
                  VarPath("etc/security/join.key") + "': read " + VarPath("etc/security/join.key") +
                  ": Is a directory");
    std::filesystem::remove(VarPath("etc/security/join.key"));
  }
  {
    auto missing = LoadText("")->GetJoinKey();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "failed resolving 'shared.security.joinKey' key; file does not exist: " +
                  VarPath("etc/security/join.key"));
    EXPECT_TRUE(IsConfigKeyNotFoundError(missing.error()));
  }
  {
    std::string abs = dir_.Write("elsewhere/jk", "  from-abs-path\t\n");
    auto holder = LoadText("shared:\n  security:\n    joinKeyFile: " + abs + "\n");
    EXPECT_EQ(*holder->GetJoinKey(), "from-abs-path");
  }
  {
    // A null value does not fall back to the file.
    dir_.Write("home/var/etc/security/join.key", "the-join-key\n");
    auto nil = LoadText("shared:\n  security:\n    joinKey: ~\n")->GetJoinKey();
    ASSERT_FALSE(nil);
    EXPECT_TRUE(IsConfigNilValueError(nil.error()));
  }
  {
    env_.Unset("TV_PRODUCT_HOME");
    auto no_home = LoadText("")->GetJoinKey();
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error().message(),
              "could not resolve file path for key 'shared.security.joinKey': could not resolve "
              "path for relative file 'etc/security/join.key': could not resolve Tarvos product "
              "home directory, environment variable not set: TV_PRODUCT_HOME");
  }
}

TEST_F(HolderTest, MasterKeyAndPaths) {
  EXPECT_FALSE(LoadText("")->GetMasterKey());
  WriteMasterKey(td::kKey128Hex);
  auto key = LoadText("")->GetMasterKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ((*key)->Id(), td::kKey128Id);
  EXPECT_FALSE(LoadText("shared:\n  security:\n    masterKey: not-hex\n")->GetMasterKey());

  auto holder = LoadText("rel:\n  file: etc/security/master.key\nabs:\n  file: /no/such/file\n");
  EXPECT_EQ(*holder->GetPath("rel.file"), VarPath("etc/security/master.key"));
  auto missing = holder->GetPath("abs.file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed resolving 'abs.file' key; file does not exist: /no/such/file");
  EXPECT_TRUE(IsConfigKeyNotFoundError(missing.error()));
  EXPECT_EQ(holder->GetPath("no.key").error().message(), "config key not found: no.key");
}

TEST_F(HolderTest, RouterBaseUrl) {
  EXPECT_EQ(LoadText("")->GetRouterBaseUrl(), "http://localhost:8046");
  env_.Set("TV_ROUTER_ENTRYPOINTS_INTERNALPORT", "8047");
  EXPECT_EQ(LoadText("")->GetRouterBaseUrl(), "http://localhost:8047");
}

TEST_F(HolderTest, DecryptsWithTheMasterKey) {
  auto fresh = [](std::string_view key_hex, std::string_view algo, std::string_view plain) {
    auto key = crypto::DecodeSecretKeyFromHex(key_hex);
    return *crypto::Encrypt(plain, algo, key->get());
  };
  const struct {
    std::string_view key_hex;
    std::string text;
    std::string plain;
    bool carries_key_id;
  } cases[] = {
      {td::kKey128Hex, std::string(td::kAesGcm128Text), "s3cr3t-Pa$$word", true},
      {td::kKey128Hex, fresh(td::kKey128Hex, crypto::kAesGcm128, "fresh-128"), "fresh-128", true},
      {td::kKey128Hex, std::string(td::kMasterLevelText), "legacy-master-value", false},
      {td::kKey128Hex, std::string(td::kDotFormatText), "dot-format-value", true},
      {td::kKey256Hex, std::string(td::kAesGcm256Text), "tökén: ünïcode & spaces", true},
      {td::kKey256Hex, fresh(td::kKey256Hex, crypto::kAesGcm256, "fresh-256"), "fresh-256", true},
      {td::kKey256Hex, std::string(td::kMasterLevel256Text), "legacy-256", false},
      {td::kKey256Hex, std::string(td::kScopelText), "scopel-value", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto holder = LoadText("db:\n  password: \"" + c.text + "\"\n");
    std::filesystem::remove(VarPath("etc/security/master.key"));
    EXPECT_EQ(*holder->GetString("db.password"), c.text);  // no master key

    WriteMasterKey(c.key_hex);
    EXPECT_EQ(*holder->GetString("db.password"), c.plain);
    EXPECT_EQ(holder->GetStringOrDefault("db.password", ""), c.plain);
    EXPECT_EQ(*holder->GetRawString("db.password"), c.text);

    if (c.carries_key_id) {
      // The master key is read anew at every read.
      WriteMasterKey(kOtherKey128Hex);
      EXPECT_EQ(*holder->GetString("db.password"), c.text);
    }
  }
}

TEST_F(HolderTest, JoinKeyIsDecrypted) {
  WriteMasterKey(td::kKey128Hex);
  dir_.Write("home/var/etc/security/join.key", std::string(td::kAesGcm128Text) + "\n");
  EXPECT_EQ(*LoadText("")->GetJoinKey(), "s3cr3t-Pa$$word");
}

TEST_F(HolderTest, ConcurrentReads) {
  WriteMasterKey(td::kKey128Hex);
  auto holder =
      LoadText("db:\n  password: \"" + std::string(td::kAesGcm128Text) + "\"\n  hosts: [a, b]\n");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (holder->GetStringOrDefault("db.password", "") != "s3cr3t-Pa$$word") ++failures;
        if (holder->GetStringOrDefault("db.hosts", "") != "a,b") ++failures;
        if (holder->FileHandler()->GetValue("db.hosts").source != ConfigSource::kFile) ++failures;
        if (holder->PrintableEffectiveConfig().empty()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(DefaultSecretKeyMatcherTest, LastSegment) {
  const struct {
    std::string_view key;
    bool secret;
  } cases[] = {
      {"shared.security.joinKey", true},
      {"a.apiToken", true},
      {"x.PASSWORD", true},
      {"mysecret", true},
      {"shared.security.joinKeyFile", false},
      {"secret.x", false},
      {"a.tokens", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultSecretKeyMatcher(c.key), c.secret) << c.key;
}

}  // namespace
}  // namespace commons::sysconfig
