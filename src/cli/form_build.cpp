// The form commands: compile a form with its slots module, and update the managed blocks of a slots
// source.
#include "cli/form_build.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/compile_driver.h"
#include "forms/database_components.h"
#include "forms/form_resource.h"
#include "forms/slot_binding.h"
#include "runtime/owned_record.h"

namespace {

// Compiles a form together with its slots module, and brings the managed blocks of a slots source
// in step with a set of forms. Both commands hand one FormError record down their calls and print
// it at the form-layer call that fails. The compile command derives missing output paths from its
// inputs, binds the form and emits the module before it writes the resource. The update command
// loads all its forms first, then reads the source and replaces the file only if the text changed.
std::string with_extension(const std::string& input, const char* extension) {
  size_t slash = input.find_last_of('/');
  size_t dot = input.find_last_of('.');
  // After a slash, a dot counts only when it lies beyond the first character of the last path
  // part: "ui/main.form" becomes "ui/main.qres", while "ui.d/main" and "ui/.main" keep their whole
  // name and get the extension appended.
  bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has_extension ? input.substr(0, dot) : input) + extension;
}

// Prints a form-layer failure as "PATH: error CODE ...".
void print_form_error(const char* path, const YLFormError& error) {
  std::fprintf(stderr, "%s: ", path);
  yl_form_error_print(&error, stderr);
}

using FormError = qarvi::OwnedRecord<YLFormError, yl_form_error_init, yl_form_error_free>;

// Owns the loaded forms, so an early return of the update command frees those already gathered.
// Copying is deleted because two copies would free the same forms twice.
struct LoadedForms {
  LoadedForms() = default;
  LoadedForms(const LoadedForms&) = delete;
  LoadedForms& operator=(const LoadedForms&) = delete;
  ~LoadedForms() {
    for (YLForm* form : forms) yl_form_free(form);
  }
  std::vector<YLForm*> forms;
};

}  // namespace

extern "C" {

int yl_driver_compile_form(const char* form_path, const char* slots_path, const char* resource_output,
                           const char* module_output) {
  if (form_path == nullptr || slots_path == nullptr) return 1;
  std::string resource = resource_output != nullptr ? resource_output : with_extension(form_path, ".qres");
  std::string module = module_output != nullptr ? module_output : with_extension(slots_path, ".qbc");
  FormError error;
  YLForm* form = yl_form_load_file(form_path, nullptr, &error.record);
  if (form == nullptr) {
    print_form_error(form_path, error.record);
    return 1;
  }
  int status = 1;
  // The resource is written last, so a form that does not bind or a module that does not compile
  // leaves no new resource behind. When the folder check or the compilation fails, status stays 1
  // and nothing is printed here.
  if (!yl_form_bind_slots_file(form, slots_path, &error.record)) {
    print_form_error(form_path, error.record);
  } else if (yl_driver_require_output_folder(resource.c_str()) &&
             yl_driver_emit_bytecode(slots_path, module.c_str()) == 0) {
    if (yl_form_write_resource(form, resource.c_str(), &error.record)) {
      std::printf("Form resource written: %s (form %s, %zu controls, slots %s)\n", resource.c_str(),
                  yl_form_name(form), yl_form_control_count(form), yl_form_slots_module(form));
      status = 0;
    } else {
      print_form_error(resource.c_str(), error.record);
    }
  }
  yl_form_free(form);
  return status;
}

int yl_driver_update_form_variables(const char* slots_path, const char* const* form_paths,
                                    size_t form_count) {
  if (slots_path == nullptr || (form_paths == nullptr && form_count != 0)) return 1;
  LoadedForms loaded;
  FormError error;
  for (size_t i = 0; i < form_count; ++i) {
    YLForm* form = yl_form_load_file(form_paths[i], nullptr, &error.record);
    if (form == nullptr) {
      print_form_error(form_paths[i], error.record);
      return 1;
    }
    loaded.forms.push_back(form);
  }
  YLFormLimits limits;
  yl_form_limits_init(&limits);
  size_t size = 0;
  char* source = yl_form_read_file(slots_path, &size, &limits, &error.record);
  if (source == nullptr) {
    print_form_error(slots_path, error.record);
    return 1;
  }
  // Both this pointer and `message` start null because the frees at the end run on every outcome
  // from here on, and freeing null does nothing.
  char* text = nullptr;
  size_t length = 0;
  bool changed = false;
  char* message = nullptr;
  int status = 1;
  if (!qarvi_database_update_managed_source(loaded.forms.data(), loaded.forms.size(), source, size, &text,
                                            &length, &changed, &message)) {
    std::fprintf(stderr, "%s: error: %s\n", slots_path, message != nullptr ? message : "cannot update");
  } else if (!changed) {
    std::printf("Managed blocks up to date: %s\n", slots_path);
    status = 0;
  } else if (yl_form_replace_file(slots_path, text, length, &error.record)) {
    std::printf("Managed blocks updated: %s\n", slots_path);
    status = 0;
  } else {
    print_form_error(slots_path, error.record);
  }
  std::free(message);
  std::free(text);
  std::free(source);
  return status;
}

}  // extern "C"
