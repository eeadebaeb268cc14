#include "p2p/tracker/rest/multipart_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "commons/base/format.h"
#include "commons/http/header/media_type.h"
#include "commons/io/fd_io.h"
#include "commons/utils/stringutil/stringutil.h"

namespace p2p::tracker::rest {

namespace {

commons::Error FormError(std::string text) {
  return commons::Error(kMalformedForm, "multipart: " + std::move(text));
}

using ContentSink = std::function<commons::Status(std::string_view)>;

}  // namespace

// Fills one FormFile: memory first, then the unlinked temporary file.
class FormFileWriter {
 public:
  FormFileWriter(FormFile& file, const std::string& tempDir, const MultipartLimits& limits)
      : file_(file), tempDir_(tempDir), limits_(limits) {}

  commons::Status Write(std::string_view bytes) {
    if (file_.Size() + bytes.size() > limits_.maxFileBytes) {
      return commons::Unexpected(
          FormError(commons::Sprintf("file longer than %d bytes", limits_.maxFileBytes)));
    }
    const size_t room = limits_.maxMemory - std::min(limits_.maxMemory, file_.memory_.size());
    const size_t inMemory = std::min(room, bytes.size());
    file_.memory_.append(bytes.substr(0, inMemory));
    bytes.remove_prefix(inMemory);
    if (bytes.empty()) return {};
    if (!file_.spill_) {
      if (auto s = openSpill(); !s) return s;
    }
    if (auto s = commons::io::WriteAll(file_.spill_.get(), bytes, "form file"); !s) {
      return commons::Unexpected(FormError(s.error().message()));
    }
    file_.spilled_ += bytes.size();
    return {};
  }

 private:
  commons::Status openSpill() {
    std::string name = tempDir_ + "/peer-config-upload-XXXXXX";
    commons::osutil::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
      return commons::Unexpected(
          FormError(commons::osutil::SysError("create", name, errno).message()));
    }
    // Nothing to clean up later: the name is gone, the open descriptor keeps the bytes.
    ::unlink(name.c_str());
    file_.spill_ = std::move(fd);
    return {};
  }

  FormFile& file_;
  const std::string& tempDir_;
  const MultipartLimits& limits_;
};

commons::Result<std::string> FormFile::ReadAll() const {
  std::string out = memory_;
  if (spilled_ == 0) return out;
  const size_t start = out.size();
  out.resize(start + spilled_);
  uint64_t done = 0;
  while (done < spilled_) {
    auto n = commons::io::ReadSomeAt(spill_.get(),
                                     std::span<char>(out.data() + start + done, spilled_ - done),
                                     static_cast<int64_t>(done), "form file");
    if (!n) return commons::Unexpected(std::move(n).error());
    if (*n == 0) return commons::Unexpected(commons::Errorf("form file: unexpected end"));
    done += *n;
  }
  return out;
}

namespace {

// The body as lines and delimited sections, read in pieces into one buffer. Offsets are counted
// from the first unconsumed byte, which reading more never moves.
class PartScanner {
 public:
  PartScanner(commons::io::Reader& body, std::string dashBoundary)
      : body_(body), dashBoundary_(std::move(dashBoundary)) {}

  // A line without its line end; `maxBytes` bounds it.
  commons::Result<std::string> ReadLine(size_t maxBytes) {
    size_t searched = 0;
    for (;;) {
      size_t nl = buf_.find('\n', pos_ + searched);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        if (line.size() > maxBytes) return commons::Unexpected(FormError("line too long"));
        pos_ = nl + 1;
        crlf_ = !line.empty() && line.back() == '\r';
        if (crlf_) line.pop_back();
        return line;
      }
      searched = available();
      if (searched > maxBytes) return commons::Unexpected(FormError("line too long"));
      auto more = fill();
      if (!more) return commons::Unexpected(std::move(more).error());
      if (!*more) return commons::Unexpected(FormError("unexpected EOF"));
    }
  }

