// The request context through which HTTP handlers see the router: a handler chain with Next and
// the two aborts, a per-request key/value store, path parameters, query values and replies.
// It carries no deadline or cancellation of its own (Deadline, Done and Err report nothing).
// It converts to a commons::Context that holds the store's values, so that it can be passed
// wherever a request context is expected (ExtractTraceId reads a "traceid" stored with Set).
//
// A context belongs to one request and is used by the task that serves it.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "platform/http/router.h"

namespace p2p::common::handler {

class InternalContext {
 public:
  virtual ~InternalContext() = default;

  // Stops the chain, sets the status and records the error (Errors() lists what was recorded);
  // returns the record.
  virtual commons::Error AbortWithError(int status, const commons::Error& err) = 0;
  // Stops the chain and writes the status.
  virtual void AbortWithStatus(int status) = 0;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return std::nullopt; }
  // Never signals: null.
  const void* Done() const { return nullptr; }
  commons::Status Err() const { return {}; }
  virtual std::optional<std::any> Get(std::string_view key) const = 0;
  virtual void JSON(int status, const nlohmann::json& value) = 0;
  // Runs the remaining handlers of the chain.
  virtual void Next() = 0;
  // The route's path parameter; empty when absent.
  virtual std::string Param(std::string_view name) const = 0;
  // The first value of the query parameter; empty when absent.
  virtual std::string Query(std::string_view name) const = 0;
  virtual platform::http::Request& Request() = 0;
  virtual platform::http::ResponseWriter& ResponseWriter() = 0;
  virtual void Set(std::string key, std::any value) = 0;
  virtual void Status(int status) = 0;
  // The integer 0 gives the request (platform::http::Request*); a text key the value stored
  // with Set; anything else nothing.
  virtual std::any Value(const std::variant<int, std::string>& key) const = 0;
  virtual const std::vector<commons::Error>& Errors() const = 0;

  // The request context view: never cancelled, no deadline, the values stored with Set so far.
  virtual const commons::Context& AsContext() const = 0;
  operator const commons::Context&() const { return AsContext(); }
};

using InternalHandler = std::function<void(InternalContext&)>;

// A router handler that runs `chain` for every request through a new InternalContext.
platform::http::Handler CastContext(std::vector<InternalHandler> chain);

}  // namespace p2p::common::handler
