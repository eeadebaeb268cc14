#include <time.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "p2p/common/model/usage.h"
#include "p2p/tracker/service/usage_recorder/usage_recorder.h"

namespace p2p::tracker::service::usage_recorder {
namespace {

namespace pc = access_client::platform_config;
using SystemClock = std::chrono::system_clock;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? kInt64Max : std::numeric_limits<int64_t>::min();
  return sum;
}

int64_t sumOfMonths(const YearTraffic& year) {
  int64_t sum = 0;
  for (int64_t m : year.MonthsTraffic) sum = saturatingAdd(sum, m);
  return sum;
}

// The reporter's thread; stopped (cancelled and joined) once, at the latest when the last copy of
// the stop function goes.
struct ReporterTask {
  commons::CancelFunc cancel;
  std::thread thread;
  std::once_flag once;

  void Stop() {
    cancel();
    std::call_once(once, [this] {
      if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
          thread.detach();
        } else {
          thread.join();
        }
      }
    });
  }
  ~ReporterTask() { Stop(); }
};

class UsageService final : public Service, public std::enable_shared_from_this<UsageService> {
 public:
  UsageService(const p2p::common::LoggerBearer& bearer,
               p2p::tracker::config::TrackerConfigPtr config,
               p2p::common::authentication::CommonAuthServicePtr authService,
               pc::PlatformConfigServicePtr store, Options options)
      : logger_(bearer.GetLogger("usage-service")),
        trafficLogger_(bearer.GetTrafficLogger()),
        config_(std::move(config)),
        authService_(std::move(authService)),
        store_(std::move(store)),
        clock_(options.clock ? std::move(options.clock) : [] { return SystemClock::now(); }),
        updatePeriod_(options.updatePeriod > commons::Duration::zero()
                          ? options.updatePeriod
                          : config_->GetTrafficUpdatePeriod()),
        firstRetryWait_(options.firstRetryWait > commons::Duration::zero()
                            ? options.firstRetryWait
                            : commons::Duration(std::chrono::seconds(1))) {
    store_->AddFactory(std::string(kTrafficKey), pc::FactoryOf<AllTraffic>("*AllTraffic"));
  }

  commons::Result<ZvTraffic> GetTraffic(const commons::Context& ctx) override {
    auto entity = store_->GetConfig(ctx, std::string(kTrafficKey));
    if (!entity) {
      return commons::Unexpected(commons::Errorf("failed to fetch traffic: %w", entity.error()));
    }
    std::optional<AllTraffic> record;
    if (*entity) {
      if (auto value = pc::ValueAs<AllTraffic>((*entity)->Data)) record = *value;
    }
    return TrafficReport(record, clock_(), config_->GetTrackerServiceId());
  }

  commons::Status LogTraffic(
      const commons::Context& ctx, const Usage& usage,
      const com::tarvos::p2p::v1::tracker::ReportUsageRequest& request) override {
    if (auto ok = authService_->AssertPeerSystemToken(ctx, usage.PeerAddress); !ok) {
      logger_->Errorfc(ctx, "Logging traffic failed %+v", ok.error());
      return ok;
    }
    const int64_t unixSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    auto line = p2p::common::model::usage::FormatTrafficLine(unixSeconds, request);
    if (!line) {
      logger_->Errorfc(ctx, "Logging traffic failed %+v", line.error());
      return commons::Unexpected(line.error());
    }
    trafficLogger_->Infofc(ctx, "%s", *line);
    addPending(usage.AdditionalSize);
    return {};
  }

  std::function<void()> StartTrafficReporterDaemon(const commons::Context& ctx) override {
    auto [reporterCtx, cancel] = commons::WithCancel(ctx);
    auto self = shared_from_this();
    auto task = std::make_shared<ReporterTask>();
    task->cancel = cancel;
    task->thread =
        std::thread([self, reporterCtx = reporterCtx] { self->runReporter(reporterCtx); });
    return [task] { task->Stop(); };
  }

  int64_t ErrorCount() const { return errorCount_.load(); }

