#include "commons/appinfo/app_version.h"

#include "commons/base/format.h"

namespace commons::appinfo {

std::string AppVersionRecord::InfoString() const {
  return Sprintf("%s (revision: %s, build date: %s)", name_, revision_, build_date_);
}

std::unique_ptr<AppVersionRecord> NewAppVersion(std::string name, std::string revision,
                                                std::string build_date) {
  return std::make_unique<AppVersionRecord>(std::move(name), std::move(revision),
                                            std::move(build_date));
}

}  // namespace commons::appinfo
