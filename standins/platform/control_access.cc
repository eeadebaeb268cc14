#include "standins/platform/control_impl.h"

#include <cstdio>
#include <string>

#include "commons/base/format.h"
#include "standins/platform/status_codes.h"

namespace standins::platform::control {

Reply Control::MintToken(http::Request&, const Json& j) {
  auto minted = sim_.tokens().Mint(j, NowSeconds());
  if (!minted) return Bad(minted.error());
  return Ok(*minted);
}

Reply Control::RevokeToken(http::Request&, const Json& j) {
  if (auto st = CheckKeys(j, "revoke", {"jti"}); !st) return Bad(st.error());
  std::string jti;
  if (auto st = ReadString(j, "jti", &jti); !st) return Bad(st.error());
  if (!sim_.tokens().Revoke(jti)) return TextReply(404, "no token with that id was issued");
  return Ok();
}

Reply Control::InvalidateAdminTokens(http::Request&, const Json&) {
  sim_.tokens().InvalidateAdminTokens();
  return Ok();
}

Reply Control::PutUser(http::Request& r, const Json& j) {
  auto st = sim_.directory().PutUser(r.Param("name"), j);
  return st ? Ok() : Bad(st.error());
}

Reply Control::PutGroup(http::Request& r, const Json& j) {
  auto st = sim_.directory().PutGroup(r.Param("name"), j);
  return st ? Ok() : Bad(st.error());
}

Reply Control::PutPermission(http::Request& r, const Json& j) {
  auto st = sim_.directory().PutPermission(r.Param("name"), j);
  return st ? Ok() : Bad(st.error());
}

Json Control::RecordJson(const ConfigRecord& rec) {
  return Json{{"configKey", rec.key},
              {"config", rec.config},
              {"revision", rec.revision},
              {"isSecret", rec.is_secret}};
}

Reply Control::GetStore(http::Request& r, const Json&) {
  return Ok(RecordJson(sim_.store().Get(r.Param("key"))));
}

Reply Control::SeedStore(http::Request& r, const Json& j) {
  if (auto st = CheckKeys(j, "store", {"config", "revision", "isSecret", "event"}); !st) {
    return Bad(st.error());
  }
  ConfigRecord rec{.key = r.Param("key")};
  bool event = true;
  for (auto st :
       {ReadString(j, "config", &rec.config), ReadInt(j, "revision", 0, INT64_MAX, &rec.revision),
        ReadBool(j, "isSecret", &rec.is_secret), ReadBool(j, "event", &event)}) {
    if (!st) return Bad(st.error());
  }
  sim_.store().Seed(rec, event);
  std::fprintf(stderr, "platform-sim: config %s seeded at revision %lld\n", rec.key.c_str(),
               static_cast<long long>(rec.revision));
  return Ok(RecordJson(rec));
}

Reply Control::PublishPermissionEvent(http::Request&, const Json& j) {
  if (auto st = CheckKeys(j, "event", {"type", "user_names", "group_names", "permission_ids"});
      !st) {
    return Bad(st.error());
  }
  std::string type = "INVALIDATE";
  if (auto st = ReadString(j, "type", &type); !st) return Bad(st.error());
  PermissionEvent e;
  if (type == "INVALIDATE") {
    e.type = PermissionEvent::kInvalidate;
  } else if (type == "FULL_INVALIDATION") {
    e.type = PermissionEvent::kFullInvalidation;
  } else if (type == "KEEP_ALIVE") {
    e.type = PermissionEvent::kKeepAlive;
  } else {
    return Bad(commons::Errorf("unknown event type %q", type));
  }
  for (auto st : {common::ReadStrings(j, "user_names", &e.user_names),
                  common::ReadStrings(j, "group_names", &e.group_names),
                  common::ReadStrings(j, "permission_ids", &e.permission_ids)}) {
    if (!st) return Bad(st.error());
  }
  sim_.permission_hub().Publish(std::make_shared<const PermissionEvent>(std::move(e)));
  return Ok();
}

Reply Control::PublishConfigEvent(http::Request&, const Json& j) {
  if (auto st = CheckKeys(j, "event", {"type"}); !st) return Bad(st.error());
  std::string type;
  if (auto st = ReadString(j, "type", &type); !st) return Bad(st.error());
  if (type == "FULL_INVALIDATION") {
    sim_.store().Announce(ConfigEvent::kFullInvalidation);
  } else if (type == "KEEP_ALIVE") {
    sim_.store().Announce(ConfigEvent::kKeepAlive);
  } else {
    return Bad(commons::Errorf("unknown event type %q", type));
  }
  return Ok();
}

Reply Control::EndStreams(http::Request&, const Json& j) {
  if (auto st = CheckKeys(j, "end", {"kind", "status", "message"}); !st) return Bad(st.error());
  std::string kind, status = "OK";
  StreamEnd end;
  for (auto st : {ReadString(j, "kind", &kind), ReadString(j, "status", &status),
                  ReadString(j, "message", &end.message)}) {
    if (!st) return Bad(st.error());
  }
  if (status != "OK" && status != "UNAVAILABLE" && status != "CANCELLED" &&
      status != "UNAUTHENTICATED") {
    return Bad(commons::Errorf("streams end with OK, UNAVAILABLE, CANCELLED or UNAUTHENTICATED"));
  }
  end.code = *StatusCodeByName(status);
  if (kind == "config") {
    sim_.config_hub().End(end);
  } else if (kind == "permissions") {
    sim_.permission_hub().End(end);
  } else {
    return Bad(commons::Errorf("kind must be config or permissions"));
  }
  return Ok();
}

}  // namespace standins::platform::control
