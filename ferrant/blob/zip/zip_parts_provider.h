// Parts of zip-like archives (zip, NuGet packages, JAR archives), cut at their local entries so
// that an unchanged entry keeps its checksums wherever it moves.
//
// Each local entry gives two parts: its 30-byte local header, and the rest of the entry (file
// name, extra field, compressed data and, where present, the data descriptor). Everything from
// the first central directory header to the end of the stream is one last part. The stream is
// read once, front to back, through a 4,096-byte buffer; only the deflate data of entries whose
// sizes follow in a data descriptor is decoded, and its output is discarded.
//
// Layouts this walk does not follow give an error of kind kUnsupportedFormat (the caller then
// computes fixed blocks); an empty stream, a stream that ends exactly where a record should start,
// corrupt deflate data and read failures are hard errors ("failed to read part %d: %v").
#pragma once

#include <cstdint>
#include <string>

#include "commons/base/error.h"
#include "ferrant/blob/provider.h"

namespace ferrant::blob::zip {

inline constexpr uint32_t fileHeaderSignature = 0x04034b50;
inline constexpr uint32_t directoryHeaderSignature = 0x02014b50;
inline constexpr uint32_t dataDescriptorSignature = 0x08074b50;
inline constexpr int64_t fileHeaderLen = 30;
inline constexpr int64_t headerSize = 30;
inline constexpr int64_t dataDescriptorLen = 16;  // with its signature; 12 without

// An error of kind kUnsupportedFormat with the given text ("" or
// "zip: unsupported compression algorithm").
commons::Error UnsupportedFormatError(std::string text);

class ZipPartsProvider : public BlobPartsProvider {
 public:
  struct Options {
    // Threads of the positional walk; 0: as many as there are usable cores, up to 8. Fewer than
    // 2 plan no job.
    size_t walkers = 0;
    // Bytes of consecutive entries one walker takes at a time, at least.
    int64_t runBytes = 1 << 20;
    // Plans a job only where it beats the walk in order: some deflate data to decode, and no
    // entry of more than half the archive.
    bool onlyWhenFaster = true;
  };

  ZipPartsProvider() = default;
  explicit ZipPartsProvider(Options options) : options_(options) {}

  commons::Result<Parts> CalcParts(commons::io::Reader& stream) const override;
  // The same walk on a small pool, runs of entries at a time, with the central directory telling
  // where each entry starts: a job when the directory can be read and its entries tile the file
  // from 0 up to the directory; the job gives nothing unless each step ends exactly where the
  // directory put the next one.
  PartsJob PlanPartsAt(const commons::io::ReaderAt& file, int64_t size) const override;

 private:
  Options options_;
};

// Registers one ZipPartsProvider for "application/zip", "application/x-nupkg" and
// "application/java-archive".
void RegisterZipPartsProvider();

// The parts of a local zip file found through its central directory rather than by walking the
// entries: a header part and a data part per directory entry, in directory order, and one part
// from the directory to the end of the file. Bytes between entries that no entry claims belong to
// no part. Every offset read from the file is checked against its size. Not used by the service.
commons::Result<Parts> CalcPartsUsingCentralDirectory(const std::string& path);

}  // namespace ferrant::blob::zip
