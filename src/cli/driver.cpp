// The bytecode-file driver: verification line, disassembly, sibling linking and execution limits.
#include "cli/driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "program/bytecode_disasm.h"
#include "program/bytecode_module.h"
#include "program/linker.h"
#include "runtime/diagnostics.h"
#include "runtime/owned_record.h"
#include "runtime/platform.h"
#include "runtime/value.h"
#include "vm/linked_run.h"
#include "vm/vm.h"

namespace {

// Loads bytecode files and prints a verification line or a disassembly, or runs them on a newly
// created VM. A module without imports runs directly; one with imports enters a linker first, its
// dependencies are loaded recursively from the main file's directory, and the linked set runs from
// the main module. Both paths configure the VM from the environment and end in finish_run, which
// turns the result into an exit status and destroys the VM. The limit and trace helpers also serve
// the direct engines, so the same settings govern those runs.
constexpr const char* kVersion = "1.1.0";
// The main module is in the linker before the search starts and counts too, which leaves room for
// 4095 siblings.
constexpr uint32_t kMaxSiblingModules = 4096;
// The main module's imports are handled at depth 0 and depth 256 is still accepted, so the search
// refuses at 257. This bounds the recursion on a long chain of imports.
constexpr uint32_t kMaxSiblingDepth = 256;

struct ModuleReference {
  // Holds the one reference that a load returns and gives it back at scope exit, on early error
  // returns as well. A failed load leaves NULL here, which callers test.
  YLBytecodeModule* module = nullptr;
  ~ModuleReference() { yl_bytecode_module_free(module); }
};

using LinkError = qarvi::OwnedRecord<YLVmLinkError, yl_vm_link_error_init, yl_vm_link_error_free>;

struct LinkerReference {
  YLVmLinker* linker = nullptr;
  ~LinkerReference() { yl_vm_linker_destroy(linker); }
};

const char* plural(uint64_t count, const char* suffix) {
  return count == 1 ? "" : suffix;
}

void print_verification_line(const char* path, const YLBytecodeModule* module) {
  // The full id takes 64 hexadecimal digits and a terminator; the line prints only the first 16.
  char id[65];
  yl_bytecode_module_id_hex(module, id);
  uint64_t functions = yl_bytecode_module_function_count(module);
  uint64_t classes = yl_bytecode_module_class_count(module);
  uint64_t imports = yl_bytecode_module_import_count(module);
  uint64_t exports = yl_bytecode_module_export_count(module);
  std::printf(
      "Bytecode verification OK: %s (module %s %s, id %.16s, format %u.%u, YVM ABI %u.%u, %zu bytes, CRC-32 "
      "%08x, "
      "%zu function%s, %zu class%s, %zu import%s, %zu export%s)\n",
      path, yl_bytecode_module_name(module), yl_bytecode_module_version(module), id,
      yl_bytecode_module_format_major(module), yl_bytecode_module_format_minor(module),
      yl_bytecode_module_vm_abi_major(module), yl_bytecode_module_vm_abi_minor(module),
      static_cast<size_t>(yl_bytecode_module_image_size(module)), yl_bytecode_module_checksum(module),
      static_cast<size_t>(functions), plural(functions, "s"), static_cast<size_t>(classes),
      plural(classes, "es"), static_cast<size_t>(imports), plural(imports, "s"), static_cast<size_t>(exports),
      plural(exports, "s"));
}

// Parses a limit: decimal digits only, no overflow. False for any other text.
bool parse_limit(const char* text, uint64_t* out) {
  // The first character must be a digit, which rules out an empty text, a sign and leading blanks.
  if (text[0] < '0' || text[0] > '9') return false;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Both steps can overflow. For 18446744073709551616 the multiplication still fits, giving
    // 18446744073709551610, and adding the last 6 passes the 64-bit maximum, so the text is
    // refused instead of wrapping to 0. The output is written only on success.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, uint64_t(*p - '0'), &value)) {
      return false;
    }
  }
  *out = value;
  return true;
}

