#include "commons/http/url/user_info.h"

namespace commons::http::url {

std::string MaskUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  std::string masked = colon == std::string_view::npos
                           ? std::string("***")
                           : std::string(userinfo.substr(0, colon)) + ":***";
  return std::string(url.substr(0, start)) + masked + std::string(url.substr(start + at));
}

}  // namespace commons::http::url
