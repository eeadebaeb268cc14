// The Depotry stand-in's answers, by route family, apart from the connection that reads the
// requests and writes the replies: the Depotry API (system calls, blobs by path and by checksum,
// parts, uploads, download tokens) in sim_api_routes.cc and the control API under /_sim in
// sim_control_routes.cc. Each answer is a function of the state and the request's parts; the
// state is safe from any connection's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/utils/osutil/fd.h"
#include "standins/depotry/sim_state.h"
#include "standins/depotry/sim_target.h"

namespace standins::depotry {

struct Range {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What goes back to the client: a short text, or byte ranges streamed from an open blob file.
struct Reply {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  commons::osutil::UniqueFd file;
  std::vector<Range> ranges;
  std::vector<std::pair<std::string, std::string>> headers;  // added after the usual ones
  bool chunked = false;  // a text body goes out as one chunk and the last chunk
};

// A reply of `body` as plain text, and one as JSON.
Reply Text(int status, std::string body);
Reply JsonReply(int status, std::string body);

// Where the bytes of a request body go besides the hash.
enum class SinkKind { kDiscard, kKeep, kFile };

// What reading a request body gave.
struct BodyResult {
  bool io_ok = true;       // false: the connection broke (or timed out) mid-body
  bool complete = false;   // the whole body was read
  bool too_large = false;  // kKeep: more than kJsonBodyLimit
  bool write_failed = false;
  std::string write_error;
  uint64_t length = 0;
  std::string sha256;
  std::string kept;                  // kKeep: the body
  std::optional<std::string> small;  // the body when short enough for the journal
};

// The Depotry API's answer to a request whose head passed the checks and whose body was read
// whole (kept in `body` for the routes that take one).
Reply AnswerApi(SimState& state, const Route& route, const std::string& authorization,
                const std::string& body);
// Moves an upload read into `temp` (at `temp_path`) into the blob store and indexes it under
// the repository path; the temporary file is gone afterwards either way.
Reply FinishUpload(SimState& state, const std::string& repo_path, commons::osutil::UniqueFd temp,
                   const std::string& temp_path, const BodyResult& body);
// A download token for the caller of a token route.
Reply AnswerToken(SimState& state, const Route& route, const std::string& caller,
                  const std::string& body);

// The control API's answer to `method` on `path` (below /_sim) with the request's body.
Reply AnswerControl(SimState& state, const std::string& method, const std::string& path,
                    const std::string& body);

}  // namespace standins::depotry
