#include "p2p/common/bundles/release_bundle.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "p2p/common/bundles/release_bundle_convert.h"
#include "p2p/common/bundles/release_bundle_json.h"

namespace p2p::common::bundles {
namespace {

TEST(ReleaseBundleModelTest, TextForms) {
  EXPECT_EQ(String(Action::Add), "Add");
  EXPECT_EQ(String(Action::Delete), "Delete");
  EXPECT_EQ(String(static_cast<Action>(7)), "Unknown Action: 7");
  EXPECT_EQ(String(static_cast<Action>(0)), "Unknown Action: 0");

  ReleaseBundleModel m{.Name = "rb", .Version = "2"};
  EXPECT_EQ(m.GetOrCalculateId(), "rb:2");
  m.Id = "announced";
  EXPECT_EQ(m.GetOrCalculateId(), "announced");

  auto d = NewInternalBundleDescriptor("rb", "1.0", {}, {}, "t", Action::Delete);
  EXPECT_EQ(d->Id, "rb:1.0");
}

std::shared_ptr<GroupNode> Node(std::string name, std::vector<std::shared_ptr<GroupNode>> kids) {
  auto n = std::make_shared<GroupNode>();
  n->GroupName = std::move(name);
  n->Children = std::move(kids);
  return n;
}

TEST(ReleaseBundleModelTest, GroupTreeText) {
  const struct {
    const char* name;
    std::shared_ptr<GroupNode> root;
    const char* text;
  } cases[] = {
      {"leaf", Node("default-group", {}), "default-group@0:{}"},
      {"two children", Node("default-group", {Node("a", {}), Node("b", {})}),
       "default-group@0:{a@1:{},b@1:{}}"},
      {"absent children skipped",
       Node("default-group", {nullptr, Node("a", {}), nullptr, Node("b", {}), nullptr}),
       "default-group@0:{a@1:{},b@1:{}}"},
      {"levels", Node("r", {Node("a", {Node("x", {Node("y", {})})}), Node("b", {})}),
       "r@0:{a@1:{x@2:{y@3:{}}},b@1:{}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.root->String(), c.text) << c.name;
}

// The REST records' JSON texts, keys in field order, and back.
TEST(ReleaseBundleModelTest, RestRecordsAgainstGoldenJson) {
  using J = nlohmann::ordered_json;
  ReleaseBundleMessage message{.Token = "a.b.c", .Groups = {"g1", "g2"}};
  EXPECT_EQ(J(message).dump(), R"({"release_bundle_signature":"a.b.c","group_ids":["g1","g2"]})");
  EXPECT_EQ(J::parse(J(message).dump()).get<ReleaseBundleMessage>(), message);

  DistributionStatus status{.BundleName = "rb",
                            .BundleVersion = "1.0",
                            .DistributionsTargets = 5000000000,
                            .DistributionsFinished = 2,
                            .DistributionsFailed = 0,
                            .DistributionsInprogress = 1,
                            .DistributionsServed = 1};
  const std::string status_json =
      R"({"release_bundle_name":"rb","release_bundle_version":"1.0",)"
      R"("distribution_targets":5000000000,"distribution_finished":2,"distribution_failed":0,)"
      R"("distribution_in_progress":1,"distribution_served":1})";
  EXPECT_EQ(J(status).dump(), status_json);
  Bundles bundles{.Bundles = {status}};
  EXPECT_EQ(J(bundles).dump(), R"({"bundles":[)" + status_json + "]}");
  EXPECT_EQ(J::parse(J(bundles).dump()).get<Bundles>(), bundles);

  auto tree = Node("default-group", {Node("a", {}), nullptr});
  tree->GroupId = "default-group";
  tree->Total = 3;
  tree->Healthy = 2;
  EXPECT_EQ(J(*tree).dump(),
            R"({"group_name":"default-group","group_id":"default-group","children":[)"
            R"({"group_name":"a","group_id":"","children":[],"peers_total":0,"peers_healthy":0},)"
            R"(null],"peers_total":3,"peers_healthy":2})");
  auto back = J::parse(J(*tree).dump()).get<GroupNode>();
  EXPECT_EQ(back.String(), tree->String());
  EXPECT_EQ(back.Healthy, 2);

  GroupRB rb{.GroupName = "g", .GroupId = "g", .DistributionStatus = status, .Children = {}};
  rb.Children.push_back(std::make_shared<GroupRB>(GroupRB{.GroupName = "c", .GroupId = "c"}));
  EXPECT_EQ(J(rb).dump(),
            R"({"group_name":"g","group_id":"g","distribution_status":)" + status_json +
                R"(,"children":[{"group_name":"c","group_id":"c","distribution_status":)"
                R"({"release_bundle_name":"","release_bundle_version":"","distribution_targets":0,)"
                R"("distribution_finished":0,"distribution_failed":0,"distribution_in_progress":0,)"
                R"("distribution_served":0},"children":[]}]})");
}

TEST(ReleaseBundleModelTest, RestRecordsRejectWrongTypes) {
  for (const char* text : {R"({"group_ids":"g1"})", R"({"release_bundle_signature":5})", R"([])"}) {
    EXPECT_THROW(nlohmann::json::parse(text).get<ReleaseBundleMessage>(),
                 nlohmann::json::type_error)
        << text;
  }
  // Unknown keys are ignored, null is absent.
  auto m = nlohmann::json::parse(R"({"release_bundle_signature":null,"x":1,"group_ids":["g"]})")
               .get<ReleaseBundleMessage>();
  EXPECT_EQ(m, (ReleaseBundleMessage{.Token = "", .Groups = {"g"}}));
}

TEST(ReleaseBundleModelTest, PayloadDecoding) {
  auto m = DecodeReleaseBundleModel(nlohmann::json::parse(R"({
      "id": "i", "name": "rb", "version": "1.0", "created": "c", "description": "d",
      "artifacts": [{"repo_path": "repo/a.bin", "checksum": "ab", "download_token": "inner",
                     "extra": true}],
      "release_notes": {"content": "notes", "syntax": "markdown"},
      "signature": "s", "type": "t", "exp": 1, "unknown": {"nested": [1, 2]}})"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (ReleaseBundleModel{.Id = "i",
                                    .Name = "rb",
                                    .Version = "1.0",
                                    .Created = "c",
                                    .Description = "d",
                                    .Artifacts = {{"repo/a.bin", "ab", "inner"}},
                                    .ReleaseNotes = BundleReleaseNotes{"notes", "markdown"},
                                    .Signature = "s",
                                    .Type = "t"}));
  auto round = DecodeReleaseBundleModel(nlohmann::json::parse(EncodeReleaseBundleModel(*m)));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, *m);

