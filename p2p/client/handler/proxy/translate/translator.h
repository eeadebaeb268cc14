// The docker proxy's URL translator: the operators' rewrite rules (`rewrite`, a list of
// {from: RE2 expression, to: `$` template}) applied to each registry request.
//
// Translate renders the URL as scheme "://" host, the escaped path and "?" with the query when
// there is one; the first rule whose expression matches anywhere in that text has every
// non-overlapping match replaced by its template, and the result, parsed as a URL, is the answer
// (its parse error when it does not parse). No match: the URL unchanged.
//
// The rules are compiled when the translator is built and again by the update listener
// "rewriteRules" when the configured list changes. A rule whose expression does not compile is
// left out with an error line naming it; the others still apply.
//
// Thread safety: the compiled list is immutable and sits in a cell that an update replaces whole;
// Translate copies the cell's pointer under a lock held for that copy alone, so it sees either
// the old list or the new one and never waits for a compilation.
#pragma once

#include <memory>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"

namespace p2p::client::handler::proxy::translate {

class DockerTranslator {
 public:
  virtual ~DockerTranslator() = default;
  virtual commons::Result<boost::urls::url> Translate(const commons::Context& ctx,
                                                      boost::urls::url_view url) = 0;
};
using DockerTranslatorPtr = std::shared_ptr<DockerTranslator>;

DockerTranslatorPtr NewDockerTranslator(const commons::Context& ctx,
                                        commons::log::LoggerPtr logger,
                                        p2p::client::config::ServicePtr configService);

}  // namespace p2p::client::handler::proxy::translate
