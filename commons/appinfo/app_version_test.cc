#include "commons/appinfo/app_version.h"

#include <gtest/gtest.h>

namespace commons::appinfo {
namespace {

TEST(AppVersionTest, Fields) {
  std::unique_ptr<AppVersion> v = NewAppVersion("1.2.3", "abc", "2021-06-06");
  EXPECT_EQ(v->Name(), "1.2.3");
  EXPECT_EQ(v->Revision(), "abc");
  EXPECT_EQ(v->BuildDate(), "2021-06-06");
  EXPECT_EQ(NewAppVersion("1.2.3", "abc", "2021-06-06")->String(), "1.2.3");
}

TEST(AppVersionTest, InfoString) {
  struct Case {
    const char* name;
    const char* revision;
    const char* build_date;
    const char* want;
  } cases[] = {
      {"1.2.3", "abc", "2021-06-06", "1.2.3 (revision: abc, build date: 2021-06-06)"},
      {"", "", "", " (revision: , build date: )"},
      {"1.0", "", "2021", "1.0 (revision: , build date: 2021)"},
      // Percent signs in a field are text, not verbs.
      {"v%s", "r%d", "%%", "v%s (revision: r%d, build date: %%)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewAppVersion(c.name, c.revision, c.build_date)->InfoString(), c.want);
  }
}

}  // namespace
}  // namespace commons::appinfo
