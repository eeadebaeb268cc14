#include "p2p/client/application/entry.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "p2p/client/application/exit_status.h"
#include "p2p/client/application/version.h"

namespace p2p::client::application {
namespace {

TEST(ParseCommandFlagsTest, FlagSyntaxHelpAndErrors) {
  const std::string versionLine = PeerVersion().InfoString() + "\n";
  const std::string usage = CommandLineUsage();
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    std::string out;
    std::string errStart;  // the error line, before the usage
  };
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"-version"}, 0, versionLine, ""},
      {{"--version"}, 0, versionLine, ""},
      {{"-version=true"}, 0, versionLine, ""},
      {{"-version=T"}, 0, versionLine, ""},
      {{"-version=false"}, std::nullopt, "", ""},
      {{"-version", "-version=0"}, std::nullopt, "", ""},
      // Flags end at the first positional argument or at "--".
      {{"serve", "-version"}, std::nullopt, "", ""},
      {{"--", "-version"}, std::nullopt, "", ""},
      {{"-version", "extra", "-nonsense"}, 0, versionLine, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-x"}, kCommandLineExitStatus, "", "flag provided but not defined: -x\n"},
      {{"--verbose=1"}, kCommandLineExitStatus, "", "flag provided but not defined: -verbose\n"},
      {{"-version=maybe"},
       kCommandLineExitStatus,
       "",
       "invalid boolean value \"maybe\" for -version: parse error\n"},
      {{"---version"}, kCommandLineExitStatus, "", "bad flag syntax: ---version\n"},
      {{"-=x"}, kCommandLineExitStatus, "", "bad flag syntax: -=x\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(ParseCommandFlags(c.args, out, err), c.exit) << label;
    EXPECT_EQ(out.str(), c.out) << label;
    EXPECT_EQ(err.str(), c.errStart.empty() ? "" : c.errStart + usage) << label;
  }
}

TEST(PeerVersionTest, TheBuildStampsARevisionAndADate) {
  EXPECT_TRUE(std::regex_match(PeerVersion().Revision(), std::regex("[0-9a-f]{40}")))
      << PeerVersion().Revision();
  EXPECT_FALSE(PeerVersion().BuildDate().empty());
  EXPECT_EQ(PeerVersion().InfoString(),
            PeerVersion().Name() + " (revision: " + PeerVersion().Revision() +
                ", build date: " + PeerVersion().BuildDate() + ")");
}

}  // namespace
}  // namespace p2p::client::application