// Keeps ASCII letters, digits and '-' and turns every other byte into '_', so "net.http" with
// ".qbc" gives "net_http.qbc". A slash or dot in a module name therefore cannot lead to another
// folder. The caller frees the result.
char* bytecode_module_filename(const char* module_name, const char* extension) {
  if (module_name == nullptr || module_name[0] == '\0') return nullptr;
  std::string name;
  for (const char* p = module_name; *p != '\0'; ++p) {
    bool keep = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-';
    name.push_back(keep ? *p : '_');
  }
  name += extension;
  return yl_xstrdup(name.c_str());
}

// The directory a main file's siblings live in: "." without a slash, "/" for a top-level file.
std::string sibling_directory(const char* path) {
  // For "lib/app.qbc" this gives "lib". The result is handed to the path join, so the root has to
  // stay "/" and not become empty.
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// Only these kinds need another module's code. Other imports are passed over by the sibling search
// and load no file.
bool is_linked_kind(uint32_t kind) {
  return kind == YL_MODULE_SYMBOL_FUNCTION || kind == YL_MODULE_SYMBOL_PROCEDURE ||
         kind == YL_MODULE_SYMBOL_CLASS || kind == YL_MODULE_SYMBOL_GLOBAL;
}

struct SiblingPaths {
  char* primary = nullptr;
  char* legacy = nullptr;
  ~SiblingPaths() {
    std::free(primary);
    std::free(legacy);
  }
};

bool sibling_paths(const std::string& directory, const char* module_name, SiblingPaths& paths) {
  // Fills the slots in turn. If the second one fails, the first already belongs to the struct,
  // whose destructor frees it, so returning false leaks nothing.
  for (auto [slot, extension] : {std::pair{&paths.primary, ".qbc"}, std::pair{&paths.legacy, ".ybc"}}) {
    char* file = bytecode_module_filename(module_name, extension);
    if (file == nullptr) return false;
    *slot = yl_platform_path_join(directory.c_str(), file);
    std::free(file);
    if (*slot == nullptr) return false;
  }
  return true;
}

void report_missing_sibling(const YLBytecodeImport& import, const YLBytecodeModule* importer,
                            const SiblingPaths& paths) {
  // An unnamed importer is shown as "<module>". Both paths must have been built, which the caller
  // ensures by returning earlier when sibling_paths fails.
  const char* importer_name = yl_bytecode_module_name(importer);
  std::fprintf(stderr, "ziruzed: error YLL6005: required module '%s' imported by '%s' was not found\n",
               import.module_name, importer_name[0] != '\0' ? importer_name : "<module>");
  std::fprintf(stderr, "ziruzed: expected sibling bytecode file: %s\n", paths.primary);
  std::fprintf(stderr, "ziruzed: legacy fallback also checked: %s\n", paths.legacy);
  std::fputs("ziruzed: build/restore the complete project, use 'ziruzed link', or execute a .qapp bundle\n",
             stderr);
}

// Walks one module's imports, loading and adding each missing dependency before descending into
// it. False ends the whole search, after a message from the level where it failed.
bool add_sibling_dependencies(YLVmLinker* linker, const YLBytecodeModule* module,
                              const std::string& directory, YLVmLinkError* error, uint32_t depth) {
  if (depth > kMaxSiblingDepth) {
    std::fprintf(stderr, "ziruzed: automatic sibling-module dependency depth exceeds %u\n", kMaxSiblingDepth);
    return false;
  }
  for (uint64_t i = 0; i < yl_bytecode_module_import_count(module); ++i) {
    YLBytecodeImport import;
    if (!yl_bytecode_module_import_at(module, i, &import)) {
      std::fputs("ziruzed: bytecode import table changed during automatic linking\n", stderr);
      return false;
    }
    // A module already in the linker is skipped, so a dependency shared by two importers is loaded
    // once.
    if (!is_linked_kind(import.kind) || yl_vm_linker_find_module(linker, import.module_name) != nullptr)
      continue;
    if (yl_vm_linker_module_count(linker) >= kMaxSiblingModules) {
      std::fprintf(stderr, "ziruzed: automatic sibling-module set exceeds %u modules\n", kMaxSiblingModules);
      return false;
    }
    // Declared inside the loop so that the strings of each import are freed on every way out of
    // the pass, the continue included.
    SiblingPaths paths;
    if (!sibling_paths(directory, import.module_name, paths)) {
      std::fprintf(stderr, "ziruzed: cannot construct the bytecode path for imported module '%s'\n",
                   import.module_name ? import.module_name : "");
      return false;
    }
    // The ".qbc" file wins when both exist; ".ybc" is only the fallback.
    const char* chosen = yl_platform_file_exists(paths.primary)  ? paths.primary
                         : yl_platform_file_exists(paths.legacy) ? paths.legacy
                                                                 : nullptr;
    if (chosen == nullptr) {
      // An absent optional module is passed over. One that exists but fails to load, or declares
      // another name, still ends the search.
      if (import.optional) continue;
      report_missing_sibling(import, module, paths);
      return false;
    }
    // This reference lasts to the end of the pass, so the module is still readable during the
    // recursion below.
    ModuleReference sibling{yl_driver_load_bytecode_file(chosen)};
    if (sibling.module == nullptr) return false;
    const char* declared = yl_bytecode_module_name(sibling.module);
    // The file name alone does not identify a module: "a.b" and "a_b" both lead to "a_b.qbc". The
    // declared name settles it, compared without regard to ASCII case.
    if (!yl_ascii_iequal(declared, import.module_name)) {
      std::fprintf(stderr, "ziruzed: sibling bytecode '%s' declares module '%s', but '%s' was expected\n",
                   chosen, declared, import.module_name);
      return false;
    }
    // Adding comes before the recursion, which is what ends import cycles: when A imports B and B
    // imports A, the lookup made for B's import already finds A.
    if (yl_vm_linker_add_module(linker, sibling.module, error) != YL_VM_LINK_OK) {
      yl_vm_link_error_print(error, stderr);
      return false;
    }
    if (!add_sibling_dependencies(linker, sibling.module, directory, error, depth + 1)) return false;
  }
  return true;
}

void print_vm_profile(const YLVm* vm) {
  YLVmProfile profile{};
  // The record states its own size before the call. If no snapshot can be taken, nothing is
  // printed and the run's status is unaffected.
  profile.words[YL_VM_PROFILE_SIZE_WORD] = YL_VM_PROFILE_SIZE;
  if (!yl_vm_profile_snapshot(vm, &profile)) return;
  const uint64_t* w = profile.words;
  std::fprintf(
      stderr,
      "YVM profile: engine=%s modules=%zu instructions=%zu calls=%zu returns=%zu max-depth=%zu errors=%zu "
      "elapsed-ns=%llu\n",
      yl_vm_engine_name(), static_cast<size_t>(w[YL_VM_PROFILE_MODULES]),
      static_cast<size_t>(w[YL_VM_PROFILE_INSTRUCTIONS]), static_cast<size_t>(w[YL_VM_PROFILE_CALLS]),
      static_cast<size_t>(w[YL_VM_PROFILE_RETURNS]), static_cast<size_t>(w[YL_VM_PROFILE_MAX_DEPTH]),
      static_cast<size_t>(w[YL_VM_PROFILE_FAILURES]),
      static_cast<unsigned long long>(w[YL_VM_PROFILE_ELAPSED_NS]));
  std::fputs("YVM opcode counts:", stderr);
  for (int opcode = 0; opcode < 64; ++opcode) {
    // Opcodes with a zero count are left out, so the list names only those that ran, as
    // "number=count" pairs.
    uint64_t count = w[YL_VM_PROFILE_OPCODE_BASE + opcode];
    if (count != 0) std::fprintf(stderr, " %d=%zu", opcode, static_cast<size_t>(count));
  }
  std::fputc('\n', stderr);
}

// A VM configured as every command-line run is: limits from the environment, the call-trace switch and
// the profiling flag. NULL with the status to return when a limit setting is refused or creation fails.
YLVm* create_vm(bool profile, int* status) {
  // The defaults must be set first, because the limit reader leaves the call depth untouched when
  // its variable is unset.
  YLVmConfig config;
  yl_vm_config_init(&config);
  if (!yl_application_execution_limits(&config.step_limit, &config.call_depth_limit, config.error_stream)) {
    *status = 2;
    return nullptr;
  }
  config.trace_calls = yl_driver_trace_calls_requested();
  config.profiling = profile;
  // The status output is written only on failure, so callers start it at 0 and read it when the VM
  // is NULL.
  YLRuntimeStatus create_status = YL_RUNTIME_OK;
  YLVm* vm = yl_vm_create(&config, &create_status);
  if (vm == nullptr) {
    std::fprintf(stderr, "error: cannot create YVM: %s\n", yl_runtime_status_name(create_status));
    *status = 1;
  }
  return vm;
}

// Turns a finished run into the exit status, printing its error; `what` names the run in the message for
// a failure without an ERROR value.
int finish_run(YLVm* vm, YLVmExecutionResult& result, const char* source_text, const char* what,
               bool profile) {
  // Takes over both the result and the VM, so the caller must not use either afterwards. The error
  // is read from the result and the profile from the VM, so both are printed before the releases,
  // and the result is freed while the VM that produced it still exists.
  int status = result.exit_code;
  if (!result.success) {
    const YLRuntimeError* error = yl_value_as_error(&result.value);
    if (error != nullptr) {
      yl_runtime_error_print(error, source_text, stderr);
    } else {
      std::fprintf(stderr, "runtime error: %s execution failed without an error object\n", what);
    }
    status = 1;
  }
  if (profile) print_vm_profile(vm);
  yl_vm_execution_result_free(&result);
  // A VM that cannot be destroyed cleanly turns even a successful run into status 1.
  YLRuntimeStatus destroyed = yl_vm_destroy(vm);
  if (destroyed != YL_RUNTIME_OK) {
    std::fprintf(stderr, "error: cannot destroy YVM cleanly: %s\n", yl_runtime_status_name(destroyed));
    status = 1;
  }
  return status;
}

}  // namespace

