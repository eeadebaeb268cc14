#include "p2p/client/testing/fault_check.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "commons/base/format.h"
#include "commons/crypto/sha256.h"
#include "standins/testing/home_process.h"

namespace p2p::client::testing {

namespace fs = std::filesystem;

namespace {

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FileSha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  commons::crypto::primitives::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    sha.Update(std::span<const char>(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  return sha.HexSum();
}

// The lines of the last response in curl's header dump (redirects and 100s come before it).
std::vector<std::string> LastHeaderBlock(const std::string& dump) {
  std::vector<std::string> block;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) block.clear();
    if (!line.empty()) block.push_back(line);
  }
  return block;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

commons::Result<std::unique_ptr<ClientRequest>> ClientRequest::Start(
    const fs::path& dir, std::string name, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::unique_ptr<ClientRequest> request(new ClientRequest());
  request->name_ = std::move(name);
  request->body_ = dir / (request->name_ + ".body");
  request->headers_ = dir / (request->name_ + ".headers");
  request->messages_ = dir / (request->name_ + ".curl.txt");
  std::vector<std::string> args = {"--silent", "--show-error", "--noproxy", "*",
                                   "--output", request->body_.string(),
                                   "--dump-header", request->headers_.string()};
  for (const auto& [header, value] : headers) {
    args.push_back("--header");
    args.push_back(header + ": " + value);
  }
  args.push_back(url);
  request->started_ = std::chrono::steady_clock::now();
  auto pid = standins::testing::LaunchInHome(
      {.program = "/usr/bin/curl", .args = std::move(args), .output = request->messages_});
  if (!pid) return commons::Unexpected(pid.error());
  request->pid_ = *pid;
  return request;
}

ClientRequest::~ClientRequest() { Kill(); }

std::optional<int> ClientRequest::Wait(std::chrono::milliseconds limit) {
  if (pid_ > 0) {
    if (auto status = standins::testing::WaitChild(pid_, limit)) {
      pid_ = -1;
      exit_ = status;
    }
  }
  return exit_;
}

void ClientRequest::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  killed_ = true;
  Wait(std::chrono::seconds(10));
}

int ClientRequest::Status() const {
  auto block = LastHeaderBlock(FileText(headers_));
  if (block.empty()) return 0;
  std::istringstream first(block.front());
  std::string version;
  int status = 0;
  first >> version >> status;
  return status;
}

std::optional<uint64_t> ClientRequest::ContentLength() const {
  for (const std::string& line : LastHeaderBlock(FileText(headers_))) {
    const std::string lower = Lower(line);
    if (lower.rfind("content-length:", 0) != 0) continue;
    try {
      return std::stoull(lower.substr(15));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

uint64_t ClientRequest::BodySize() const {
  std::error_code ec;
  const auto size = fs::file_size(body_, ec);
  return ec ? 0 : size;
}

std::string ClientRequest::BodySha256() const { return FileSha256(body_); }

std::string ClientRequest::Messages() const { return FileText(messages_); }

std::string DeliveryOutcome::Text() const {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  for (const auto& v : violations) text += "VIOLATION: " + v + "\n";
  return text;
}

DeliveryOutcome CheckDelivery(const std::vector<ClientRequest*>& requests,
                              const std::vector<fs::path>& watchFolders,
                              std::string_view sourceSha256, std::chrono::seconds bound) {
  DeliveryOutcome out;
  for (ClientRequest* r : requests) {
    const auto deadline = r->started() + bound;
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               deadline - std::chrono::steady_clock::now());
    std::optional<int> exit =
        r->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!exit) {
      out.violations.push_back(
          commons::Sprintf("request %s still running after %ds", r->name(),
                           static_cast<int>(bound.count())));
      r->Kill();
      continue;
    }
    const int status = r->Status();
    const auto length = r->ContentLength();
    const uint64_t size = r->BodySize();
    out.lines.push_back(commons::Sprintf("%s: exit %d, status %d, %d of %s bytes%s", r->name(),
                                         *exit, status, static_cast<int64_t>(size),
                                         length ? std::to_string(*length) : std::string("?"),
                                         r->killed() ? " (killed)" : ""));
    if (r->killed()) {
      ++out.killed;
      continue;
    }
    const bool whole = !length || size == *length;
    if (*exit == 0 && status == 200 && whole) {
      ++out.complete;
      if (r->BodySha256() != sourceSha256) {
        out.violations.push_back("corrupted output of request " + r->name());
      }
    } else if (*exit == 0 && status == 200) {
      out.violations.push_back("request " + r->name() + " got a short body reported as success");
    } else {
      ++out.failed;
      out.lines.back() += ": " + r->Messages();
    }
  }
  for (const fs::path& folder : watchFolders) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() == ".downloading") continue;
      ++out.final_files;
      if (FileSha256(it->path()) != sourceSha256) {
        out.violations.push_back("corrupted final file " + it->path().string());
      }
    }
  }
  return out;
}

}  // namespace p2p::client::testing
