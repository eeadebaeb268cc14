// blobgen: seeded versions of a blob for scripts/demo.sh and bench/replication.
//
//   blobgen plain SIZE SEED OUT                     SIZE random bytes
//   blobgen edit-inplace IN OUT OFFSET LEN SEED     one run of LEN bytes overwritten at OFFSET
//   blobgen edit-scattered IN OUT COUNT LEN SEED    COUNT runs of LEN bytes at seeded offsets
//   blobgen edit-insert IN OUT OFFSET LEN SEED      LEN bytes inserted before OFFSET
//   blobgen zip OUT SEED ENTRIES ENTRY_SIZE --stored|--deflated-descriptors
//                                       [--replace INDEX --grow BYTES]
//   blobgen tar OUT SEED ENTRIES ENTRY_SIZE [--replace INDEX --grow BYTES]
//
// Archive entries are text-like; --replace gives entry INDEX other text, BYTES longer. Prints
// nothing on success; a failure is one line on standard error and exit status 1 (2: bad usage).
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/blobgen/blobgen.h"

namespace {

using tools::blobgen::ArchiveRecipe;

int Usage(std::string_view why) {
  std::fprintf(stderr,
               "blobgen: %.*s\nusage:\n"
               "  blobgen plain SIZE SEED OUT\n"
               "  blobgen edit-inplace IN OUT OFFSET LEN SEED\n"
               "  blobgen edit-scattered IN OUT COUNT LEN SEED\n"
               "  blobgen edit-insert IN OUT OFFSET LEN SEED\n"
               "  blobgen zip OUT SEED ENTRIES ENTRY_SIZE --stored|--deflated-descriptors "
               "[--replace INDEX --grow BYTES]\n"
               "  blobgen tar OUT SEED ENTRIES ENTRY_SIZE [--replace INDEX --grow BYTES]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int Done(const commons::Status& status) {
  if (status) return 0;
  std::fprintf(stderr, "blobgen: %s\n", status.error().message().c_str());
  return 1;
}

// ENTRIES ENTRY_SIZE and the optional flags after them; `layout` takes --stored and friends.
std::optional<ArchiveRecipe> ParseArchive(const std::vector<std::string_view>& args,
                                        std::optional<std::string_view>* layout) {
  if (args.size() < 4) return std::nullopt;
  ArchiveRecipe recipe;
  auto seed = Number<uint64_t>(args[1]);
  auto entries = Number<int>(args[2]);
  auto size = Number<int64_t>(args[3]);
  if (!seed || !entries || !size) return std::nullopt;
  recipe.seed = *seed;
  recipe.entries = *entries;
  recipe.entry_size = *size;
  for (size_t i = 4; i < args.size(); ++i) {
    if ((args[i] == "--replace" || args[i] == "--grow") && i + 1 < args.size()) {
      bool replace = args[i] == "--replace";
      auto value = Number<int64_t>(args[++i]);
      if (!value) return std::nullopt;
      if (replace) {
        recipe.replace = static_cast<int>(*value);
      } else {
        recipe.grow = *value;
      }
    } else if (layout != nullptr && !*layout && args[i].starts_with("--")) {
      *layout = args[i];
    } else {
      return std::nullopt;
    }
  }
  return recipe;
}

}  // namespace

int main(int argc, char** argv) {
  namespace bg = tools::blobgen;
  if (argc < 2) return Usage("missing command");
  std::string_view cmd = argv[1];
  std::vector<std::string_view> args(argv + 2, argv + argc);

  if (cmd == "plain") {
    if (args.size() != 3) return Usage("plain takes SIZE SEED OUT");
    auto size = Number<int64_t>(args[0]);
    auto seed = Number<uint64_t>(args[1]);
    if (!size || !seed) return Usage("bad number");
    return Done(bg::WritePlain(std::string(args[2]), *size, *seed));
  }
  if (cmd == "edit-inplace" || cmd == "edit-scattered" || cmd == "edit-insert") {
    if (args.size() != 5) return Usage("edits take IN OUT N LEN SEED");
    auto n = Number<int64_t>(args[2]);
    auto len = Number<int64_t>(args[3]);
    auto seed = Number<uint64_t>(args[4]);
    if (!n || !len || !seed) return Usage("bad number");
    std::string in(args[0]), out(args[1]);
    if (cmd == "edit-inplace") return Done(bg::EditInPlace(in, out, *n, *len, *seed));
    if (cmd == "edit-insert") return Done(bg::EditInsert(in, out, *n, *len, *seed));
    if (*n < 0 || *n > 1000000) return Usage("bad COUNT");
    return Done(bg::EditScattered(in, out, static_cast<int>(*n), *len, *seed));
  }
  if (cmd == "zip") {
    std::optional<std::string_view> layout;
    auto recipe = ParseArchive(args, &layout);
    if (!recipe) return Usage("bad zip arguments");
    if (layout == "--stored")
      return Done(bg::WriteZip(std::string(args[0]), *recipe, bg::ZipLayout::kStored));
    if (layout == "--deflated-descriptors") {
      return Done(bg::WriteZip(std::string(args[0]), *recipe, bg::ZipLayout::kDeflatedDescriptors));
    }
    return Usage("zip needs --stored or --deflated-descriptors");
  }
  if (cmd == "tar") {
    auto recipe = ParseArchive(args, nullptr);
    if (!recipe) return Usage("bad tar arguments");
    return Done(bg::WriteTar(std::string(args[0]), *recipe));
  }
  return Usage("unknown command");
}
