#include "p2p/tracker/rest/multipart_form.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace p2p::tracker::rest {
namespace {

// Gives the text in pieces of at most `step` bytes, so delimiters straddle reads.
class SteppingReader final : public commons::io::Reader {
 public:
  SteppingReader(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
  commons::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, text_.size() - offset_});
    std::copy_n(text_.data() + offset_, n, buf.data());
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t step_;
  size_t offset_ = 0;
};

constexpr const char* kFormType = "multipart/form-data; boundary=XyZ";

std::string Part(std::string_view disposition, std::string_view content,
                 std::string_view nl = "\r\n") {
  return "--XyZ" + std::string(nl) + "Content-Disposition: " + std::string(disposition) +
         std::string(nl) + "Content-Type: application/x-yaml" + std::string(nl) + std::string(nl) +
         std::string(content) + std::string(nl);
}

TEST(ReadFormFile, KeepsTheFirstFileOfTheFieldAcrossEveryReadSize) {
  const struct {
    const char* name;
    std::string contentType;
    std::string body;
    const char* want;  // null: no file; "!": an error
  } cases[] = {
      {"one file", kFormType,
       Part(R"(form-data; name="peerConfig"; filename="c.yaml")", "p2p:\n  peer: {}") +
           "--XyZ--\r\n",
       "p2p:\n  peer: {}"},
      {"preamble and epilogue", kFormType,
       "ignored preamble\r\n" + Part(R"(form-data; name="peerConfig"; filename="c.yaml")", "a") +
           "--XyZ--\r\nepilogue",
       "a"},
      {"bare line feeds", kFormType,
       Part(R"(form-data; name="peerConfig"; filename="c.yaml")", "a\nb", "\n") + "--XyZ--\n",
       "a\nb"},
      {"first of two files, after a value", kFormType,
       Part(R"(form-data; name="other")", "v") +
           Part(R"(form-data; name="peerConfig"; filename="1.yaml")", "first") +
           Part(R"(form-data; name="peerConfig"; filename="2.yaml")", "second") + "--XyZ--",
       "first"},
      {"the boundary text inside the content", kFormType,
       Part(R"(form-data; name="peerConfig"; filename="c")", "x\r\n--XyZz\r\n--XyZ-y") + "--XyZ--",
       "x\r\n--XyZz\r\n--XyZ-y"},
      {"empty file", kFormType,
       "--XyZ\r\nContent-Disposition: form-data; name=peerConfig; filename=e\r\n\r\n--XyZ--", ""},
      {"quoted boundary and field names in any case", "Multipart/Form-Data; Boundary=\"XyZ\"",
       "--XyZ\r\ncontent-disposition: form-data; NAME=\"peerConfig\"; FileName=\"c\"\r\n\r\n"
       "ok\r\n--XyZ--",
       "ok"},
      {"field without a file name is a value", kFormType,
       Part(R"(form-data; name="peerConfig")", "v") + "--XyZ--", nullptr},
      {"file of another field", kFormType,
       Part(R"(form-data; name="config"; filename="c")", "v") + "--XyZ--", nullptr},
      {"no parts", kFormType, "--XyZ--\r\n", nullptr},
      {"no closing delimiter", kFormType,
       Part(R"(form-data; name="peerConfig"; filename="c")", "v"), "!"},
      {"cut inside the content", kFormType,
       "--XyZ\r\nContent-Disposition: form-data; name=peerConfig; filename=c\r\n\r\nabc", "!"},
      {"header line without a colon", kFormType, "--XyZ\r\nnot a header\r\n\r\nv\r\n--XyZ--", "!"},
      {"no delimiter at all", kFormType, "just text", "!"},
      {"no boundary", "multipart/form-data", "--XyZ--", "!"},
      {"not a form", "multipart/formish; boundary=XyZ", "--XyZ--", "!"},
  };
  commons::sysconfig::testutil::TempDir dir;
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
      SteppingReader body(c.body, step);
      auto file = ReadFormFile(body, c.contentType, "peerConfig", dir.path(), {});
      const std::string label = std::string(c.name) + " / step " + std::to_string(step);
      if (c.want != nullptr && std::string_view(c.want) == "!") {
        ASSERT_FALSE(file) << label;
        EXPECT_TRUE(file.error().Is(kMalformedForm)) << label << ": " << file.error().message();
        continue;
      }
      ASSERT_TRUE(file) << label << ": " << file.error().message();
      if (c.want == nullptr) {
        EXPECT_FALSE(*file) << label;
        continue;
      }
      ASSERT_TRUE(*file) << label;
      EXPECT_EQ(*(*file)->ReadAll(), c.want) << label;
    }
  }
}

TEST(ReadFormFile, SpillsBeyondTheMemoryLimitIntoAFileThatLeavesNoName) {
  commons::sysconfig::testutil::TempDir dir;
  std::string content(1000, 'a');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string body =
      Part(R"(form-data; name="peerConfig"; filename="../../etc/passwd")", content) + "--XyZ--";
  SteppingReader reader(body, 7);
  auto file = ReadFormFile(reader, kFormType, "peerConfig", dir.path(),
                           {.maxMemory = 100, .maxFileBytes = 1000});
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(*file);
  EXPECT_EQ((*file)->Size(), 1000u);
  EXPECT_EQ(*(*file)->ReadAll(), content);
  // The temporary file has no name left, and nothing was made from the form's file name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()).parent_path() / "etc"));

  SteppingReader tooLong(body, 4096);
  auto refused = ReadFormFile(tooLong, kFormType, "peerConfig", dir.path(),
                              {.maxMemory = 100, .maxFileBytes = 999});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kMalformedForm));

  // A folder that cannot hold the spill fails the form, not the process.
  SteppingReader noFolder(body, 4096);
  auto failed = ReadFormFile(noFolder, kFormType, "peerConfig", dir.path() + "/absent",
                             {.maxMemory = 100, .maxFileBytes = 1000});
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace p2p::tracker::rest
