#include "ferrant/log/service_logger.h"

#include <mutex>

#include "ferrant/log/logger.h"

namespace ferrant::log {
namespace {

struct Slot {
  std::mutex mu;
  commons::log::LoggerPtr logger;
};

Slot& TheSlot() {
  // Never destroyed: detached tasks may log while the process exits.
  static Slot* slot = new Slot();
  return *slot;
}

}  // namespace

commons::log::LoggerPtr ServiceLogger() {
  Slot& s = TheSlot();
  std::lock_guard lock(s.mu);
  return s.logger ? s.logger : DefaultServiceLogger();
}

commons::log::LoggerPtr SetServiceLogger(commons::log::LoggerPtr logger) {
  Slot& s = TheSlot();
  std::lock_guard lock(s.mu);
  auto previous = s.logger ? s.logger : DefaultServiceLogger();
  s.logger = std::move(logger);
  return previous;
}

}  // namespace ferrant::log
