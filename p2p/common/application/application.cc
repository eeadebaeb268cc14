#include "p2p/common/application/application.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "commons/base/format.h"
#include "platform/http/router.h"

namespace p2p::common::application {
namespace {

commons::Result<boost::urls::url_view> ParseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "%s", parsed.error().message()));
  }
  if (!IsValidUrlReference(text)) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "invalid port after host"));
  }
  return *parsed;
}

[[noreturn]] void EndWithStatus(std::string text, int status) {
  std::fflush(stdout);
  if (!text.ends_with('\n')) text.push_back('\n');
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::_Exit(status);
}

}  // namespace

void ExitOnPanic(const std::function<void()>& task) { ExitOnPanicWithStatus(task, 2); }

void ExitOnPanicWithStatus(const std::function<void()>& task, int status) {
  try {
    task();
  } catch (const commons::PanicError& e) {
    EndWithStatus(e.what(), status);
  } catch (...) {
    // Anything else that escapes is a broken invariant: end the same way.
    EndWithStatus("panic: " + commons::ErrorFromCurrentException().message() + "\n" +
                      commons::CurrentStackTrace(),
                  status);
  }
}

void ConfigureHttpRouterAccordingToLogLevel(const LogConfig& config) {
  platform::http::SetRouterMode(IsLevelDebugOrBelow(config) ? platform::http::RouterMode::kDebug
                                                            : platform::http::RouterMode::kRelease);
}

commons::Channel<int> CastOsSignalChannel(const commons::Context& ctx,
                                          std::optional<commons::Channel<int>> signals) {
  commons::Channel<int> out(0);
  if (!signals) return out;
  std::thread([ctx, in = *signals, out] {
    for (;;) {
      auto sig = in.Recv(ctx);
      if (!sig || !out.Send(ctx, *sig)) break;
    }
    out.Close();
  }).detach();
  return out;
}

commons::Result<std::string> GetDepotryUrlCore(std::string_view url) {
  auto u = ParseUrl(url);
  if (!u) return commons::Unexpected(std::move(u).error());
  return commons::Sprintf("%s://%s", std::string_view(u->scheme()),
                          std::string_view(u->encoded_host_and_port()));
}

commons::Result<std::string> GetDepotryUrlExtension(std::string_view url) {
  auto u = ParseUrl(url);
  if (!u) return commons::Unexpected(std::move(u).error());
  std::string target(std::string_view(u->encoded_path()));
  if (target.empty()) target = "/";
  if (u->has_query()) {
    target += '?';
    target += std::string_view(u->encoded_query());
  }
  return target;
}

commons::Result<std::string> GetUrlPort(std::string_view url) {
  auto u = ParseUrl(url);
  if (!u) return commons::Unexpected(std::move(u).error());
  return std::string(std::string_view(u->port()));
}

bool IsValidUrlReference(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return false;
  // This parser version ends the port at the first non-digit and takes the rest as a path
  // ("http://h:8x/" gives port 8, path "x/"); after an authority a path must begin with "/".
  std::string_view path = parsed->encoded_path();
  return !parsed->has_authority() || path.empty() || path.front() == '/';
}

void BoundAllocatorForPieceTraffic() {
  ::mallopt(M_ARENA_MAX, 4);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 16 << 20);
}

}  // namespace p2p::common::application
