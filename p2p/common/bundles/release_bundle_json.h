// JSON forms of the release-bundle records for nlohmann::json and ordered_json (include
// nlohmann/json.hpp where they are used). Written keys follow the records' field order, so an
// ordered_json text is stable.
//
// Reading: keys a record does not name are ignored, a missing key or null keeps the field's
// default, and a value of another type (a text for a number, a number for a record) throws the
// library's type error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/common/bundles/release_bundle.h"

namespace p2p::common::bundles {
namespace json_detail {

template <class BasicJson>
void RequireObject(const BasicJson& j) {
  if (!j.is_object()) {
    throw BasicJson::type_error::create(
        302, "type must be object, but is " + std::string(j.type_name()), &j);
  }
}

template <class BasicJson, class T>
void Read(const BasicJson& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// Lists of records whose entries may be null (an absent tree node).
template <class BasicJson, class T>
void ReadNodes(const BasicJson& j, const char* key, std::vector<std::shared_ptr<T>>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) {
    throw BasicJson::type_error::create(
        302, "type must be array, but is " + std::string(it->type_name()), &*it);
  }
  out.clear();
  for (const auto& element : *it) {
    if (element.is_null()) {
      out.push_back(nullptr);
    } else {
      auto node = std::make_shared<T>();
      from_json(element, *node);
      out.push_back(std::move(node));
    }
  }
}

template <class BasicJson, class T>
BasicJson WriteNodes(const std::vector<std::shared_ptr<T>>& nodes) {
  BasicJson list = BasicJson::array();
  for (const auto& node : nodes) {
    if (node) {
      list.push_back(BasicJson(*node));
    } else {
      list.push_back(nullptr);
    }
  }
  return list;
}

}  // namespace json_detail

template <class BasicJson>
void to_json(BasicJson& j, const ReleaseArtifact& a) {
  j = BasicJson{
      {"repo_path", a.RepoPath}, {"checksum", a.Checksum}, {"download_token", a.DownloadToken}};
}

template <class BasicJson>
void from_json(const BasicJson& j, ReleaseArtifact& a) {
  json_detail::RequireObject(j);
  json_detail::Read(j, "repo_path", a.RepoPath);
  json_detail::Read(j, "checksum", a.Checksum);
  json_detail::Read(j, "download_token", a.DownloadToken);
}

template <class BasicJson>
void to_json(BasicJson& j, const BundleReleaseNotes& n) {
  j = BasicJson{{"content", n.Content}, {"syntax", n.Syntax}};
}

template <class BasicJson>
void from_json(const BasicJson& j, BundleReleaseNotes& n) {
  json_detail::RequireObject(j);
  json_detail::Read(j, "content", n.Content);
  json_detail::Read(j, "syntax", n.Syntax);
}

template <class BasicJson>
void to_json(BasicJson& j, const ReleaseBundleModel& m) {
  j = BasicJson{{"id", m.Id},
                {"name", m.Name},
                {"version", m.Version},
                {"created", m.Created},
                {"description", m.Description},
                {"artifacts", m.Artifacts}};
  if (m.ReleaseNotes) j["release_notes"] = *m.ReleaseNotes;
  j["signature"] = m.Signature;
  j["type"] = m.Type;
}

template <class BasicJson>
void from_json(const BasicJson& j, ReleaseBundleModel& m) {
  json_detail::RequireObject(j);
  json_detail::Read(j, "id", m.Id);
  json_detail::Read(j, "name", m.Name);
  json_detail::Read(j, "version", m.Version);
  json_detail::Read(j, "created", m.Created);
  json_detail::Read(j, "description", m.Description);
  json_detail::Read(j, "artifacts", m.Artifacts);
  if (auto it = j.find("release_notes"); it != j.end() && !it->is_null()) {
    m.ReleaseNotes = it->template get<BundleReleaseNotes>();
  }
  json_detail::Read(j, "signature", m.Signature);
  json_detail::Read(j, "type", m.Type);
}

template <class BasicJson>
void to_json(BasicJson& j, const ReleaseBundleMessage& m) {
  j = BasicJson{{"release_bundle_signature", m.Token}, {"group_ids", m.Groups}};
}

template <class BasicJson>
void from_json(const BasicJson& j, ReleaseBundleMessage& m) {
  json_detail::RequireObject(j);
  json_detail::Read(j, "release_bundle_signature", m.Token);
  json_detail::Read(j, "group_ids", m.Groups);
}

template <class BasicJson>
void to_json(BasicJson& j, const DistributionStatus& s) {
  j = BasicJson{{"release_bundle_name", s.BundleName},
                {"release_bundle_version", s.BundleVersion},
                {"distribution_targets", s.DistributionsTargets},
                {"distribution_finished", s.DistributionsFinished},
                {"distribution_failed", s.DistributionsFailed},
                {"distribution_in_progress", s.DistributionsInprogress},
                {"distribution_served", s.DistributionsServed}};
}

template <class BasicJson>
void from_json(const BasicJson& j, DistributionStatus& s) {
  json_detail::RequireObject(j);
  json_detail::Read(j, "release_bundle_name", s.BundleName);
  json_detail::Read(j, "release_bundle_version", s.BundleVersion);
  json_detail::Read(j, "distribution_targets", s.DistributionsTargets);
  json_detail::Read(j, "distribution_finished", s.DistributionsFinished);
  json_detail::Read(j, "distribution_failed", s.DistributionsFailed);
  json_detail::Read(j, "distribution_in_progress", s.DistributionsInprogress);
  json_detail::Read(j, "distribution_served", s.DistributionsServed);
}

template <class BasicJson>
void to_json(BasicJson& j, const Bundles& b) {
  j = BasicJson{{"bundles", b.Bundles}};
}

template <class BasicJson>
void from_json(const BasicJson& j, Bundles& b) {
  json_detail::RequireObject(j);
  json_detail::Read(j, "bundles", b.Bundles);
}

template <class BasicJson>
void to_json(BasicJson& j, const GroupNode& n) {
  j = BasicJson{{"group_name", n.GroupName},
                {"group_id", n.GroupId},
                {"children", json_detail::WriteNodes<BasicJson>(n.Children)},
                {"peers_total", n.Total},
                {"peers_healthy", n.Healthy}};
}

template <class BasicJson>
void from_json(const BasicJson& j, GroupNode& n) {
  json_detail::RequireObject(j);
  json_detail::Read(j, "group_name", n.GroupName);
  json_detail::Read(j, "group_id", n.GroupId);
  json_detail::ReadNodes(j, "children", n.Children);
  json_detail::Read(j, "peers_total", n.Total);
  json_detail::Read(j, "peers_healthy", n.Healthy);
}

template <class BasicJson>
void to_json(BasicJson& j, const GroupRB& n) {
  j = BasicJson{{"group_name", n.GroupName},
                {"group_id", n.GroupId},
                {"distribution_status", n.DistributionStatus},
                {"children", json_detail::WriteNodes<BasicJson>(n.Children)}};
}

template <class BasicJson>
void from_json(const BasicJson& j, GroupRB& n) {
  json_detail::RequireObject(j);
  json_detail::Read(j, "group_name", n.GroupName);
  json_detail::Read(j, "group_id", n.GroupId);
  json_detail::Read(j, "distribution_status", n.DistributionStatus);
  json_detail::ReadNodes(j, "children", n.Children);
}

}  // namespace p2p::common::bundles
