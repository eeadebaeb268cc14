// Strict reading of a YAML configuration into a record declared by a sysconfig Binding: a key the
// record does not declare, a key given twice in one mapping and a value of the wrong kind are
// errors that name the key. Safe from any thread; the record belongs to the caller.
#pragma once

#include <filesystem>
#include <string_view>

#include "commons/base/error.h"
#include "commons/sysenv/sysconfig/unmarshal.h"

namespace p2p::common::confutil {

// The YAML text checked against the record's fields and converted into the nested map its
// binding decodes.
commons::Result<commons::sysconfig::ConfigMap> StrictYamlMap(
    std::string_view text, const commons::sysconfig::BindingInfo& binding);

// As ValidateYaml, for text already read.
template <class T>
commons::Status ValidateYamlText(std::string_view text, T* target,
                                 const commons::sysconfig::Binding<T>& binding) {
  auto map = StrictYamlMap(text, binding);
  if (!map) return commons::Unexpected(std::move(map).error());
  return binding.Decode(*map, target);
}

// Reads the file into the record strictly. A missing file is no error and leaves the record
// unchanged; any other read error is returned.
commons::Result<std::string> ReadConfigFile(const std::filesystem::path& file, bool& missing);

template <class T>
commons::Status ValidateYaml(const std::filesystem::path& file, T* target,
                             const commons::sysconfig::Binding<T>& binding) {
  bool missing = false;
  auto text = ReadConfigFile(file, missing);
  if (!text) return commons::Unexpected(std::move(text).error());
  if (missing) return {};
  return ValidateYamlText(*text, target, binding);
}

}  // namespace p2p::common::confutil