  // Whether the last line read ended with CR LF.
  bool LastLineCrlf() const { return crlf_; }

  // Hands the content up to the next delimiter to `sink` and moves past the delimiter's line;
  // true when that delimiter closes the form.
  commons::Result<bool> ReadContent(const std::string& nl, const ContentSink& sink) {
    const std::string delimiter = nl + dashBoundary_;
    // An empty part: the delimiter follows the blank line at once, without a line end of its own.
    auto first = matchAt(0, dashBoundary_);
    if (!first) return commons::Unexpected(std::move(first).error());
    if (first->kind != kNoMatch) return finish(0, *first, sink);
    for (;;) {
      size_t at = buf_.find(delimiter, pos_);
      if (at != std::string::npos) {
        const size_t offset = at - pos_;
        auto match = matchAt(offset, delimiter);
        if (!match) return commons::Unexpected(std::move(match).error());
        if (match->kind != kNoMatch) return finish(offset, *match, sink);
        // The boundary text inside the content.
        if (auto s = consume(offset + 1, sink); !s) return commons::Unexpected(s.error());
        continue;
      }
      // Keep a tail that may be the start of a delimiter.
      const size_t keep = std::min(available(), delimiter.size() - 1);
      if (auto s = consume(available() - keep, sink); !s) return commons::Unexpected(s.error());
      auto more = fill();
      if (!more) return commons::Unexpected(std::move(more).error());
      if (!*more) return commons::Unexpected(FormError("unexpected EOF"));
    }
  }

 private:
  enum Kind { kNoMatch, kNext, kClosing };
  struct Match {
    Kind kind = kNoMatch;
    size_t length = 0;  // of the delimiter and the rest of its line
  };

  size_t available() const { return buf_.size() - pos_; }

  // Reads until `n` bytes are available or the body ends; whether they are.
  commons::Result<bool> ensure(size_t n) {
    while (available() < n) {
      auto more = fill();
      if (!more) return commons::Unexpected(std::move(more).error());
      if (!*more) return false;
    }
    return true;
  }

  // Whether `delimiter` at `offset` is one: followed by "--" (the closing one), or by optional
  // blanks and a line end.
  commons::Result<Match> matchAt(size_t offset, std::string_view delimiter) {
    auto enough = ensure(offset + delimiter.size() + 2);
    if (!enough) return commons::Unexpected(std::move(enough).error());
    std::string_view view = std::string_view(buf_).substr(pos_ + offset);
    if (!view.starts_with(delimiter)) return Match{};
    size_t i = delimiter.size();
    if (view.substr(i).starts_with("--")) return Match{kClosing, i + 2};
    for (size_t blanks = 0;; ++blanks, ++i) {
      auto more = ensure(offset + i + 2);
      if (!more) return commons::Unexpected(std::move(more).error());
      view = std::string_view(buf_).substr(pos_ + offset);
      if (i >= view.size() || blanks > kMaxBlanks) return Match{};
      if (view[i] != ' ' && view[i] != '\t') break;
    }
    if (view[i] == '\n') return Match{kNext, i + 1};
    if (view.substr(i).starts_with("\r\n")) return Match{kNext, i + 2};
    return Match{};
  }

  commons::Result<bool> finish(size_t offset, const Match& match, const ContentSink& sink) {
    if (auto s = consume(offset, sink); !s) return commons::Unexpected(s.error());
    pos_ += match.length;
    return match.kind == kClosing;
  }

  commons::Status consume(size_t n, const ContentSink& sink) {
    if (n == 0) return {};
    auto s = sink(std::string_view(buf_).substr(pos_, n));
    pos_ += n;
    return s;
  }

