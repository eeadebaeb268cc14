// What a program tells about itself: its version number, source revision and build date, all
// fixed when the program is built.
//
// Thread safety: a version record never changes after it is made; share it freely.
#pragma once

#include <memory>
#include <string>

namespace commons::appinfo {

class AppVersion {
 public:
  virtual ~AppVersion() = default;

  virtual std::string BuildDate() const = 0;
  // "<name> (revision: <revision>, build date: <build date>)".
  virtual std::string InfoString() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Revision() const = 0;
};

// The record behind AppVersion.
class AppVersionRecord final : public AppVersion {
 public:
  AppVersionRecord(std::string name, std::string revision, std::string build_date)
      : name_(std::move(name)),
        revision_(std::move(revision)),
        build_date_(std::move(build_date)) {}

  std::string BuildDate() const override { return build_date_; }
  std::string InfoString() const override;
  std::string Name() const override { return name_; }
  std::string Revision() const override { return revision_; }

  // The name alone.
  std::string String() const { return name_; }

 private:
  const std::string name_;
  const std::string revision_;
  const std::string build_date_;
};

std::unique_ptr<AppVersionRecord> NewAppVersion(std::string name, std::string revision,
                                                std::string build_date);

}  // namespace commons::appinfo
