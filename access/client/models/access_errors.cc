#include "access/client/models/access_errors.h"

#include <nlohmann/json.hpp>

#include "commons/base/format.h"

namespace access_client::models {

std::string AccessError::Error() const {
  return commons::Sprintf("models.AccessError{Code:%q, Message:%q, Detail:%q}\n", Code, Message,
                          Detail);
}

std::string AccessErrors::Error() const {
  std::string out = commons::Sprintf("statusCode: %d,\n ", StatusCode);
  for (const auto& e : Errors) {
    out += e.Error();
    out += '\n';
  }
  return out;
}

namespace {

template <class T>
void ReadIfPresent(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(nlohmann::json& j, const AccessError& e) {
  j = {{"code", e.Code}, {"message", e.Message}, {"detail", e.Detail}};
}

void from_json(const nlohmann::json& j, AccessError& e) {
  ReadIfPresent(j, "code", e.Code);
  ReadIfPresent(j, "message", e.Message);
  ReadIfPresent(j, "detail", e.Detail);
}

void to_json(nlohmann::json& j, const AccessErrors& e) {
  j = {{"status_code", e.StatusCode}, {"errors", e.Errors}};
}

void from_json(const nlohmann::json& j, AccessErrors& e) {
  ReadIfPresent(j, "status_code", e.StatusCode);
  ReadIfPresent(j, "errors", e.Errors);
}

}  // namespace access_client::models