extern "C" int yl_driver_execute_bytecode_module(const YLBytecodeModule* module, const char* source_text,
                                                 bool profile) {
  int status = 0;
  // A NULL VM has already been reported, and its status tells a refused setting (2) from a failed
  // creation (1).
  YLVm* vm = create_vm(profile, &status);
  if (vm == nullptr) return status;
  YLVmExecutionResult result{};
  yl_vm_execute(&result, vm, module, "Main");
  return finish_run(vm, result, source_text, "YVM", profile);
}

extern "C" {

YLBytecodeModule* yl_driver_load_bytecode_file(const char* path) {
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  YLBytecodeModule* module = yl_bytecode_load_file(path, &options, &error);
  // The error has to be printed before the next line frees it. The free also runs after a
  // successful load, since the record was initialised either way.
  if (module == nullptr) yl_bytecode_error_print(&error, stderr);
  yl_bytecode_error_free(&error);
  return module;
}

void yl_driver_print_version(FILE* stream, const char* name) {
  std::fprintf(stream, "%s %s (%s %s, built with %s)\n", name != nullptr ? name : "Qarvi", kVersion,
               yl_platform_os_name(), yl_platform_arch_name(), yl_platform_compiler_name());
}

bool yl_driver_trace_calls_requested(void) {
  // Only "1", "true", "yes" and "on" switch tracing on, the words in any ASCII case. Unset, empty
  // and other texts such as "0" or "2" leave it off.
  const char* value = yl_platform_getenv_compat("QARVI_TRACE_CALLS", "YLANG_TRACE_CALLS");
  if (value == nullptr) return false;
  return std::strcmp(value, "1") == 0 || yl_ascii_iequal(value, "true") || yl_ascii_iequal(value, "yes") ||
         yl_ascii_iequal(value, "on");
}

// The two settings treat absence differently: unset steps are written as unlimited, while an unset
// depth keeps the value the caller put there. Callers must therefore initialise the depth. Nothing
// may be run after false, as the steps may already have been written by then.
bool yl_application_execution_limits(uint64_t* steps, uint64_t* depth, FILE* stream) {
  FILE* out = stream != nullptr ? stream : stderr;
  const char* step_text = yl_platform_getenv_compat("QARVI_MAX_STEPS", "YLANG_MAX_STEPS");
  uint64_t value = 0;
  // Unset, empty and 0 all become UINT64_MAX, the value used for no limit, so "0" does not mean
  // zero steps.
  if (step_text == nullptr || step_text[0] == '\0') {
    *steps = UINT64_MAX;
  } else if (parse_limit(step_text, &value)) {
    *steps = value == 0 ? UINT64_MAX : value;
  } else {
    std::fprintf(out, "error: %s must be %s\n", "QARVI_MAX_STEPS", "0 (unlimited) or a positive integer");
    return false;
  }
  const char* depth_text = yl_platform_getenv_compat("QARVI_MAX_CALL_DEPTH", "YLANG_MAX_CALL_DEPTH");
  if (depth_text == nullptr || depth_text[0] == '\0') return true;
  // Zero is refused here, unlike for the steps: call depth has no unlimited setting.
  if (!parse_limit(depth_text, &value) || value == 0) {
    std::fprintf(out, "error: %s must be %s\n", "QARVI_MAX_CALL_DEPTH", "a positive integer");
    return false;
  }
  *depth = value;
  return true;
}

int yl_driver_process_bytecode_file(int mode, const char* path) {
  // Execution is dispatched before the load below because it loads the file itself, with its
  // siblings when there are imports.
  if (mode == YL_DRIVER_MODE_EXECUTE) return yl_driver_execute_bytecode_file(path, false);
  ModuleReference loaded{yl_driver_load_bytecode_file(path)};
  if (loaded.module == nullptr) return 1;
  switch (mode) {
    case YL_DRIVER_MODE_VERIFY:
      print_verification_line(path, loaded.module);
      return 0;
    case YL_DRIVER_MODE_DISASSEMBLE:
      yl_bytecode_disassemble(loaded.module, stdout);
      return 0;
    default:
      std::fputs("ziruzed: unsupported bytecode processing mode\n", stderr);
      return 2;
  }
}

int yl_driver_execute_bytecode_file(const char* path, bool profile) {
  if (path == nullptr || path[0] == '\0') {
    std::fputs("ziruzed: bytecode path is required\n", stderr);
    return 2;
  }
  ModuleReference main_module{yl_driver_load_bytecode_file(path)};
  if (main_module.module == nullptr) return 1;
  // Without imports there is nothing to link, so the linker and the directory search are skipped.
  // No source text exists for a bytecode file, hence the NULL.
  if (yl_bytecode_module_import_count(main_module.module) == 0) {
    return yl_driver_execute_bytecode_module(main_module.module, nullptr, profile);
  }

  std::string directory = sibling_directory(path);
  LinkError link_error;
  YLVmLinkerConfig config;
  yl_vm_linker_config_init(&config);
  // The main module is added before the search, so a sibling that imports it back finds it there.
  // Being declared after the main module's holder, the linker is destroyed before that reference
  // is released.
  LinkerReference linker{yl_vm_linker_create(&config, &link_error.record)};
  if (linker.linker == nullptr ||
      yl_vm_linker_add_module(linker.linker, main_module.module, &link_error.record) != YL_VM_LINK_OK) {
    yl_vm_link_error_print(&link_error.record, stderr);
    return 1;
  }
  if (!add_sibling_dependencies(linker.linker, main_module.module, directory, &link_error.record, 0))
    return 1;
  // Linking waits until the search has added every module it could find, because the imports are
  // resolved against the complete set.
  if (yl_vm_linker_link(linker.linker, &link_error.record) != YL_VM_LINK_OK) {
    yl_vm_link_error_print(&link_error.record, stderr);
    return 1;
  }
  int status = 0;
  YLVm* vm = create_vm(profile, &status);
  if (vm == nullptr) return status;
  YLVmExecutionResult result{};
  // The set holds several modules, so the entry point is given as the main module's name together
  // with "Main". finish_run destroys the VM before the linker goes out of scope.
  yl_vm_execute_linked(&result, vm, linker.linker, yl_bytecode_module_name(main_module.module), "Main");
  return finish_run(vm, result, nullptr, "linked YVM", profile);
}

}  // extern "C"
