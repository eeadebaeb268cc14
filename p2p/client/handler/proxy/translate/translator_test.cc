// Rewrite templates and the translator over the configuration service.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>

#include <boost/url/parse.hpp>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/handler/proxy/translate/rewrite.h"
#include "p2p/client/handler/proxy/translate/translator.h"
#include "p2p/common/config/client_config.h"

namespace p2p::client::handler::proxy::translate {
namespace {

using p2p::common::config::RawTranslator;

TEST(RewriteTemplateTest, ExpandsGroupsLikeTheOperatorsWriteThem) {
  struct Case {
    const char* from;
    const char* text;
    const char* to;
    const char* want;
  } cases[] = {
      {"(a)(b)", "ab", "$2$1", "ba"},
      {"(a)(b)", "ab", "${2}x$1", "bxa"},
      {"(a)(b)", "ab", "$1x", ""},          // group "1x" does not exist
      {"(a)(b)", "ab", "$$1", "$1"},        // "$$" is one "$"
      {"(a)(b)", "ab", "cost $ 5", "cost $ 5"},  // a lone "$" is literal
      {"(a)(b)", "ab", "${1", "${1"},       // an unclosed brace is literal
      {"(a)(b)", "ab", "$9|$01", "|"},      // no group 9; "01" is a name
      {"(?P<host>h+)-(x)?", "hh-", "[$host][$2][${host}]", "[hh][][hh]"},
      {"a", "banana", "<$0>", "b<a>n<a>n<a>"},  // every non-overlapping match
      // Empty matches advance one character and are not replaced right after a match.
      {"x*", "abc", "-", "-a-b-c-"},
      {"a*", "baaac", "-", "-b-c-"},
      {"é?", "é", "-", "-"},  // a multi-byte character is stepped over whole
  };
  for (const Case& c : cases) {
    re2::RE2 re(c.from);
    ASSERT_TRUE(re.ok()) << c.from;
    EXPECT_EQ(ReplaceAll(re, c.text, c.to), c.want) << c.from << " on " << c.text << " to " << c.to;
  }
}

class TranslatorTest : public ::testing::Test {
 protected:
  p2p::client::config::ServicePtr ServiceWith(std::vector<RawTranslator> rules) {
    return p2p::client::config::NewService(
        bearer_, p2p::client::config::ClientConfigBuilder().Rewrite(std::move(rules)).Build());
  }

  std::string Translate(DockerTranslator& translator, const std::string& in) {
    auto url = boost::urls::parse_uri_reference(in);
    EXPECT_TRUE(url.has_value()) << in;
    auto out = translator.Translate(ctx_, *url);
    if (!out) return "error: " + out.error().message();
    return std::string(out->buffer());
  }

  const commons::Context ctx_ = commons::Context::Background();
  p2p::client::config::testutil::RecordingBearer bearer_;
};

TEST_F(TranslatorTest, FirstMatchingRuleRewritesAndBadRulesAreSkipped) {
  auto service = ServiceWith({
      {"(unclosed", "never"},
      {"^(https?://[^/]+)/v2/library/(.*)$", "${1}/v2/docker-remote/library/$2"},
      {"/v2/", "/v9/"},  // matches too, but the rule above decides
      {"^http://q/(.*)$", "http://q/$1"},
  });
  auto translator = NewDockerTranslator(ctx_, bearer_.logger, service);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://10.0.0.5:8089/v2/library/alpine/manifests/3.12",
       "http://10.0.0.5:8089/v2/docker-remote/library/alpine/manifests/3.12"},
      {"https://h/v2/other/manifests/1?n=1", "https://h/v9/other/manifests/1?n=1"},
      {"http://h/token/x", "http://h/token/x"},  // no rule matches
      {"http://q/a%20b?x=%41", "http://q/a%20b?x=%41"},  // escaped path and query as they came
  };
  for (const Case& c : cases) EXPECT_EQ(Translate(*translator, c.in), c.want) << c.in;
  auto skipped = bearer_.logger->Find(commons::log::Level::kError, "(unclosed");
  ASSERT_EQ(skipped.size(), 1u);
}

TEST_F(TranslatorTest, RewrittenTextThatIsNoUrlIsAnError) {
  auto translator =
      NewDockerTranslator(ctx_, bearer_.logger, ServiceWith({{"^http://h", "http://[h"}}));
  EXPECT_EQ(Translate(*translator, "http://h/v2/").rfind("error: parse ", 0), 0u);
}

TEST_F(TranslatorTest, UpdateRecompilesOnlyWhenTheRulesDiffer) {
  auto service = ServiceWith({{"/v2/", "/a/"}});
  auto translator = NewDockerTranslator(ctx_, bearer_.logger, service);
  auto publish = [&](int64_t revision, std::vector<RawTranslator> rules) {
    auto dynamic = std::make_shared<p2p::common::config::ClientConfigImpl>();
    dynamic->Rewrite = std::move(rules);
    service->Update(ctx_, revision, dynamic);
  };
  publish(7, {{"/v2/", "/a/"}});
  EXPECT_TRUE(bearer_.logger->Find(commons::log::Level::kInfo, "Updating rewrite rule").empty());
  EXPECT_EQ(Translate(*translator, "http://h/v2/"), "http://h/a/");

  publish(8, {{"/v2/", "/b/"}});
  EXPECT_EQ(
      bearer_.logger
          ->Find(commons::log::Level::kInfo, "Updating rewrite rule using config of revision 8")
          .size(),
      1u);
  EXPECT_EQ(Translate(*translator, "http://h/v2/"), "http://h/b/");

  publish(9, {});
  EXPECT_EQ(Translate(*translator, "http://h/v2/"), "http://h/v2/");
}

}  // namespace
}  // namespace p2p::client::handler::proxy::translate
