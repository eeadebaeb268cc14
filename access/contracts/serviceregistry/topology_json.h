// Reading the access service's topology reply, a JSON document, into `HeartbeatInfo`.
//
// The reply follows the protobuf JSON mapping, read leniently: only the first JSON value counts;
// a top-level null gives an empty record; a key may be a field's JSON name ("serviceId") or its
// declared name ("service_id"), the JSON name winning when both are there; keys that name no
// field are skipped at any depth; a null value leaves its field unset; integers may come as JSON
// numbers or as strings of decimal digits; an enum comes as a value name or as any number. Every
// other mismatch (a value of the wrong JSON kind, an enum name the schema lacks, malformed JSON)
// fails the decoding. Thread-safe; never throws.
#pragma once

#include <string_view>

#include "access/contracts/serviceregistry/serviceregistry.pb.h"
#include "commons/base/error.h"

namespace access_contracts::serviceregistry {

using HeartbeatInfo = ::com::tarvos::access::v1::serviceregistry::HeartbeatInfo;

commons::Result<HeartbeatInfo> DecodeHeartbeatInfo(std::string_view json);

}  // namespace access_contracts::serviceregistry
