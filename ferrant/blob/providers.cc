// The one start-up call that fills the provider registry. It lives apart from the registry so
// that the registry itself does not depend on the archive walkers.
#include <mutex>

#include "ferrant/blob/provider.h"
#include "ferrant/blob/tar/tar_parts_provider.h"
#include "ferrant/blob/zip/zip_parts_provider.h"

namespace ferrant::blob {

void RegisterBlobPartProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    zip::RegisterZipPartsProvider();
    tar::RegisterTarPartsProvider();
  });
}

}  // namespace ferrant::blob
