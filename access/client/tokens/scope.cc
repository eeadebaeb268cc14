#include "access/client/tokens/scope.h"

#include <set>

#include "commons/base/format.h"
#include "commons/utils/stringutil/stringutil.h"

namespace access_client::tokens {
namespace {

constexpr std::string_view kUserMarker = "applied-permissions/user";
constexpr std::string_view kAdminMarker = "applied-permissions/admin";
constexpr std::string_view kGroupsMarker = "applied-permissions/groups:";

using commons::stringutil::Trim;
using commons::stringutil::TrimSpace;

// The grammar is recursive (each word parses the rest of the text); it runs as a loop so that a
// long scope cannot exhaust the stack. Once a marker or a skipped word was passed, the rest is
// still parsed for its effects but its error no longer reaches the caller.
class Parser {
 public:
  commons::Status ParseScope(std::string_view text) {
    bool reports = true;
    auto end = [&reports](commons::Status status) { return reports ? status : commons::Status(); };
    while (true) {
      text = TrimSpace(text);
      if (text.empty()) return {};
      if (text.starts_with(kUserMarker)) {
        scope.User = true;
        text.remove_prefix(kUserMarker.size());
        reports = false;
        continue;
      }
      if (text.starts_with(kAdminMarker)) {
        scope.Admin = true;
        text.remove_prefix(kAdminMarker.size());
        reports = false;
        continue;
      }
      if (!text.starts_with(kGroupsMarker)) {
        size_t blank = text.find(' ');
        if (blank == std::string_view::npos) return {};
        text.remove_prefix(blank);
        reports = false;
        continue;
      }
      std::string_view list = Trim(text.substr(kGroupsMarker.size()), " ");
      if (list.empty()) return {};
      if (list.size() == 1) {
        scope.Groups.emplace_back(list);
        return {};
      }
      if (list.front() == '"') {
        std::string_view rest = list.substr(1);
        size_t close = rest.find('"');
        if (close == std::string_view::npos) {
          return end(commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                         "missing closing \" in: '%s'", rest)));
        }
        if (auto ok = ParseCommaList(rest.substr(0, close)); !ok) return end(ok);
        text = rest.substr(close + 1);
        continue;
      }
      size_t blank = list.find(' ');
      if (blank == std::string_view::npos) return end(ParseCommaList(list));
      if (auto ok = ParseCommaList(list.substr(0, blank)); !ok) return end(ok);
      text = list.substr(blank);
    }
  }

  Scope scope = NewScope();

 private:
  commons::Status ParseCommaList(std::string_view list) {
    std::set<std::string, std::less<>> seen;
    for (const std::string& piece : commons::stringutil::Split(list, ",")) {
      std::string_view name = TrimSpace(piece);
      if (name.empty() || !seen.emplace(name).second) continue;
      scope.Groups.emplace_back(name);
    }
    if (seen.count("*") > 0 && seen.size() > 1) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                 "invalid permission groups: '%s'", list));
    }
    return {};
  }
};

}  // namespace

Scope NewScope() { return Scope{}; }

std::pair<Scope, commons::Status> ParseScope(std::string_view text) {
  Parser parser;
  commons::Status status = parser.ParseScope(text);
  return {std::move(parser.scope), std::move(status)};
}

}  // namespace access_client::tokens
