/* The linked run: image building and the run of its renamed entry routine. */
#include "vm/linked_run.h"

#include <cstdlib>

#include "program/bytecode_module.h"
#include "program/link_image.h"

namespace {

YLVmExecutionResult* link_failure(YLVmExecutionResult* result, const char* entry_module_name,
                                  const char* message) {
  const char* path = entry_module_name != nullptr ? entry_module_name : "<module>";
  result->success = false;
  result->value = yl_value_error("YLR3023", message, YLSourceLocation{path, 0, 1, 1});
  result->steps = 0;
  result->exit_code = 1;
  return result;
}

}  // namespace

extern "C" {

YLVmExecutionResult* yl_vm_execute_linked(YLVmExecutionResult* result, YLVm* vm, const YLVmLinker* linker,
                                          const char* entry_module_name, const char* entry_routine) {
  if (result == nullptr) return nullptr;
  if (linker == nullptr || !yl_vm_linker_is_linked(linker))
    return link_failure(result, entry_module_name, "module linker has not completed successfully");
  const YLBytecodeModule* entry_module = yl_vm_linker_find_module(linker, entry_module_name);
  if (entry_module == nullptr)
    return link_failure(result, entry_module_name, "linked entry module was not found");
  // NULL and "" both select "Main"; the name is needed before the build, which is given the
  // routine to start from.
  const char* routine = entry_routine != nullptr && entry_routine[0] != '\0' ? entry_routine : "Main";
  char* entry_name = nullptr;
  char* build_error = nullptr;
  YLBytecodeModule* image = yl_link_image_build(linker, entry_module, routine, &entry_name, &build_error);
  if (image == nullptr) {
    link_failure(result, entry_module_name,
                 build_error != nullptr ? build_error : "cannot build linked executable image");
  } else {
    // The routine runs under the name the build reported, or YL_LINKED_ENTRY_NAME when it reported
    // none. The image is freed only after the run has returned.
    yl_vm_execute(result, vm, image, entry_name != nullptr ? entry_name : YL_LINKED_ENTRY_NAME);
    yl_bytecode_module_free(image);
  }
  // Both texts are released on the success and the failure path alike, after link_failure has used
  // build_error; free accepts NULL.
  std::free(entry_name);
  std::free(build_error);
  return result;
}

}  // extern "C"
