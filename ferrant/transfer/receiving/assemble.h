// Rebuilding a new blob version on the target from the parts held in its transaction folder and
// the parts it shares with a version the local blob store already holds.
//
//   auto rebuilt = Assemble(ctx, newVersion, existing, *store, TxFolderPath(txDir, id));
//   if (rebuilt) store->StoreBinary(ctx, newVersion.Checksum, path, *rebuilt,
//   SourceFile::kHandOver);
//
// Assemble concatenates every part of the new version, in order, into <folder>/reassembled.zip
// while hashing it in the same pass, and returns that file only when its SHA-256 is the new
// version's checksum. A part comes from its file in the folder (sent by the source) or, when the
// version the target stores shares it, from that version: read in place when the store keeps it
// in a local file (a file store), else first copied out of the store into the folder (10 workers,
// one GetBinaryParts per batch of about 10,000,000 bytes). Part files appear under their names
// only by a rename of a complete temporary file. When the whole checksum differs, every part file
// of the folder is hashed again and each whose content does not match its name is deleted, so
// that a resume fetches it anew instead of failing on it for ever.
//
// Thread safety: the functions keep no state, but two Assemble calls on one folder must not run at
// once (the blob upload route holds the transaction's lock exclusively); the store is shared.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "ferrant/blob/parts.h"
#include "ferrant/store/blob_store.h"

namespace ferrant::transfer {

// A local-copy batch is closed once the parts counted in it reach this many bytes.
inline constexpr int64_t kLocalCopyBatchBytes = 10'000'000;
inline constexpr int kLocalCopyWorkers = 10;

// Groups the shared parts, in order, into batches: a part joins the open batch while the counted
// size is below `limit`; otherwise it opens the next batch. The first batch counts every part,
// later ones every part but their opening one, so parts of 4,000,000 bytes give 3, 4, 4, ...
std::vector<std::vector<blob::PartPtr>> BatchParts(std::span<const blob::PartPtr> parts,
                                                   int64_t limit = kLocalCopyBatchBytes);

// Copies `shared` (parts of the existing version, with its offsets) out of the blob `checksum` of
// `store` into <folder>/<part checksum>, skipping the part files already there. Returns the bytes
// the shared parts cover (repeats included).
commons::Result<int64_t> CopyLocalParts(const commons::Context& ctx, const blob::Parts& shared,
                                        std::string_view checksum, store::BlobStore& store,
                                        const std::string& folder);

// Builds and verifies <folder>/reassembled.zip (see above); returns its path. The folder is
// created when missing. A null Parts counts as no parts. On failure no reassembled.zip is left.
commons::Result<std::string> Assemble(const commons::Context& ctx, const blob::BlobInfo& newVersion,
                                      const blob::BlobInfo& existing, store::BlobStore& store,
                                      const std::string& folder);

// Hashes every part file of the folder (a file named by 64 lower-case hex digits) and deletes each
// whose SHA-256 is not its name; returns the names of the deleted files.
std::vector<std::string> RemoveCorruptParts(const std::string& folder);

}  // namespace ferrant::transfer
