#include "ferrant/blob/parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ferrant/blob/parts_json.h"

namespace ferrant::blob {
namespace {

// Parts from (checksum, start, end) triples, added in order.
Parts Make(const std::vector<std::tuple<std::string, int64_t, int64_t>>& list) {
  Parts parts = NewParts();
  for (const auto& [c, s, e] : list) parts.AddPart(MakePart(c, s, e));
  return parts;
}

std::vector<std::string> Checksums(const Parts& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts.PartsList) out.push_back(p->Checksum);
  return out;
}

TEST(PartsTest, AddPartIndexesFirstOccurrence) {
  Parts parts = Make({{"a", 0, 10}, {"b", 10, 20}, {"a", 20, 30}});
  EXPECT_EQ(parts.PartsList.size(), 3u);
  EXPECT_EQ(parts.ChecksumsOrdinal.at("a"), 0);
  EXPECT_EQ(parts.ChecksumsOrdinal.at("b"), 1);
  ASSERT_NE(parts.GetPart("a"), nullptr);
  EXPECT_EQ(parts.GetPart("a")->Start, 0);
  EXPECT_EQ(parts.GetPart("zz"), nullptr);
  EXPECT_EQ(parts.Size(), 30);
  EXPECT_EQ(NewParts().Size(), 0);
}

TEST(PartsTest, GetPartIgnoresIndexOutsideList) {
  Parts parts = Make({{"a", 0, 10}});
  parts.ChecksumsOrdinal["ghost"] = 7;
  parts.ChecksumsOrdinal["neg"] = -1;
  EXPECT_EQ(parts.GetPart("ghost"), nullptr);
  EXPECT_EQ(parts.GetPart("neg"), nullptr);
}

TEST(PartsTest, SetOperationsMatchByChecksumOnly) {
  struct Case {
    std::string name;
    Parts receiver;
    Parts other;
    std::vector<std::string> subtract;
    std::vector<std::string> intersect;
  };
  std::vector<Case> cases = {
      {"offsets are not compared",
       Make({{"x", 0, 100}, {"y", 100, 200}}),
       Make({{"x", 5000000, 5000100}}),
       {"y"},
       {"x"}},
      {"sizes are not compared", Make({{"x", 0, 100}}), Make({{"x", 0, 7}}), {}, {"x"}},
      {"duplicates of the receiver all stay",
       Make({{"d", 0, 10}, {"e", 10, 20}, {"d", 20, 30}}),
       Make({{"e", 0, 10}}),
       {"d", "d"},
       {"e"}},
      {"empty other", Make({{"a", 0, 1}}), NewParts(), {"a"}, {}},
      {"empty receiver", NewParts(), Make({{"a", 0, 1}}), {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts sub = c.receiver.Subtract(c.other);
    Parts inter = c.receiver.Intersect(c.other);
    EXPECT_EQ(Checksums(sub), c.subtract);
    EXPECT_EQ(Checksums(inter), c.intersect);
    // Results hold the receiver's own records, with its offsets, and index their first copy.
    for (const auto& p : sub.PartsList) {
      EXPECT_TRUE(std::find(c.receiver.PartsList.begin(), c.receiver.PartsList.end(), p) !=
                  c.receiver.PartsList.end());
    }
    for (const auto& [checksum, position] : sub.ChecksumsOrdinal) {
      EXPECT_EQ(sub.PartsList[position]->Checksum, checksum);
    }
  }
}

TEST(PartsTest, SetOperationsWithItself) {
  Parts parts = Make({{"a", 0, 10}, {"b", 10, 20}, {"a", 20, 30}});
  EXPECT_TRUE(parts.Subtract(parts).PartsList.empty());
  Parts same = parts.Intersect(parts);
  EXPECT_EQ(same.PartsList, parts.PartsList);
  EXPECT_EQ(same.ChecksumsOrdinal, parts.ChecksumsOrdinal);
  EXPECT_EQ(same.Size(), 30);
}

TEST(PartsTest, TextForms) {
  Parts parts = Make({{"bb", 0, 30}, {"aa", 30, 135}});
  EXPECT_EQ(parts.PartsList[0]->String(), "[0 - 30] Checksum: bb");
  EXPECT_EQ(parts.String(),
            "\nPart#0: [0 - 30] Checksum: bb size: 30"
            "\nPart#1: [30 - 135] Checksum: aa size: 105"
            "\nChecksumsOrdinal: map[aa:1 bb:0]\n");
}

TEST(PartsJsonTest, OnePartBlobInfoExactBytes) {
  BlobInfo info;
  info.Checksum = std::string(64, 'a');
  info.Parts = std::make_shared<Parts>(Make({{std::string(64, 'b'), 0, 22}}));
  EXPECT_EQ(ToJson(info), "{\"checksum\":\"" + std::string(64, 'a') +
                              "\",\"parts\":{\"parts_list\":[{\"checksum\":\"" +
                              std::string(64, 'b') +
                              "\",\"start\":0,\"end\":22}],\"checksums_ordinal\":{\"" +
                              std::string(64, 'b') + "\":0}},\"version\":\"1\"}");
}

TEST(PartsJsonTest, EmptyAndAbsentParts) {
  BlobInfo empty;
  empty.Checksum = "e3";
  empty.Parts = std::make_shared<Parts>(NewParts());
  EXPECT_EQ(ToJson(empty),
            R"({"checksum":"e3","parts":{"parts_list":[],"checksums_ordinal":{}},"version":"1"})");
  BlobInfo none;
  EXPECT_EQ(ToJson(none), R"({"checksum":"","parts":null,"version":"1"})");
  // Index keys come out sorted whatever the list order.
  EXPECT_EQ(ToJson(Make({{"z", 0, 1}, {"a", 1, 2}})),
            R"({"parts_list":[{"checksum":"z","start":0,"end":1},)"
            R"({"checksum":"a","start":1,"end":2}],"checksums_ordinal":{"a":1,"z":0}})");
}

TEST(PartsJsonTest, DecodingIsLenient) {
  auto info = BlobInfoFromJson(
      R"( {"Checksum":"abc","extra":[1,{"x":2}],"parts":{"parts_list":[)"
      R"({"checksum":"p1","start":0,"end":5,"unknown":true},{"checksum":"p2","end":9}]}} trailing)");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Checksum, "abc");
  EXPECT_EQ(info->Version, "");
  ASSERT_NE(info->Parts, nullptr);
  ASSERT_EQ(info->Parts->PartsList.size(), 2u);
  EXPECT_EQ(info->Parts->PartsList[1]->Start, 0);
  EXPECT_EQ(info->Parts->PartsList[1]->End, 9);
  EXPECT_EQ(info->Parts->ChecksumsOrdinal.at("p2"), 1);

  auto nulls = BlobInfoFromJson(R"({"checksum":null,"parts":null,"version":"1"})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Parts, nullptr);

  auto round = BlobInfoFromJson(ToJson(*info));
  ASSERT_TRUE(round);
  EXPECT_EQ(ToJson(*round), ToJson(*info));
}

TEST(PartsJsonTest, DecodingRejectsWrongTypes) {
  for (std::string text : {
           R"({"checksum":5})",
           R"({"parts":{"parts_list":[{"start":"0"}]}})",
           R"({"parts":{"parts_list":[{"start":1.5}]}})",
           R"({"parts":{"parts_list":[{"end":18446744073709551615}]}})",
           R"({"parts":{"parts_list":[null]}})",
           R"({"parts":{"parts_list":{}}})",
           R"({"parts":{"checksums_ordinal":[]}})",
           R"([1,2])",
           R"({"checksum":)",
           "",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(BlobInfoFromJson(text));
  }
}

TEST(PartsJsonTest, ReceivedIndexIsRebuiltFromTheList) {
  // The index claims "b" sits at position 0 (where "a" is) and omits "c": trusted as sent, the
  // target's subtraction would drop "b" and "c" from what must be transferred.
  auto received = BlobInfoFromJson(
      R"({"checksum":"w","parts":{"parts_list":[)"
      R"({"checksum":"a","start":0,"end":10},{"checksum":"b","start":10,"end":20},)"
      R"({"checksum":"c","start":20,"end":30},{"checksum":"b","start":30,"end":40}],)"
      R"("checksums_ordinal":{"a":3,"b":0,"x":9}},"version":"1"})");
  ASSERT_TRUE(received);
  const Parts& existing = *received->Parts;
  EXPECT_EQ(existing.ChecksumsOrdinal,
            (std::map<std::string, int64_t, std::less<>>{{"a", 0}, {"b", 1}, {"c", 2}}));
  Parts fresh = Make({{"a", 0, 10}, {"b", 10, 20}, {"c", 20, 30}, {"d", 30, 40}});
  EXPECT_EQ(Checksums(fresh.Subtract(existing)), std::vector<std::string>{"d"});
  Parts copy = (*received->Parts).Intersect(fresh);
  EXPECT_EQ(Checksums(copy), (std::vector<std::string>{"a", "b", "c", "b"}));
  EXPECT_EQ(copy.Size(), 40);
}

TEST(PartsJsonTest, SortingADecodedListRebuildsItsIndex) {
  // Sent out of order: the set operations sort the receiver, which moves the parts away from the
  // positions the index was built with.
  auto received = PartsFromJson(
      R"({"parts_list":[{"checksum":"b","start":10,"end":20},{"checksum":"a","start":0,"end":10},)"
      R"({"checksum":"b","start":20,"end":30}]})");
  ASSERT_TRUE(received);
  Parts list = *received;
  EXPECT_EQ(Checksums(list.Subtract(Make({{"z", 0, 1}}))),
            (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(Checksums(list), (std::vector<std::string>{"a", "b", "b"}));
  const std::pair<std::string, int64_t> firsts[] = {{"a", 0}, {"b", 10}};
  for (const auto& [checksum, start] : firsts) {
    PartPtr part = list.GetPart(checksum);
    ASSERT_NE(part, nullptr) << checksum;
    EXPECT_EQ(part->Checksum, checksum);
    EXPECT_EQ(part->Start, start) << checksum;
  }
}

}  // namespace
}  // namespace ferrant::blob
