// The leader's side of ReportTestSummaries: a peer's network-test summaries turned into statistics
// records and handed to the network-test service. The usage handler calls it in leader mode; a
// follower forwards the call unchanged instead.
//
// Thread safety: stateless; the service serialises the reports itself.
#pragma once

#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/common/model/stats.h"
#include "p2p/common/protocols/report_usage.pb.h"
#include "p2p/tracker/service/inspect/network_inspect_service.h"

namespace p2p::tracker::service::inspect {

// One record per summary, in order: the target peer, one piece record per piece duration, the
// whole-file duration, and an error only for a non-empty err. The first summary without a
// file_duration, or with a Duration that does not fit, fails the whole conversion.
commons::Result<std::vector<Recorder>> ConvertSummaries(
    const google::protobuf::RepeatedPtrField<com::tarvos::p2p::v1::tracker::TestSummary>&
        summaries);

// Converts the summaries and hands them to `tests`; a failed conversion is logged on `logger`
// ("Could not save report for %s. Convert summaries failed. error: %+v"), returned, and nothing
// reaches the service.
commons::Result<com::tarvos::p2p::v1::tracker::TestSummariesResponse> ReportTestSummaries(
    const commons::Context& ctx, commons::log::Logger& logger, NetworkInspectService& tests,
    const com::tarvos::p2p::v1::tracker::TestSummariesRequest& request);

}  // namespace p2p::tracker::service::inspect