 private:
  void addPending(int64_t bytes) {
    if (bytes <= 0) return;
    int64_t current = pending_.load();
    while (!pending_.compare_exchange_weak(current, saturatingAdd(current, bytes))) {
    }
  }

  // The batch and the failure count belong to this task alone.
  void runReporter(const commons::Context& ctx) {
    int64_t batch = 0;
    commons::Duration wait = commons::Duration::zero();
    while (true) {
      if (wait > commons::Duration::zero() && !ctx.SleepFor(wait)) return;
      if (ctx.Done()) return;
      batch = saturatingAdd(batch, pending_.exchange(0));
      const Calendar calendar = LocalCalendar(clock_());
      const int64_t taken = batch;
      auto updated = store_->AtomicUpdate(
          ctx, std::string(kTrafficKey),
          [taken, calendar](
              std::shared_ptr<pc::ConfigValue> current) -> commons::Result<pc::ConfigValuePtr> {
            AllTraffic record;
            if (auto value = pc::MutableValueAs<AllTraffic>(current)) record = *value;
            return pc::MakeConfigValue<AllTraffic>("*AllTraffic",
                                                   AddBatch(std::move(record), taken, calendar));
          });
      if (updated) {
        batch = 0;
        wait = updatePeriod_;
        continue;
      }
      if (ctx.Done()) return;
      logger_->Errorfc(ctx, "Error updating traffic %+v", updated.error());
      const int64_t failures = ++errorCount_;
      wait = retryWait(failures);
    }
  }

  commons::Duration retryWait(int64_t failures) const {
    commons::Duration wait = firstRetryWait_;
    for (int64_t i = 1; i < failures && wait < updatePeriod_; ++i) wait *= 2;
    return std::min(wait, updatePeriod_);
  }

  const commons::log::LoggerPtr logger_;
  const commons::log::LoggerPtr trafficLogger_;
  const p2p::tracker::config::TrackerConfigPtr config_;
  const p2p::common::authentication::CommonAuthServicePtr authService_;
  const pc::PlatformConfigServicePtr store_;
  const std::function<SystemClock::time_point()> clock_;
  const commons::Duration updatePeriod_;
  const commons::Duration firstRetryWait_;
  std::atomic<int64_t> pending_{0};
  std::atomic<int64_t> errorCount_{0};
};

}  // namespace

Usage UsageFromRequest(const com::tarvos::p2p::v1::tracker::ReportUsageRequest& request) {
  return Usage{
      .Path = request.path(),
      .DownloadedSize = request.downloaded_size(),
      .AdditionalSize = request.additional_size(),
      .ClientAddress = request.client_address(),
      .PeerAddress = request.peer_address(),
      .DownloadId = request.download_id(),
      .Status = p2p::common::model::usage::StatusText(request.status()),
      .Action = p2p::common::model::usage::ActionText(request.action()),
  };
}

void to_json(nlohmann::json& j, const AllTraffic& v) {
  j = nlohmann::json::object();
  j["Total"] = v.Total;
  if (!v.AllYears) {
    j["AllYears"] = nullptr;
    return;
  }
  nlohmann::json years = nlohmann::json::object();
  for (const auto& [year, traffic] : *v.AllYears) {
    years[std::to_string(year)] = nlohmann::json{{"MonthsTraffic", traffic.MonthsTraffic}};
  }
  j["AllYears"] = std::move(years);
}

void from_json(const nlohmann::json& j, AllTraffic& v) {
  v = AllTraffic{};
  if (j.is_null()) return;
  if (auto it = j.find("Total"); it != j.end() && !it->is_null()) it->get_to(v.Total);
  auto years = j.find("AllYears");
  if (years == j.end() || years->is_null()) return;
  v.AllYears.emplace();
  for (const auto& [key, value] : years->items()) {
    int year = 0;
    try {
      size_t used = 0;
      year = std::stoi(key, &used);
      if (used != key.size()) throw std::invalid_argument(key);
    } catch (const std::exception&) {
      throw nlohmann::json::type_error::create(302, "year key is not a number", &j);
    }
    YearTraffic traffic;
    if (value.is_object()) {
      auto months = value.find("MonthsTraffic");
      if (months != value.end() && months->is_array()) {
        for (size_t i = 0; i < 12 && i < months->size(); ++i) {
          traffic.MonthsTraffic[i] = (*months)[i].get<int64_t>();
        }
      }
    }
    (*v.AllYears)[year] = traffic;
  }
}