  auto empty = DecodeReleaseBundleModel(nlohmann::json::parse(R"({"artifacts": null})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Artifacts.empty());
  EXPECT_FALSE(empty->ReleaseNotes);

  for (const char* bad : {R"({"name": 5})", R"({"artifacts": {}})", R"({"artifacts": [1]})",
                          R"({"release_notes": "x"})", R"("text")"}) {
    EXPECT_FALSE(DecodeReleaseBundleModel(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(ReleaseBundleConvertTest, ToAndFromMessages) {
  auto d =
      NewInternalBundleDescriptor("rb", "1.0", {{"repo/a", "c1", "t1"}, {"repo/b", "c2", "t2"}},
                                  {"g1", "g2"}, "tok", Action::Delete);

  auto opaque =
      ConvertReleaseBundles({d, NewInternalBundleDescriptor("e", "2", {}, {}, "t", Action::Add)});
  ASSERT_EQ(opaque.size(), 2u);
  EXPECT_EQ(opaque[0].id(), "rb:1.0");
  EXPECT_EQ(opaque[0].action(), 2);
  EXPECT_EQ(opaque[0].token(), "tok");
  EXPECT_EQ(std::vector<std::string>(opaque[0].file_download_tokens().begin(),
                                     opaque[0].file_download_tokens().end()),
            (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(std::vector<std::string>(opaque[0].groups().begin(), opaque[0].groups().end()),
            (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(opaque[1].file_download_tokens_size(), 0);
  EXPECT_TRUE(ConvertReleaseBundles({}).empty());

  auto message = ConvertBundle(*d);
  EXPECT_EQ(message.id(), "rb:1.0");
  EXPECT_EQ(message.name(), "rb");
  EXPECT_EQ(message.version(), "1.0");
  ASSERT_EQ(message.bundle_files_size(), 2);
  EXPECT_EQ(message.bundle_files(1).repo_path(), "repo/b");
  EXPECT_EQ(message.bundle_files(1).checksum(), "c2");
  EXPECT_EQ(message.bundle_files(1).download_token(), "t2");

  // The message's id is not read: the descriptor's Id is name ":" version.
  message.set_id("x");
  message.set_action(7);
  auto back = ConvertBundleToInternal(&message);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Id, "rb:1.0");
  EXPECT_EQ(back->BundleFiles, d->BundleFiles);
  EXPECT_EQ(back->Groups, d->Groups);
  EXPECT_EQ(back->Token, "tok");
  EXPECT_EQ(String(back->Action), "Unknown Action: 7");
  EXPECT_TRUE(ConvertBundleFiles({}).empty());
  EXPECT_TRUE(ConvertBundleFilesToInternal({}).empty());

  // A status without its bundle gives no descriptor.
  tracker_pb::Status status;
  EXPECT_EQ(ConvertBundleToInternal(BundleOf(status)), nullptr);
  *status.mutable_bundle_descriptor() = message;
  EXPECT_EQ(ConvertBundleToInternal(BundleOf(status))->Id, "rb:1.0");
}

// The state travels as its number; the protocol's enumeration names only 0 to 2.
TEST(ReleaseBundleConvertTest, StateNumbersRoundTrip) {
  for (State s : {State::Unknown, State::Pending, State::Inprogress, State::Done, State::Served}) {
    tracker_pb::PeerDistributionStatus sent;
    sent.add_statuses()->set_state(StateToWire(s));
    tracker_pb::PeerDistributionStatus received;
    ASSERT_TRUE(received.ParseFromString(sent.SerializeAsString()));
    EXPECT_EQ(StateFromWire(received.statuses(0).state()), s);
    EXPECT_EQ(static_cast<int>(received.statuses(0).state()), static_cast<int>(s));
  }
}

}  // namespace
}  // namespace p2p::common::bundles
