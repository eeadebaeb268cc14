// A schema file as the generated descriptor pool knows it, in a plain text listing that tests
// compare with a golden listing written from the protocol's tables:
//
//   file NAME / package P / syntax proto3 / import DEP...
//   enum [PATH] NAME            then "  VALUE = N [deprecated]" per value
//   message [PATH] NAME [deprecated] [map_entry]
//     NUMBER NAME TYPE [repeated] [packed] [oneof=O] [json=J] [deprecated]
//   service FULL.NAME           then "  rpc M ([stream ]IN) -> ([stream ]OUT) /PACKAGE.SERVICE/M"
//
// PATH is the index path that the generated descriptor carries ([23] for message 23, [23,0] for
// the first enum or nested message inside it). Type names inside the file's package are written
// relative to it; a JSON name shows only where it differs from the field's name. Enums come
// first (top-level, then nested in message order), then messages (top-level, then nested ones),
// then services.
#pragma once

#include <string>

namespace google::protobuf {
class FileDescriptor;
}  // namespace google::protobuf

namespace access_contracts {

std::string DescriptorListing(const google::protobuf::FileDescriptor& file);

}  // namespace access_contracts