nlohmann::ordered_json ToJson(const ZvTraffic& traffic) {
  nlohmann::ordered_json j;
  j["collect_timestamp"] = traffic.CollectTimestamp;
  j["download_size"] = traffic.DownloadSize;
  j["months"] = nlohmann::ordered_json::array();
  for (const ZvMonth& m : traffic.Months) {
    nlohmann::ordered_json month;
    month["month"] = m.Month;
    month["year"] = m.Year;
    month["value"] = m.Value;
    j["months"].push_back(std::move(month));
  }
  j["years"] = nlohmann::ordered_json::array();
  for (const ZvYear& y : traffic.Years) {
    nlohmann::ordered_json year;
    year["year"] = y.Year;
    year["value"] = y.Value;
    j["years"].push_back(std::move(year));
  }
  j["service_id"] = traffic.ServiceId;
  return j;
}

Calendar LocalCalendar(SystemClock::time_point t) {
  const time_t seconds = SystemClock::to_time_t(t);
  struct tm local {};
  localtime_r(&seconds, &local);
  return Calendar{local.tm_year + 1900, local.tm_mon + 1};
}

AllTraffic AddBatch(AllTraffic record, int64_t batch, Calendar calendar) {
  if (!record.AllYears) {
    record = AllTraffic{};
    record.AllYears.emplace();
  }
  YearTraffic& year = (*record.AllYears)[calendar.Year];
  int64_t& month = year.MonthsTraffic[calendar.Month - 1];
  month = saturatingAdd(month, batch);
  record.Total = saturatingAdd(record.Total, batch);
  return record;
}

commons::Result<ZvTraffic> TrafficReport(const std::optional<AllTraffic>& record,
                                         SystemClock::time_point now,
                                         const std::string& serviceId) {
  if (!record || !record->AllYears) {
    return commons::Unexpected(commons::Errorf("read nil traffic from config"));
  }
  const Calendar calendar = LocalCalendar(now);
  const auto& years = *record->AllYears;
  auto current = years.find(calendar.Year);
  if (current == years.end()) return commons::Unexpected(commons::Errorf("failed to fetch year"));
  const YearTraffic& thisYear = current->second;

  // GetPreviousYearAndMonthData
  auto previous = years.find(calendar.Year - 1);
  const int64_t previousYearValue = previous == years.end() ? 0 : sumOfMonths(previous->second);
  ZvMonth previousMonth;
  if (calendar.Month > 1) {
    previousMonth = {calendar.Month - 1, calendar.Year, thisYear.MonthsTraffic[calendar.Month - 2]};
  } else {
    previousMonth = {12, calendar.Year - 1,
                     previous == years.end() ? 0 : previous->second.MonthsTraffic[11]};
  }

  ZvTraffic report;
  report.CollectTimestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  report.DownloadSize = record->Total;
  report.Months = {{calendar.Month, calendar.Year, thisYear.MonthsTraffic[calendar.Month - 1]},
                   previousMonth};
  report.Years = {{calendar.Year, sumOfMonths(thisYear)}, {calendar.Year - 1, previousYearValue}};
  report.ServiceId = serviceId;
  return report;
}

ServicePtr NewService(const commons::Context&, const p2p::common::LoggerBearer& bearer,
                      p2p::tracker::config::TrackerConfigPtr config,
                      p2p::common::authentication::CommonAuthServicePtr authService,
                      pc::PlatformConfigServicePtr store, Options options) {
  return std::make_shared<UsageService>(bearer, std::move(config), std::move(authService),
                                        std::move(store), std::move(options));
}

}  // namespace p2p::tracker::service::usage_recorder
