#include "ferrant/transfer/txid.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrant::transfer {
namespace {

const std::string kTxSha(64, 'a');

TEST(TxidTest, OnlyChecksumDashUuidPasses) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {kTxSha + "-0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {std::string(64, 'F') + "-0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"", false},
      {"../../x", false},
      {kTxSha, false},
      {kTxSha + "-0f8fad5b-d9cb-469f-a165-70867728950", false},
      {kTxSha + "-0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {kTxSha + "-0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {kTxSha + "-0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {kTxSha + "-0f8fad5b-d9cb-469f-a165-70867728950e/", false},
      {kTxSha.substr(1) + "a-0f8fad5b-d9cb-469f-a165-7086772895/e", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidTxid(c.id), c.valid) << c.id;
    EXPECT_EQ(assertTxid(c.id).has_value(), c.valid) << c.id;
  }
}

}  // namespace
}  // namespace ferrant::transfer
