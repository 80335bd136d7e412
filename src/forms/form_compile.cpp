/* Form compilation: load, bind, encode, then write or open. */
#include "forms/form_compile.h"

#include <cstdint>
#include <vector>

#include "forms/form_internal.h"
#include "forms/slot_binding.h"

extern "C" {

bool yl_form_compile_files(const char* form_path, const char* slots_path, const char* output_path,
                           const YLFormLimits* limits, YLFormError* error) {
  // The record is released before anything is written to it, so a caller that passes one must have
  // initialised it first.
  if (error != nullptr) yl_form_error_free(error);
  YLForm* form = yl_form_load_file(form_path, limits, error);
  if (form == nullptr) return false;
  // Binding comes first because encode_resource refuses a form whose slots_bound is false. When
  // binding fails, && skips the write, so the binder's error stays in the record and no output is
  // touched.
  bool ok =
      yl_form_bind_slots_file(form, slots_path, error) && yl_form_write_resource(form, output_path, error);
  yl_form_free(form);
  return ok;
}

YLFormResource* yl_form_compile_memory(const char* origin, const char* form_text, size_t form_length,
                                       const char* slots_origin, const char* slots_text, size_t slots_length,
                                       const YLFormLimits* limits, YLFormError* error) {
  if (error != nullptr) yl_form_error_free(error);
  // slots_length is not tested: an empty slots text gets past this check and the binder decides on
  // it, while an empty form text is refused here.
  if (origin == nullptr || origin[0] == '\0' || form_text == nullptr || form_length == 0 ||
      slots_origin == nullptr || slots_origin[0] == '\0' || slots_text == nullptr) {
    yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0,
                      "invalid in-memory form compilation argument");
    return nullptr;
  }
  YLForm* form = yl_form_load_memory(origin, form_text, form_length, limits, error);
  if (form == nullptr) return nullptr;
  std::vector<uint8_t> image;
  bool encoded = yl_form_bind_slots_memory(form, slots_origin, slots_text, slots_length, error) &&
                 qarvi::forms::encode_resource(form, &image, error);
  // The image holds its own bytes, so the form can go before the result of encoding is looked at.
  yl_form_free(form);
  if (!encoded) return nullptr;
  // The local image dies with this call; decode_resource keeps a copy inside the resource it
  // returns.
  return yl_form_resource_open_memory(origin, image.data(), image.size(), limits, error);
}

}  // extern "C"
