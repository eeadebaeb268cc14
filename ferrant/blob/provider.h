// Part providers: the calculators that cut a byte stream into parts, the registry that picks one
// by MIME type, and the one-pass calculation of a BlobInfo.
//
// Providers hold no state: one instance serves any number of concurrent calls. The registry is
// filled once at start-up by RegisterBlobPartProviders() (one explicit call: a static initialiser
// in a static library would be dropped by the linker and leave the registry silently empty), and
// only read afterwards; lookups may come from any thread.
//
// Log lines of this component go through the logger set with SetBlobLogger (the service logger
// once the service has one; commons::log::DefaultLogger() until then).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/io/reader.h"
#include "commons/io/reader_at.h"
#include "commons/log/logger.h"
#include "ferrant/blob/parts.h"

namespace ferrant::blob {

// Content that a provider does not cut; the caller computes fixed blocks instead.
inline const commons::ErrorKind kUnsupportedFormat{"unsupported format",
                                                   commons::Code::kInvalidArgument};

// True when the root cause of `err`, under any wrapping, is of kind kUnsupportedFormat.
bool IsUnsupportedFormat(const commons::Error& err);

// Parts computed from a file with positional reads, possibly on several threads: exactly the
// Result<Parts> that CalcParts gives for the same bytes, or nothing when the job cannot be sure of
// that (any failure included) and CalcParts must decide. Ends early, with nothing, once the
// context ends.
using PartsJob = std::function<std::optional<Parts>(const commons::Context& ctx)>;

class BlobPartsProvider {
 public:
  virtual ~BlobPartsProvider() = default;
  // Reads the stream to its end (or until it fails) and gives its parts.
  virtual commons::Result<Parts> CalcParts(commons::io::Reader& stream) const = 0;
  // A faster way to the parts of the `size` bytes of `file`, or an empty job when there is none
  // worth taking for them. Reads little itself (a zip's directory); the job may read `file` until
  // it returns.
  virtual PartsJob PlanPartsAt(const commons::io::ReaderAt& file, int64_t size) const {
    (void)file;
    (void)size;
    return {};
  }
};

using BlobPartsProviderPtr = std::shared_ptr<const BlobPartsProvider>;

// Cuts any stream into blocks of DefaultBlockSize bytes; the last one may be shorter.
class FixedBlockPartsProvider : public BlobPartsProvider {
 public:
  commons::Result<Parts> CalcParts(commons::io::Reader& stream) const override;
};

// Every part but the last is exactly blockSize bytes long, whatever sizes the reads of the stream
// return; the last is 1 to blockSize bytes; an empty stream has no parts. One buffer of blockSize
// bytes (or that of the stream itself, when it is a BufferedReader at least that long) and one
// digest serve all blocks.
commons::Result<Parts> CalcFixedBlockParts(commons::io::Reader& stream, int64_t blockSize);

struct BlobInfoProvider {
  BlobPartsProviderPtr Bpp;

  // Reads the stream once: the whole digest and Bpp's parts are computed side by side on tasks of
  // their own, all ended before this returns. Fixed blocks are digested by a small pool beside
  // the whole digest, so the whole digest is the only serial pass. When the stream reads a file
  // (commons::io::FileBacked) and Bpp plans a job for it, the job runs beside the whole digest
  // instead of CalcParts; should it give nothing, the file is read again, from where the stream
  // began, the usual way. Fails, with nothing partial, when the stream or the provider fails;
  // the provider's error stays the root cause.
  commons::Result<BlobInfo> Calc(commons::io::Reader& stream) const;
};

// Adds a provider under the exact MIME type. A null provider or a type registered before is a
// programming error: the program stops with "Register BlobPartsProvider is nil" or
// "Register BlobPartsProvider called twice for mime-type <type>".
void RegisterBlobPartProvider(std::string mimeType, BlobPartsProviderPtr provider);

// The provider registered under exactly this text (case and parameters included). For any other
// text, logs a warning and gives a FixedBlockPartsProvider.
BlobPartsProviderPtr GetBlobPartsProvider(std::string_view mimeType);

// The registered MIME types in ascending byte order.
std::vector<std::string> GetBlobInfoPartsProviderTypes();

// Registers the zip provider ("application/zip", "application/x-nupkg",
// "application/java-archive") and the tar provider ("application/x-tar"). Call once at start-up,
// before any lookup; later calls do nothing.
void RegisterBlobPartProviders();

// The logger of this component; null restores the default.
void SetBlobLogger(commons::log::LoggerPtr logger);
commons::log::LoggerPtr BlobLogger();

}  // namespace ferrant::blob
