// Reading a local file in pieces of 2 MiB: the whole-file SHA-256 with every piece's CRC-32 in one
// pass, and the pieces themselves handed to a function in order.
//
//   auto sums = CalcChecksums(ctx, path);   // sums->Checksum (32 bytes), Size, Pieces
//   StreamFileInPieces(ctx, path, sent, [&](const Context&, std::string piece, int index) {...});
//
// None of the three watches the context: it is only handed to the piece function, which stops the
// reading early by returning an error (that error is then the result, unchanged).
//
// A file that cannot be opened is "failed to open file: <cause>", the cause kept as text only; a
// missing file carries kinds::kNotFound so that a caller can tell a vanished file from a read
// error. Every way out closes the file. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::storage::file {

// Sees one piece's bytes (2 MiB, or fewer for the last piece) and its index. The bytes are valid
// only during the call: the next piece is read into the same buffer.
using PieceViewFunc = std::function<commons::Status(const commons::Context& ctx,
                                                    std::span<const char> piece, int index)>;
// Receives one piece in a buffer of its own, which it may keep.
using PieceFunc =
    std::function<commons::Status(const commons::Context& ctx, std::string piece, int index)>;

struct FileChecksums {
  std::vector<uint8_t> Checksum;                    // raw SHA-256, 32 bytes
  int64_t Size = 0;                                 // bytes
  std::map<int, common::pieces::MetaPiece> Pieces;  // by piece index
};

// The SHA-256 of the file and the CRC-32 and size of every piece, from one read of the file.
commons::Result<FileChecksums> CalcChecksums(const commons::Context& ctx, const std::string& path);

// Runs `fn` over every piece of the file in order, through one reused 2 MiB buffer.
commons::Status DoOnFullFileInOrder(const commons::Context& ctx, const std::string& path,
                                    const PieceViewFunc& fn);

// Hands the first `count` pieces (fewer when the file has fewer) to `fn`, each in a buffer of its
// own. A count of 0 or less opens the file and sends nothing.
commons::Status StreamFileInPieces(const commons::Context& ctx, const std::string& path,
                                   int64_t count, const PieceFunc& fn);

}  // namespace p2p::client::storage::file
