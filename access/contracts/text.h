// Text forms of contract records and enum values, for log lines and error texts.
//
//   LOG: Sprintf("service info: %+v", MessageText(request))  ->  service_id: "tvmove@a" ...
//   EnumName(ServiceState(9))                                ->  "9"
//
// The message text is the protobuf text format on one line, unknown fields included; its spacing
// is for people and may change between protobuf releases, so nothing may parse it. Both are safe
// to call from any thread on a message that no thread is changing.
#pragma once

#include <string>
#include <type_traits>

#include <google/protobuf/generated_enum_reflection.h>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace access_contracts {

// A message as "%v" and "%+v" print it through commons::Sprintf; a null message prints "<nil>".
// Holds the pointer only: keep the message alive while the text is made.
class MessageText {
 public:
  explicit MessageText(const google::protobuf::Message* message) : message_(message) {}
  explicit MessageText(const google::protobuf::Message& message) : message_(&message) {}

  std::string ToString() const;

 private:
  const google::protobuf::Message* message_;
};

// The value's name from the schema, or its decimal digits when the enum names no such number
// (enum fields keep numbers that a newer peer sent).
std::string EnumName(const google::protobuf::EnumDescriptor& descriptor, int number);

template <class E>
requires std::is_enum_v<E> std::string EnumName(E value) {
  return EnumName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace access_contracts
