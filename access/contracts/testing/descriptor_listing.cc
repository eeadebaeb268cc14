#include "access/contracts/testing/descriptor_listing.h"

#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace access_contracts {
namespace {

namespace pb = google::protobuf;

std::string TypeName(const std::string& full_name, const std::string& package) {
  if (full_name.rfind(package + ".", 0) == 0) return full_name.substr(package.size() + 1);
  return full_name;
}

std::string IndexPath(const pb::Descriptor* message) {
  std::vector<int> path;
  for (; message != nullptr; message = message->containing_type()) {
    path.insert(path.begin(), message->index());
  }
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) out += (i ? "," : "") + std::to_string(path[i]);
  return out + "]";
}

std::string EnumPath(const pb::EnumDescriptor* e) {
  std::string parent = e->containing_type() ? IndexPath(e->containing_type()) : "[]";
  parent.pop_back();
  return parent + (parent.size() > 1 ? "," : "") + std::to_string(e->index()) + "]";
}

void RenderEnum(const pb::EnumDescriptor* e, const std::string& package, std::string& out) {
  out += "enum " + EnumPath(e) + " " + TypeName(e->full_name(), package) + "\n";
  for (int i = 0; i < e->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = e->value(i);
    out += "  " + v->name() + " = " + std::to_string(v->number());
    if (v->options().deprecated()) out += " deprecated";
    out += "\n";
  }
}

void RenderMessage(const pb::Descriptor* m, const std::string& package, std::string& out) {
  out += "message " + IndexPath(m) + " " + TypeName(m->full_name(), package);
  if (m->options().deprecated()) out += " deprecated";
  if (m->options().map_entry()) out += " map_entry";
  out += "\n";
  for (int i = 0; i < m->field_count(); ++i) {
    const pb::FieldDescriptor* f = m->field(i);
    out += "  " + std::to_string(f->number()) + " " + f->name() + " ";
    if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      out += "msg:" + TypeName(f->message_type()->full_name(), package);
    } else if (f->type() == pb::FieldDescriptor::TYPE_ENUM) {
      out += "enum:" + TypeName(f->enum_type()->full_name(), package);
    } else {
      out += f->type_name();
    }
    if (f->is_repeated()) out += " repeated";
    if (f->is_packed()) out += " packed";
    if (f->containing_oneof() != nullptr) out += " oneof=" + f->containing_oneof()->name();
    if (f->json_name() != f->name()) out += " json=" + f->json_name();
    if (f->options().deprecated()) out += " deprecated";
    out += "\n";
  }
}

}  // namespace

std::string DescriptorListing(const pb::FileDescriptor& file) {
  const std::string& package = file.package();
  std::string out = "file " + file.name() + "\npackage " + package + "\nsyntax " +
                    (file.syntax() == pb::FileDescriptor::SYNTAX_PROTO3 ? "proto3" : "other") +
                    "\n";
  for (int i = 0; i < file.dependency_count(); ++i) {
    out += "import " + file.dependency(i)->name() + "\n";
  }
  std::vector<const pb::Descriptor*> messages;
  for (int i = 0; i < file.message_type_count(); ++i) messages.push_back(file.message_type(i));
  for (size_t i = 0; i < messages.size(); ++i) {
    for (int j = 0; j < messages[i]->nested_type_count(); ++j) {
      messages.push_back(messages[i]->nested_type(j));
    }
  }
  for (int i = 0; i < file.enum_type_count(); ++i) RenderEnum(file.enum_type(i), package, out);
  for (const pb::Descriptor* m : messages) {
    for (int j = 0; j < m->enum_type_count(); ++j) RenderEnum(m->enum_type(j), package, out);
  }
  for (const pb::Descriptor* m : messages) RenderMessage(m, package, out);
  for (int i = 0; i < file.service_count(); ++i) {
    const pb::ServiceDescriptor* s = file.service(i);
    out += "service " + s->full_name() + "\n";
    for (int j = 0; j < s->method_count(); ++j) {
      const pb::MethodDescriptor* m = s->method(j);
      out += "  rpc " + m->name() + " (" + (m->client_streaming() ? "stream " : "") +
             TypeName(m->input_type()->full_name(), package) + ") -> (" +
             (m->server_streaming() ? "stream " : "") +
             TypeName(m->output_type()->full_name(), package) + ")";
      if (m->options().deprecated()) out += " deprecated";
      out += " /" + package + "." + s->name() + "/" + m->name() + "\n";
    }
  }
  return out;
}

}  // namespace access_contracts
