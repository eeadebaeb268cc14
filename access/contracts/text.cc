#include "access/contracts/text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace access_contracts {

std::string MessageText::ToString() const {
  if (message_ == nullptr) return "<nil>";
  return message_->ShortDebugString();
}

std::string EnumName(const google::protobuf::EnumDescriptor& descriptor, int number) {
  const google::protobuf::EnumValueDescriptor* value = descriptor.FindValueByNumber(number);
  return value != nullptr ? value->name() : std::to_string(number);
}

}  // namespace access_contracts
