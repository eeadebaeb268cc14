#include "access/client/models/access_errors.h"

#include <nlohmann/json.hpp>

#include "access/client/models/json_fields.h"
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

commons::Error ToError(AccessErrors errors) {
  std::string text = errors.Error();
  return commons::Error(kAccessErrors, std::move(text)).WithPayload(std::move(errors));
}

const AccessErrors* FindAccessErrors(const commons::Error& err) {
  return err.FindPayload<AccessErrors>();
}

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
