#include "p2p/client/handler/proxy/translate/translator.h"

#include <re2/re2.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "commons/base/format.h"
#include "p2p/client/handler/proxy/translate/rewrite.h"
#include "p2p/common/config/client_config.h"

namespace p2p::client::handler::proxy::translate {
namespace {

using p2p::common::config::RawTranslator;

struct CompiledRule {
  std::unique_ptr<re2::RE2> regExp;
  std::string pattern;
};
using Rules = std::vector<CompiledRule>;

class Docker final : public DockerTranslator,
                     public std::enable_shared_from_this<Docker> {
 public:
  explicit Docker(commons::log::LoggerPtr logger) : logger_(std::move(logger)) {}

  void Compile(const commons::Context& ctx, const std::vector<RawTranslator>& raw) {
    auto rules = std::make_shared<Rules>();
    for (const RawTranslator& rule : raw) {
      re2::RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(rule.From, options);
      if (!re->ok()) {
        logger_->Errorfc(ctx, "Skipping rewrite rule from %q to %q: %s", rule.From, rule.To,
                         re->error());
        continue;
      }
      rules->push_back(CompiledRule{std::move(re), rule.To});
    }
    std::shared_ptr<const Rules> next(std::move(rules));
    std::lock_guard lock(cellMu_);
    rulesVal.swap(next);
  }

  commons::Result<boost::urls::url> Translate(const commons::Context&,
                                              boost::urls::url_view url) override {
    std::shared_ptr<const Rules> rules;
    {
      std::lock_guard lock(cellMu_);
      rules = rulesVal;
    }
    std::string text;
    for (const CompiledRule& rule : *rules) {
      if (text.empty()) text = Render(url);
      if (!re2::RE2::PartialMatch(text, *rule.regExp)) continue;
      std::string replaced = ReplaceAll(*rule.regExp, text, rule.pattern);
      auto parsed = boost::urls::parse_uri_reference(replaced);
      if (!parsed) {
        return commons::Unexpected(
            commons::Errorf("parse %q: %s", replaced, parsed.error().message()));
      }
      return boost::urls::url(*parsed);
    }
    return boost::urls::url(url);
  }

 private:
  static std::string Render(boost::urls::url_view url) {
    std::string text(url.scheme());
    text += "://";
    text += std::string_view(url.encoded_host_and_port());
    text += std::string_view(url.encoded_path());
    if (!url.encoded_query().empty()) {
      text += '?';
      text += std::string_view(url.encoded_query());
    }
    return text;
  }

  commons::log::LoggerPtr logger_;
  // The cell: libstdc++'s atomic shared_ptr hides its lock from ThreadSanitizer, so a plain mutex
  // guards the pointer copy; the list itself is immutable and read without it.
  std::mutex cellMu_;
  std::shared_ptr<const Rules> rulesVal = std::make_shared<const Rules>();
};

}  // namespace

DockerTranslatorPtr NewDockerTranslator(const commons::Context& ctx,
                                        commons::log::LoggerPtr logger,
                                        p2p::client::config::ServicePtr configService) {
  auto docker = std::make_shared<Docker>(logger);
  docker->Compile(ctx, configService->GetConfig()->GetRewrite());
  std::weak_ptr<Docker> weak = docker;
  configService->RegisterUpdateListener(
      "rewriteRules", [weak, logger](const p2p::client::config::SnapshotPtr& old,
                                     const p2p::client::config::SnapshotPtr& updated) {
        auto self = weak.lock();
        if (!self) return;
        const auto& before = old->GetConfig()->GetRewrite();
        const auto& after = updated->GetConfig()->GetRewrite();
        if (p2p::common::config::AreRawTranslatorSlicesEqual(before, after)) return;
        const commons::Context ctx = commons::Context::Background();
        logger->Infofc(ctx, "Updating rewrite rule using config of revision %d",
                       updated->GetRevision());
        self->Compile(ctx, after);
      });
  return docker;
}

}  // namespace p2p::client::handler::proxy::translate