  // Reads more bytes, dropping what was consumed; false at the end of the body.
  commons::Result<bool> fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto n = body_.Read(std::span<char>(buf_.data() + old, kChunk));
    if (!n) {
      buf_.resize(old);
      return commons::Unexpected(commons::Errorf("multipart: reading body: %w", n.error()));
    }
    buf_.resize(old + *n);
    return *n > 0;
  }

  static constexpr size_t kChunk = 32 << 10;
  static constexpr size_t kMaxBlanks = 256;

  commons::io::Reader& body_;
  const std::string dashBoundary_;
  std::string buf_;
  size_t pos_ = 0;
  bool crlf_ = true;
};

struct PartHeader {
  std::string field;
  bool isFile = false;
};

commons::Result<PartHeader> ReadPartHeader(PartScanner& scanner, size_t maxBytes) {
  PartHeader out;
  std::vector<std::string> lines;
  size_t total = 0;
  for (;;) {
    auto line = scanner.ReadLine(maxBytes);
    if (!line) return commons::Unexpected(std::move(line).error());
    total += line->size() + 2;
    if (total > maxBytes) return commons::Unexpected(FormError("part header too long"));
    if (line->empty()) break;
    if ((line->front() == ' ' || line->front() == '\t') && !lines.empty()) {
      lines.back() += " " + std::string(commons::stringutil::TrimSpace(*line));
      continue;
    }
    lines.push_back(std::move(*line));
  }
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return commons::Unexpected(FormError("malformed part header"));
    }
    std::string_view name = commons::stringutil::TrimSpace(std::string_view(line).substr(0, colon));
    if (!commons::stringutil::EqualFoldAscii(name, "Content-Disposition")) continue;
    auto disposition = commons::http::header::ParseMediaType(line.substr(colon + 1));
    if (!disposition || disposition->type != "form-data") continue;
    auto it = disposition->params.find("name");
    if (it != disposition->params.end()) out.field = it->second;
    auto file = disposition->params.find("filename");
    out.isFile = file != disposition->params.end() && !file->second.empty();
  }
  return out;
}

}  // namespace

commons::Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto media = commons::http::header::ParseMediaType(contentType);
  if (!media) return commons::Unexpected(FormError(media.error().message()));
  if (media->type != "multipart/form-data") {
    return commons::Unexpected(FormError("request Content-Type isn't multipart/form-data"));
  }
  auto it = media->params.find("boundary");
  // RFC 2046: 1 to 70 characters.
  if (it == media->params.end() || it->second.empty() || it->second.size() > 70) {
    return commons::Unexpected(FormError("no multipart boundary param in Content-Type"));
  }
  return it->second;
}

commons::Result<std::optional<FormFile>> ReadFormFile(commons::io::Reader& body,
                                                      std::string_view contentType,
                                                      std::string_view field,
                                                      const std::string& tempDir,
                                                      const MultipartLimits& limits) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return commons::Unexpected(std::move(boundary).error());
  const std::string dashBoundary = "--" + *boundary;
  PartScanner scanner(body, dashBoundary);

  // The preamble, up to the first delimiter line.
  for (;;) {
    auto line = scanner.ReadLine(limits.maxHeaderBytes);
    if (!line) return commons::Unexpected(std::move(line).error());
    std::string_view text = commons::stringutil::Trim(*line, " \t");
    if (text == dashBoundary + "--") return std::optional<FormFile>();
    if (text == dashBoundary) break;
  }
  const std::string nl = scanner.LastLineCrlf() ? "\r\n" : "\n";

  std::optional<FormFile> kept;
  for (;;) {
    auto header = ReadPartHeader(scanner, limits.maxHeaderBytes);
    if (!header) return commons::Unexpected(std::move(header).error());
    const bool keep = !kept && header->isFile && header->field == field;
    FormFile file;
    FormFileWriter writer(file, tempDir, limits);
    auto closing = scanner.ReadContent(nl, [&](std::string_view bytes) -> commons::Status {
      if (!keep || bytes.empty()) return {};
      return writer.Write(bytes);
    });
    if (!closing) return commons::Unexpected(std::move(closing).error());
    if (keep) kept = std::move(file);
    if (*closing) return kept;
  }
}

}  // namespace p2p::tracker::rest
