#include "standins/depotry/sim_routes.h"

#include <nlohmann/json.hpp>

#include "standins/common/json_util.h"

namespace standins::depotry {

Reply AnswerControl(SimState& state, const std::string& method, const std::string& path,
                    const std::string& body) {
  if (method == "GET") {
    if (path == "/_sim/ping") return Text(200, "pong");
    if (path == "/_sim/journal") return JsonReply(200, state.JournalJson());
    if (path == "/_sim/counters") return JsonReply(200, state.CountersJson());
    if (path == "/_sim/faults") return JsonReply(200, state.FaultsJson());
    if (path == "/_sim/config") return JsonReply(200, state.ConfigJson());
    if (path == "/_sim/index") return JsonReply(200, state.IndexJson());
  } else if (method == "POST") {
    if (path == "/_sim/faults") {
      auto id = state.AddFault(body);
      if (!id) return Text(400, id.error().message());
      return JsonReply(200, common::Dump(common::Json{{"id", *id}}));
    }
    if (path == "/_sim/config") {
      auto st = state.ApplyConfig(body);
      if (!st) return Text(400, st.error().message());
      return JsonReply(200, state.ConfigJson());
    }
    if (path == "/_sim/reset") {
      state.Reset();
      return Text(200, "");
    }
  }
  return Text(404, "not found");
}

}  // namespace standins::depotry
