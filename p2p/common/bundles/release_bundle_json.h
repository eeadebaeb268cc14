// JSON forms of the release-bundle records for nlohmann::json and ordered_json (include
// nlohmann/json.hpp where they are used). Each record names its members once, in Fields, for
// both directions; written keys follow that order, so an ordered_json text is stable.
//
// Reading: keys a record does not name are ignored, a missing key or null keeps the field's
// default, and a value of another type (a text for a number, a number for a record) throws the
// library's type error.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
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

// Writes each member Fields names: a list of tree nodes through WriteNodes, an optional record
// only when present.
template <class BasicJson>
struct Writer {
  BasicJson& j;

  template <class T>
  void operator()(const char* key, const T& field) {
    j[key] = field;
  }
  template <class T>
  void operator()(const char* key, const std::vector<std::shared_ptr<T>>& nodes) {
    j[key] = WriteNodes<BasicJson>(nodes);
  }
  template <class T>
  void operator()(const char* key, const std::optional<T>& field) {
    if (field) j[key] = *field;
  }
};

// Reads each member Fields names, as the rules at the top say.
template <class BasicJson>
struct Reader {
  const BasicJson& j;

  template <class T>
  void operator()(const char* key, T& field) {
    Read(j, key, field);
  }
  template <class T>
  void operator()(const char* key, std::vector<std::shared_ptr<T>>& nodes) {
    ReadNodes(j, key, nodes);
  }
  template <class T>
  void operator()(const char* key, std::optional<T>& field) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) field = it->template get<T>();
  }
};

// R is the record or the const record, so that one list serves reading and writing.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

}  // namespace json_detail

// The JSON members of each record, in the order they are written.
template <json_detail::RecordOf<ReleaseArtifact> R, class F>
void Fields(R& a, F&& f) {
  f("repo_path", a.RepoPath);
  f("checksum", a.Checksum);
  f("download_token", a.DownloadToken);
}

template <json_detail::RecordOf<BundleReleaseNotes> R, class F>
void Fields(R& n, F&& f) {
  f("content", n.Content);
  f("syntax", n.Syntax);
}

template <json_detail::RecordOf<ReleaseBundleModel> R, class F>
void Fields(R& m, F&& f) {
  f("id", m.Id);
  f("name", m.Name);
  f("version", m.Version);
  f("created", m.Created);
  f("description", m.Description);
  f("artifacts", m.Artifacts);
  f("release_notes", m.ReleaseNotes);
  f("signature", m.Signature);
  f("type", m.Type);
}

template <json_detail::RecordOf<ReleaseBundleMessage> R, class F>
void Fields(R& m, F&& f) {
  f("release_bundle_signature", m.Token);
  f("group_ids", m.Groups);
}

template <json_detail::RecordOf<DistributionStatus> R, class F>
void Fields(R& s, F&& f) {
  f("release_bundle_name", s.BundleName);
  f("release_bundle_version", s.BundleVersion);
  f("distribution_targets", s.DistributionsTargets);
  f("distribution_finished", s.DistributionsFinished);
  f("distribution_failed", s.DistributionsFailed);
  f("distribution_in_progress", s.DistributionsInprogress);
  f("distribution_served", s.DistributionsServed);
}

template <json_detail::RecordOf<Bundles> R, class F>
void Fields(R& b, F&& f) {
  f("bundles", b.Bundles);
}

template <json_detail::RecordOf<GroupNode> R, class F>
void Fields(R& n, F&& f) {
  f("group_name", n.GroupName);
  f("group_id", n.GroupId);
  f("children", n.Children);
  f("peers_total", n.Total);
  f("peers_healthy", n.Healthy);
}

template <json_detail::RecordOf<GroupRB> R, class F>
void Fields(R& n, F&& f) {
  f("group_name", n.GroupName);
  f("group_id", n.GroupId);
  f("distribution_status", n.DistributionStatus);
  f("children", n.Children);
}

// Found by argument-dependent lookup for every record that has Fields.
template <class BasicJson, class T>
requires requires(const T& r, json_detail::Writer<BasicJson> w) { Fields(r, w); }
void to_json(BasicJson& j, const T& record) {
  j = BasicJson::object();
  Fields(record, json_detail::Writer<BasicJson>{j});
}

template <class BasicJson, class T>
requires requires(T& r, json_detail::Reader<BasicJson> rd) { Fields(r, rd); }
void from_json(const BasicJson& j, T& record) {
  json_detail::RequireObject(j);
  Fields(record, json_detail::Reader<BasicJson>{j});
}

}  // namespace p2p::common::bundles
