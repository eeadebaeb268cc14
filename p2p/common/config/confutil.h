// YAML configurations and records declared by a sysconfig Binding, read and written through the
// one table:
// - strict reading: a key the record does not declare, a key given twice in one mapping and a
//   value of the wrong kind are errors that name the key;
// - plain reading: keys the record does not declare are ignored, values convert as
//   Holder::Unmarshal converts them, and lists of records are filled too;
// - writing: every field, in the table's order (map entries sorted by key), which either
//   reading gives back as an equal record.
// Safe from any thread; the record belongs to the caller.
#pragma once

#include <filesystem>
#include <string_view>

#include "commons/base/error.h"
#include "commons/sysenv/sysconfig/unmarshal.h"

namespace p2p::common::config {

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

// The YAML text as the nested map a binding decodes, without a check against the record.
commons::Result<commons::sysconfig::ConfigMap> PlainYamlMap(std::string_view text);

// The plain reading of the text into the record; the decoder's errors are returned.
template <class T>
commons::Status ReadYamlText(std::string_view text, T* target,
                             const commons::sysconfig::Binding<T>& binding) {
  auto map = PlainYamlMap(text);
  if (!map) return commons::Unexpected(std::move(map).error());
  return binding.Decode(*map, target);
}

// The nested map of an encoded record as YAML text, laid out by the record's binding.
commons::Result<std::string> EncodeYaml(const commons::sysconfig::ConfigMap& map,
                                        const commons::sysconfig::BindingInfo& binding);

template <class T>
commons::Result<std::string> WriteYamlText(const T& record,
                                           const commons::sysconfig::Binding<T>& binding) {
  return EncodeYaml(binding.Encode(record), binding);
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

}  // namespace p2p::common::config
