// The state file: every record of the file state store, written again after every change and read
// back when the peer starts.
//
// Layout: a stream of frames, each a 4-byte little-endian length and that many bytes of one CBOR
// map with text keys. The first frame is the header {"Format": "depotry-peer-state", "Version": 1,
// "Records": n}; then n records {"Filename": text, "Status": integer, "Checksum": bytes,
// "FilePath": text, "Pieces": [[index, 4 checksum bytes, size], ...], "Bitfield": bytes,
// "Size": integer}. An empty file holds no record. The header's count makes a file cut at a frame
// boundary as invalid as one cut inside a frame.
//
// Records are written least recently used first, so that storing them in file order rebuilds the
// eviction order of the store that saved them.
//
// A save writes "<path>.tmp" (0644; a stale file or folder of that name is removed first) in one
// gathered write of the frames, closes it and renames it over the file: a failed save leaves the
// previous file as it was. Nothing is synced to disk: after a power loss the file may be the
// previous one (the last changes lost, the work files' pieces still on disk) or, on file systems
// that do not order the rename after the data, empty or cut short, which the next start refuses as
// invalid.
//
// Threads: ReadStateFile is stateless. A StateFileWriter is used by one task at a time (the file
// state store holds its write lock around every save).
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "commons/base/error.h"
#include "p2p/client/storage/file/file_state.h"

namespace p2p::client::storage::file {

// Where a save of the state file at `path` writes before it renames.
inline std::string StateFileTempPath(const std::string& path) { return path + ".tmp"; }

// The records of a state file's bytes, in file order; a damaged or foreign stream is an error.
commons::Result<std::vector<FileState>> DecodeStateFile(std::string_view bytes);

// The records of the state file at `path`, creating its folder (0755) and an empty file (0644)
// when missing. An unreadable or undecodable file is "state file is invalid, delete the cache
// folder to fix the issue [<path>]: <cause>".
commons::Result<std::vector<FileState>> ReadStateFile(const std::string& path);

// Writes state files, encoding a record only when it is not the record it last encoded under its
// name: a download that records one piece re-encodes its own record and copies the others' bytes.
class StateFileWriter {
 public:
  // Replaces the file at `path` with `records` (names unique), in the order given.
  commons::Status Save(const std::string& path, std::span<const FileStatePtr> records);

 private:
  struct Encoded {
    FileStatePtr record;  // held so that its address is not reused while it keys these bytes
    std::string frame;
  };
  std::unordered_map<std::string, Encoded> encoded_;
};

}  // namespace p2p::client::storage::file
