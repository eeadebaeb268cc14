// The configuration-file watch task: polls the file's modification time and carries changes of
// the updatable keys into the holder's tree. Only keys are logged, never values.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "commons/sysenv/sysconfig/holder_impl.h"
#include "commons/utils/osutil/fd.h"

namespace commons::sysconfig {
namespace {

struct watchState {
  std::weak_ptr<configHolder> holder;
  FileWatchConfig config;
  std::string path;
  std::map<std::string, Value> defaultValues;
  log::LoggerPtr logger;
  // Only moves forward.
  timespec modified{};
};

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

Error StatError(const std::string& path, int err) { return osutil::SysError("stat", path, err); }

Result<std::shared_ptr<configFileResolver>> reloadConfigFileResolver(const watchState& state) {
  auto fresh = std::make_shared<configFileResolver>(std::make_shared<std::shared_mutex>(),
                                                    state.path, state.logger);
  if (auto s = fresh->init(state.config.context); !s) {
    return Unexpected(Error(kinds::kUnknown, "failed to get changes in the config file"));
  }
  return fresh;
}

void applyValueChange(const watchState& state, FileHandler& handler,
                      const configFileResolver& fresh, const std::string& key) {
  ConfigValue cv = fresh.getValue(key);
  Value value = cv.source == ConfigSource::kNone ? Value() : cv.value;
  if (value.IsNil()) {
    if (auto it = state.defaultValues.find(key); it != state.defaultValues.end()) {
      value = it->second;
    }
  }
  if (value.IsNil()) {
    (void)handler.SetValue(key, nullptr);
    return;
  }
  (void)handler.SetValue(key, value);
  state.logger->Debugfc(state.config.context, "Config file parameter %v is updated", key);
}

void applyMultiValueChange(const watchState& state, const configHolder& holder,
                           FileHandler& handler, const configFileResolver& fresh,
                           std::string_view prefix) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  auto collect = [&](const std::vector<std::string>& from) {
    for (const std::string& key : from) {
      if (key.starts_with(prefix) && seen.insert(key).second) keys.push_back(key);
    }
  };
  // The watch task is the only editor of the tree, so listing it without the lock is safe here.
  collect(holder.allKeys());
  collect(fresh.allKeys());
  for (const std::string& key : keys) applyValueChange(state, handler, fresh, key);
}

void updateConfigFileValues(const watchState& state, const configHolder& holder,
                            FileHandler& handler, const configFileResolver& fresh) {
  if (state.config.updatable_keys.empty()) {
    state.logger->Warningfc(state.config.context,
                            "Config file modified, configuration values were not updated");
    return;
  }
  for (const std::string& key : state.config.updatable_keys) {
    if (key.ends_with("*")) {
      applyMultiValueChange(state, holder, handler, fresh,
                            std::string_view(key).substr(0, key.size() - 1));
    } else {
      applyValueChange(state, handler, fresh, key);
    }
  }
}

void handleConfigFileChanges(const watchState& state, const configHolder& holder) {
  auto fresh = reloadConfigFileResolver(state);
  if (!fresh) {
    state.logger->Errorfc(state.config.context, "Failed to reload resolvers, err: %v",
                          fresh.error());
    return;
  }
  // Without a file at load there is no tree to update; the listeners still hear of the change.
  if (auto file = std::dynamic_pointer_cast<configFileResolver>(holder.fileHandler)) {
    updateConfigFileValues(state, holder, *file, **fresh);
  }
  for (const UpdateListenersFunc& listener : holder.updateListeners) {
    Status s;
    try {
      s = listener();
    } catch (...) {
      s = Unexpected(ErrorFromCurrentException());
    }
    if (!s) {
      state.logger->Errorfc(state.config.context, "Failed to execute update listener func, err: %v",
                            s.error());
    }
  }
}

void listenAndHandleConfigChanges(watchState& state, const configHolder& holder) {
  struct stat st;
  if (::stat(state.path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      state.logger->Errorfc(state.config.context, "Failed to read file info, err: %v",
                            StatError(state.path, errno));
    }
    return;
  }
  if (!Later(st.st_mtim, state.modified)) return;
  handleConfigFileChanges(state, holder);
  state.modified = st.st_mtim;
}

void watchConfigFile(watchState& state) {
  const Context& ctx = state.config.context;
  while (true) {
    if (!ctx.SleepFor(state.config.polling_interval)) {
      state.logger->Debugfc(ctx, "Watcher config changes stopped gracefully");
      return;
    }
    std::shared_ptr<configHolder> holder = state.holder.lock();
    if (!holder) return;  // nobody can read the values any more
    listenAndHandleConfigChanges(state, *holder);
  }
}

}  // namespace

void startConfigFileWatch(const std::shared_ptr<configHolder>& holder, const loadOpts& opts) {
  const FileWatchConfig& config = *opts.fileWatchConfig;
  if (config.polling_interval <= Duration::zero()) {
    opts.logger->Errorfc(config.context,
                         "Config file watch not started: polling interval %v is not positive",
                         config.polling_interval);
    return;
  }
  auto state = std::make_shared<watchState>();
  state->holder = holder;
  state->config = config;
  state->path = opts.configFilePath;
  state->defaultValues = opts.defaultValues;
  state->logger = opts.logger;
  // Taken before the task starts, so that a change made right after Load is seen as a change.
  struct stat st;
  if (::stat(state->path.c_str(), &st) == 0) {
    state->modified = st.st_mtim;
  } else if (errno != ENOENT) {
    opts.logger->Errorfc(config.context, "Failed to read file info, err: %v",
                         StatError(state->path, errno));
  }
  SpawnDetached([state] { watchConfigFile(*state); });
}

}  // namespace commons::sysconfig
