#include "p2p/common/packagetype/packagetype.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::common::packagetype {
namespace {

class TraceRecorder : public commons::log::TraceLogger {
 public:
  bool IsTraceEnabled() const override { return true; }
  void Log(commons::log::Level, const commons::Context&, const commons::LocatedFormat& format,
           std::span<const commons::FormatArg> args) override {
    std::string line;
    commons::AppendFormatted(line, format.text, args);
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST(PackageTypeTest, CarriedOrGenericWithATraceLine) {
  TraceRecorder log;
  commons::Context bg = commons::Context::Background();
  EXPECT_EQ(FromContext(NewContext(bg, kDocker), log), "Docker");
  EXPECT_TRUE(log.lines.empty());
  // A plain text value under another key is not a package type.
  EXPECT_EQ(FromContext(commons::WithValue(bg, "packagetype", std::string("Docker")), log),
            "Generic");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "Could not find package type in context -> using Generic");
  EXPECT_EQ(GetPackageTypes(), (std::vector<PackageType>{"Generic", "Docker"}));
}

}  // namespace
}  // namespace p2p::common::packagetype
