// Fuzzes the strict JSON reader of form sources and the form loader over it: any bytes must parse or be
// refused with a status, a code and a message. A parsed tree keeps every position inside the input, and
// a loaded form is a tree: the root first, every parent before its children, the child counts right.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "forms/form_json.h"
#include "forms/form_source.h"

namespace {

void check_refusal(const YLFormError& error) {
  if (error.status == YL_FORM_OK || error.message == nullptr || error.code[0] == '\0') std::abort();
}

void check_positions(const YLFJsonValue& node, size_t size) {
  if (node.offset > size || node.line == 0 || node.column == 0) std::abort();
  for (const auto& element : node.elements) check_positions(*element, size);
  for (const YLFJsonMember& member : node.members) {
    if (member.offset >= size) std::abort();
    // Keys are unique, so a lookup by a key finds its own member; a key holding U+0000 cannot be named
    // by a NUL-terminated text at all.
    if (member.key.find('\0') == std::string::npos &&
        ylf_json_object_member(&node, member.key.c_str()) != &member)
      std::abort();
    check_positions(*member.value, size);
  }
}

void check_form(const YLForm* form) {
  size_t count = yl_form_control_count(form);
  if (count == 0 || !yl_form_identifier_valid(yl_form_name(form))) std::abort();
  std::vector<uint32_t> children(count, 0);
  for (size_t i = 0; i < count; ++i) {
    YLFormControlInfo info;
    if (!yl_form_control_at(form, i, &info) || info.index != i) std::abort();
    if (i == 0 ? info.parent_index != YL_FORM_NO_PARENT : info.parent_index >= i) std::abort();
    if (i > 0) ++children[info.parent_index];
  }
  for (size_t i = 0; i < count; ++i) {
    YLFormControlInfo info;
    yl_form_control_at(form, i, &info);
    if (info.child_count != children[i]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  YLFormLimits limits;
  yl_form_limits_init(&limits);
  YLFormError error;
  yl_form_error_init(&error);
  YLFJsonValue* root = ylf_json_parse("fuzz.qform", text, size, &limits, &error);
  if (root == nullptr) {
    check_refusal(error);
  } else {
    if (error.status != YL_FORM_OK) std::abort();
    check_positions(*root, size);
  }
  ylf_json_free(root);
  YLForm* form = yl_form_load_memory("fuzz.qform", text, size, nullptr, &error);
  if (form == nullptr) {
    check_refusal(error);
  } else {
    check_form(form);
  }
  yl_form_free(form);
  yl_form_error_free(&error);
  return 0;
}
