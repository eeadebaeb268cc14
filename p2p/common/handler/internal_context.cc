#include "p2p/common/handler/internal_context.h"

#include <limits>
#include <memory>
#include <utility>

#include "p2p/common/errors/error_response.h"

namespace p2p::common::handler {
namespace {

class InternalContextImpl final : public InternalContext {
 public:
  InternalContextImpl(const std::vector<InternalHandler>& chain, platform::http::Request& r,
                  platform::http::ResponseWriter& w)
      : chain_(chain), request_(r), writer_(w) {}

  commons::Error AbortWithError(int status, const commons::Error& err) override {
    Abort();
    writer_.SetStatus(status);
    errors_.push_back(err);
    return errors_.back();
  }
  void AbortWithStatus(int status) override {
    Abort();
    (void)writer_.WriteHeader(status);
  }
  std::optional<std::any> Get(std::string_view key) const override {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void JSON(int status, const nlohmann::json& value) override {
    writer_.Headers().Set("Content-Type", "application/json; charset=utf-8");
    writer_.SetStatus(status);
    (void)writer_.Write(
        errors::HtmlSafeJson(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  void Next() override {
    for (++index_; index_ < chain_.size(); ++index_) chain_[index_](*this);
  }
  std::string Param(std::string_view name) const override { return request_.Param(name); }
  std::string Query(std::string_view name) const override { return request_.QueryValue(name); }
  platform::http::Request& Request() override { return request_; }
  platform::http::ResponseWriter& ResponseWriter() override { return writer_; }
  void Set(std::string key, std::any value) override {
    context_ = commons::WithValue(context_, key, value);
    values_[std::move(key)] = std::move(value);
  }
  void Status(int status) override { (void)writer_.WriteHeader(status); }
  std::any Value(const std::variant<int, std::string>& key) const override {
    if (const int* i = std::get_if<int>(&key)) {
      return *i == 0 ? std::any(&request_) : std::any();
    }
    auto it = values_.find(std::get<std::string>(key));
    return it == values_.end() ? std::any() : it->second;
  }
  const std::vector<commons::Error>& Errors() const override { return errors_; }
  const commons::Context& AsContext() const override { return context_; }

  void Run() {
    index_ = std::numeric_limits<size_t>::max();  // Next steps onto the first handler
    Next();
  }

 private:
  // Past any index Next can reach, so the loop ends after the current handler.
  void Abort() { index_ = kAborted; }
  static constexpr size_t kAborted = std::numeric_limits<size_t>::max() / 2;

  const std::vector<InternalHandler>& chain_;
  platform::http::Request& request_;
  platform::http::ResponseWriter& writer_;
  size_t index_ = 0;
  std::map<std::string, std::any> values_;
  std::vector<commons::Error> errors_;
  commons::Context context_ = commons::Context::Background();
};

}  // namespace

platform::http::Handler CastContext(std::vector<InternalHandler> chain) {
  auto shared = std::make_shared<const std::vector<InternalHandler>>(std::move(chain));
  return [shared](platform::http::Request& r, platform::http::ResponseWriter& w) {
    InternalContextImpl ctx(*shared, r, w);
    ctx.Run();
  };
}

}  // namespace p2p::common::handler
