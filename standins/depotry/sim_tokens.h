// Depotry's download-token API in the stand-in: who may ask, what the request bodies hold, and
// the token it mints.
//
// Callers accepted: "Bearer <the sim's token>" (user "admin"), "Basic" with the --user name and
// password, and "Bearer <access token>" that the token key verifies (RS or PS), that has not
// expired and whose "aud" admits "tvdep@*" (user: the token's "sub"). Minted tokens are RS256 by
// the same key: "sub", "aud" ["tvdep@*"], "scp" "path.checksum:<sha1 of the path>:read api:*",
// "iat", "exp" = "iat" + expiresIn, a fresh "jti".
//
// Thread safety: read-only after construction; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "standins/common/tokens.h"

namespace standins::depotry {

struct PathTokenRequest {
  std::string path;
  int64_t expires_in = 0;
};
struct FilenameTokenRequest {
  std::string repo_key;
  std::string filename;
  int64_t expires_in = 0;
};

// {"path","expiresIn"} and {"repoKey","filename","expiresIn"}: texts not empty, expiresIn a
// positive integer, no other member.
commons::Result<PathTokenRequest> ParsePathTokenRequest(std::string_view body);
commons::Result<FilenameTokenRequest> ParseFilenameTokenRequest(std::string_view body);

class DownloadTokens {
 public:
  // The key of a PEM file, or a fresh one when `key_file` is empty.
  static commons::Result<std::unique_ptr<DownloadTokens>> New(const std::string& key_file);

  // The caller's user name, or nothing for a caller that is not accepted. `user` is
  // "name:password" (empty: no Basic credentials accepted).
  std::optional<std::string> Caller(std::string_view authorization, std::string_view sim_token,
                                    std::string_view user, int64_t now_s) const;

  commons::Result<std::string> Mint(std::string_view subject, std::string_view path,
                                    int64_t expires_in, int64_t now_s) const;
  // One token for several paths: a "path.checksum:<sha1>:read" scope entry for each, then
  // "api:*".
  commons::Result<std::string> Mint(std::string_view subject,
                                    const std::vector<std::string>& paths, int64_t expires_in,
                                    int64_t now_s) const;

 private:
  explicit DownloadTokens(std::unique_ptr<common::TokenSigner> signer)
      : signer_(std::move(signer)) {}
  std::unique_ptr<common::TokenSigner> signer_;
};

}  // namespace standins::depotry
