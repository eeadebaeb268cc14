// The peer's piece store for other peers: the piece server reads the files of the file state
// store through it, complete files and downloads in progress alike (the metadata of a download
// lists the pieces received so far; the bytes come from its work file).
//
// It keeps nothing: every call looks the record up again and opens and closes the file itself.
// It reads whatever the file holds at a range without consulting the bitfield: peers ask only for
// listed pieces and check every piece's size and CRC-32.
//
// Threads: any number of calls at once; no lock of its own.
#pragma once

#include <memory>

#include "commons/base/context.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::storage::local {

// The bearer is not kept.
std::shared_ptr<common::pieces::PieceRetrieverConsumer> NewLocalFileStore(
    const commons::Context& ctx, const common::LoggerBearer& bearer,
    file::BitfieldStorageServicePtr bitfieldStorage);

}  // namespace p2p::client::storage::local
