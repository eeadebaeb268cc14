// The usage recorder of a tracker node: every traffic report a peer makes becomes one line of the
// traffic log, and its additional bytes go to cluster-wide totals by calendar year and month,
// kept in the platform configuration store under "p2p-traffic". Every node adds to the same
// record through the store's atomic read-modify-write, so the totals are the sum over all nodes.
//
//   auto usage = NewService(ctx, bearer, config, auth, platformConfig);
//   auto stop = usage->StartTrafficReporterDaemon(ctx);   // every node; stop() at shutdown
//   usage->LogTraffic(callCtx, UsageFromRequest(req), req);   // any number of gRPC tasks
//   auto report = usage->GetTraffic(ctx);                     // REST and call-home
//
// LogTraffic never waits: it adds to a pending sum that the reporter takes whole (swapping it to
// 0) for a store update every GetTrafficUpdatePeriod; a failed update keeps its batch and is tried
// again after a wait that doubles with the count of failures since start (1 s, 2 s, 4 s, ... up to
// the update period). Without a reporter (the lean tracker) the sum only grows and nobody waits.
// Calendar year and month are those of the local clock.
//
// Thread safety: every operation may be called from any task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "access/client/platform_config/platform_config_service.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/report_usage.pb.h"
#include "p2p/tracker/config/tracker_config.h"

namespace p2p::tracker::service::usage_recorder {

inline constexpr std::string_view kTrafficKey = "p2p-traffic";

// One report, as the usage handler fills it from the ReportUsageRequest.
struct Usage {
  std::string Path;
  int64_t DownloadedSize = 0;
  int64_t AdditionalSize = 0;
  std::string ClientAddress;
  std::string PeerAddress;  // the reporting peer's gRPC address
  std::string DownloadId;
  std::string Status;  // the enumeration's name, or the decimal number of a value without one
  std::string Action;
};

// The usage record of a request (status and action through StatusText and ActionText).
Usage UsageFromRequest(const com::tarvos::p2p::v1::tracker::ReportUsageRequest& request);

struct YearTraffic {
  std::array<int64_t, 12> MonthsTraffic{};  // January first
  bool operator==(const YearTraffic&) const = default;
};

// The stored record: {"Total":n,"AllYears":{"2022":{"MonthsTraffic":[12 numbers]}}}.
struct AllTraffic {
  int64_t Total = 0;
  // Absent when the stored record has no year table (its key missing or null).
  std::optional<std::map<int, YearTraffic>> AllYears;
};
void to_json(nlohmann::json& j, const AllTraffic& v);
void from_json(const nlohmann::json& j, AllTraffic& v);

struct ZvMonth {
  int Month = 0;  // 1 to 12
  int Year = 0;
  int64_t Value = 0;
  bool operator==(const ZvMonth&) const = default;
};
struct ZvYear {
  int Year = 0;
  int64_t Value = 0;
  bool operator==(const ZvYear&) const = default;
};
// What GetTraffic reports: this month then the previous one, this year then the previous one.
struct ZvTraffic {
  int64_t CollectTimestamp = 0;  // Unix milliseconds
  int64_t DownloadSize = 0;      // the record's Total
  std::vector<ZvMonth> Months;
  std::vector<ZvYear> Years;
  std::string ServiceId;
};
// Keys "collect_timestamp", "download_size", "months" ("month", "year", "value"), "years"
// ("year", "value"), "service_id", in that order.
nlohmann::ordered_json ToJson(const ZvTraffic& traffic);

class Service {
 public:
  virtual ~Service() = default;
  // Fails "failed to fetch traffic: <cause>", "read nil traffic from config" (no record or no
  // year table) or "failed to fetch year" (no entry for the current year).
  virtual commons::Result<ZvTraffic> GetTraffic(const commons::Context& ctx) = 0;
  // Checks that the caller holds the system token of usage.PeerAddress, writes the traffic line
  // of `request` and counts usage.AdditionalSize. A refused token or a report the line builder
  // refuses (a negative size, kinds::kInvalidArgument) fails with nothing written or counted.
  virtual commons::Status LogTraffic(
      const commons::Context& ctx, const Usage& usage,
      const com::tarvos::p2p::v1::tracker::ReportUsageRequest& request) = 0;
  // Starts the reporter task: the first store update at once (it creates this year's entry),
  // then one every update period. The returned function stops it (waiting for the task to end;
  // an update under way is cancelled) and may be called more than once.
  virtual std::function<void()> StartTrafficReporterDaemon(const commons::Context& ctx) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// The local calendar at a point in time, as the totals use it.
struct Calendar {
  int Year = 0;
  int Month = 0;  // 1 to 12
};
Calendar LocalCalendar(std::chrono::system_clock::time_point t);

struct Options {
  // The current time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock{};
  // 0: GetTrafficUpdatePeriod of the configuration.
  commons::Duration updatePeriod{0};
  // The first wait after a failed update (doubling up to the update period); 0: 1 s.
  commons::Duration firstRetryWait{0};
};

// Logger "usage-service" and the bearer's traffic logger; registers the factory of "p2p-traffic".
ServicePtr NewService(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                      p2p::tracker::config::TrackerConfigPtr config,
                      p2p::common::authentication::CommonAuthServicePtr authService,
                      access_client::platform_config::PlatformConfigServicePtr store,
                      Options options = {});

// The update step of a batch: the record (or an empty one) with the current year's entry made
// and `batch` added to `calendar`'s month and to Total (saturating rather than wrapping).
AllTraffic AddBatch(AllTraffic record, int64_t batch, Calendar calendar);

// The report of a record at `now`; the errors of GetTraffic for a missing table or year.
commons::Result<ZvTraffic> TrafficReport(const std::optional<AllTraffic>& record,
                                         std::chrono::system_clock::time_point now,
                                         const std::string& serviceId);

}  // namespace p2p::tracker::service::usage_recorder
