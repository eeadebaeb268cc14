// Encrypting the plain secrets of the configuration in place. Only result texts and paths are
// reported; no value, plain or encrypted, is logged or put into an error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/sysenv/sysconfig/holder_impl.h"
#include "commons/utils/osutil/fd.h"
#include "commons/utils/osutil/osutil.h"
#include "commons/utils/stringutil/stringutil.h"

namespace commons::sysconfig {
namespace {

using osutil::SysError;
using stringutil::ToLowerAscii;
using stringutil::TrimSpace;

bool stringsEqualIgnoreCase(std::string_view a, std::string_view b) {
  return stringutil::EqualFoldAscii(a, b);
}

// "...File" keys name a file that holds the secret of the key without the suffix.
std::pair<std::string, bool> keyFromFileKey(const std::string& key) {
  if (ToLowerAscii(key).ends_with("file")) return {key.substr(0, key.size() - 4), true};
  return {key, false};
}

struct valueAccess {
  std::function<Result<std::string>()> get;
  std::function<Status(const std::string&)> set;
  // A secret file usually ends in a line break, which the readers trim before decrypting.
  bool trimmed_probe = false;
};

std::string encryptValueIfNeeded(const valueAccess& access, const crypto::SecretKey& master,
                                 const crypto::EncryptFunc& encrypt) {
  auto value = access.get();
  if (!value) return value.error().message();
  std::string probe = access.trimmed_probe ? std::string(TrimSpace(*value)) : *value;
  if (auto plain = crypto::Decrypt(probe, master); plain && *plain != probe) {
    return "already encrypted";
  }
  auto encrypted = encrypt(*value);
  if (!encrypted) return "content could not be encrypted. Error: " + encrypted.error().message();
  if (auto s = access.set(*encrypted); !s) {
    return "could not update value. Error: " + s.error().message();
  }
  return "encrypted successfully";
}

// Replaces the secret file atomically: a crash while writing must not cost the secret. The file
// keeps its mode and owner; a file this process may not write is refused, as an in-place write
// would be.
Status writeSecretFile(const std::string& path, const std::string& content,
                       const log::LoggerPtr& logger) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Unexpected(Errorf("could not read file info. Cause: %v", SysError("stat", path, errno)));
  }
  if (!osutil::UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC))) {
    return Unexpected(
        Errorf("could not open file for write. Cause: %v", SysError("open", path, errno)));
  }
  auto written = osutil::AtomicWriteFileHelper(logger).WriteFile(Context::Background(), path,
                                                                 content, st.st_mode & 0777);
  if (!written) return Unexpected(Errorf("could not update file. Cause: %v", written.error()));
  return {};
}

}  // namespace

std::string EncryptReport::String() const {
  std::string out;
  for (const auto& [key, result] : keys_result) {
    if (!out.empty()) out.push_back('\n');
    out += Sprintf("%s: %s", key, result);
  }
  return out;
}

Result<EncryptReport> configHolder::Encrypt() const {
  auto master = GetMasterKey();
  if (!master) return Unexpected(master.error());
  auto encrypt = crypto::EncryptFuncBySecretKey(*master);
  if (!encrypt) return Unexpected(encrypt.error());

  EncryptReport report;
  const FileHandlerPtr handler = FileHandler();
  for (const std::string& key : allKeys()) {
    const auto [base_key, is_file_key] = keyFromFileKey(key);
    if (stringsEqualIgnoreCase(base_key, kMasterKeyKey) || !isSecretKey(base_key)) continue;

    if (!is_file_key) {  // encryptKeyValueIfNeeded
      valueAccess access;
      access.get = [&handler, &key]() -> Result<std::string> {
        ConfigValue cv = handler->GetValue(key);
        if (cv.source == ConfigSource::kNone) {
          return Unexpected(Error(kinds::kNotFound, "does not exist in the config file"));
        }
        const std::string* text = cv.value.AsString();
        if (text == nullptr) {
          return Unexpected(Error(kinds::kInvalidArgument, "ignored, not a string value"));
        }
        return *text;
      };
      access.set = [&handler, &key](const std::string& encrypted) {
        return handler->SetValue(key, encrypted);
      };
      report.keys_result[key] = encryptValueIfNeeded(access, **master, *encrypt);
      continue;
    }

    // encryptKeyFileIfNeeded
    auto raw = GetRawString(key);
    if (!raw) {
      report.keys_result[key] = raw.error().message();
      continue;
    }
    auto path = resolveFilePath(*raw);
    if (!path) {
      report.keys_result[key] = path.error().message();
      continue;
    }
    valueAccess access;
    access.get = [&path] { return io::ReadFile(*path); };
    access.set = [this, &path](const std::string& encrypted) {
      return writeSecretFile(*path, encrypted, logger);
    };
    access.trimmed_probe = true;
    report.keys_result[key] =
        "file '" + *path + "' - " + encryptValueIfNeeded(access, **master, *encrypt);
  }
  return report;
}

Result<EncryptReport> Encrypt(Holder& holder) {
  auto* impl = dynamic_cast<configHolder*>(&holder);
  if (impl == nullptr) {
    return Unexpected(Error(kinds::kUnimplemented, "encryption needs a holder made by Load"));
  }
  return impl->Encrypt();
}

}  // namespace commons::sysconfig
