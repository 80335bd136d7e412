// The module linker: policy checks on add, builtin and native bindings, import resolution and the dump.
#include "program/linker.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "program/bytecode_module.h"
#include "program/semver.h"
#include "runtime/builtin_catalog.h"
#include "runtime/native_module.h"
#include "runtime/platform.h"

namespace {

// Collects bytecode modules and bindings to built-in and native routines, then works out what each
// module import refers to. Adding a module runs the name, capability and signature checks; linking
// then walks the imports in module order and records one table entry for each. Built-in and native
// imports are looked up in the binding index, other kinds in the exports of the named module. The
// linked flag ties these steps together: a successful link sets it, a later module or binding
// clears it, and stored resolutions can be read only while it is set. Failures go through one
// helper that fills the caller's error record and returns the status.
constexpr const char* kCoreModule = "qarvi.core";
constexpr const char* kLegacyCoreModule = "ylang.core";

// The first two names are what an import asks for; the runtime pair is what it is bound to. They
// may differ, as when an import of the legacy core name is bound to the current core module.
struct Binding {
  uint32_t kind;
  std::string module_name;
  std::string symbol;
  std::string runtime_module;
  std::string runtime_symbol;
};

// Both module pointers, the importing one here and the one inside resolved, are borrowed: the
// linker's own references keep them alive. After a successful link, is_resolved is false only for
// optional imports that found no target.
struct LinkEntry {
  const YLBytecodeModule* importing_module;
  uint64_t import_index;
  YLVmResolvedImport resolved;
  bool is_resolved;
};

bool is_empty(const char* text) {
  return text == nullptr || text[0] == '\0';
}

// Formats into the stack buffer first and measures the text on the way. A length of 511 still fits
// beside the terminating NUL; 512 takes the second path, which formats again into a string of 513
// characters and then trims the NUL.
std::string format_message(const char* format, va_list args) {
  char buffer[512];
  va_list copy;
  // The first vsnprintf consumes the list it is given, so it gets a copy and args stays usable for
  // the second pass.
  va_copy(copy, args);
  int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (length < 0) return "link error";
  if (static_cast<size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length) + 1, '\0');
  if (std::vsnprintf(text.data(), text.size(), format, args) < 0) return "link error";
  text.resize(static_cast<size_t>(length));
  return text;
}

// Fills the error record and hands the status back, so callers can return the result directly.
// With no error record the status is all the caller gets. The code text is cut to fit its array
// and stays NUL-terminated, because the array is zeroed and its last byte is never written.
__attribute__((format(printf, 4, 5))) uint32_t fail(YLVmLinkError* error, uint32_t status, const char* code,
                                                    const char* format, ...) {
  if (error == nullptr) return status;
  // The old message is freed only when struct_size shows an initialised record; otherwise the
  // pointer may be garbage and is overwritten unread. This lets one record be reused across
  // several failing calls.
  if (error->struct_size == YL_VM_LINK_ERROR_STRUCT_SIZE) std::free(error->message);
  error->message = nullptr;
  error->struct_size = YL_VM_LINK_ERROR_STRUCT_SIZE;
  error->status = status;
  std::memset(error->code, 0, sizeof error->code);
  std::strncpy(error->code, code, sizeof error->code - 1);
  va_list args;
  va_start(args, format);
  std::string message = format_message(format, args);
  va_end(args);
  error->message = yl_xstrdup(message.c_str());
  return status;
}

// Bindings are unique by kind, module name and symbol ignoring ASCII case; this is their index key.
std::string binding_key(uint32_t kind, const char* module_name, const char* symbol) {
  std::string key(1, static_cast<char>('0' + kind));
  for (const char* p : {module_name, symbol}) {
    // The NUL cannot occur inside a C string, so it keeps the parts apart: "ab" with "c" and "a"
    // with "bc" give different keys. Lookups must build their key with this same function.
    key.push_back('\0');
    for (; *p != '\0'; ++p) key.push_back(*p >= 'a' && *p <= 'z' ? static_cast<char>(*p - 'a' + 'A') : *p);
  }
  return key;
}

// Takes exactly eight bytes, most significant first: six zero bytes followed by 01 02 give 0x0102,
// which is 258.
uint64_t read_big_endian(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

struct YLVmLinker {
  // All bits set means no capability is denied when no configuration is given.
  uint64_t allowed_capabilities = ~0ull;
  bool require_signature = false;
  bool check_unqualified_export_conflicts = false;
  bool require_signature_verification = false;
  // When null, a signature can only be required to be present; its content is not checked.
  YLVmSignatureVerifier signature_verifier = nullptr;
  void* user_data = nullptr;

  std::vector<YLBytecodeModule*> modules;
  std::deque<Binding> bindings;  // a deque, so resolutions handed out keep pointing at live texts
  // Maps a binding key to a position in bindings. Positions stay valid because bindings are only
  // ever appended.
  std::unordered_map<std::string, size_t> binding_index;
  std::vector<LinkEntry> table;     // one entry per import, in module order and import order
  std::vector<size_t> table_start;  // per module: where its imports begin in the table
  // Guards table and table_start: when it is false they may be empty, partial or out of date.
  bool linked = false;
  // Set for the duration of a link, during which adding a module or starting another link is
  // refused.
  bool busy = false;
};

namespace {

// Registers one binding and marks the linker as unlinked. The runtime module may be null, which is
// stored as an empty string; the other names must have text. The strings are copied, so the
// caller's buffers need not outlive the call.
uint32_t add_binding(YLVmLinker* linker, uint32_t kind, const char* module_name, const char* symbol,
                     const char* runtime_module, const char* runtime_symbol, YLVmLinkError* error) {
  if (is_empty(module_name) || is_empty(symbol) || is_empty(runtime_symbol)) {
    return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001", "binding names must be nonempty");
  }
  // The size before the append is the position the new binding will take, so index and deque must
  // grow together. A duplicate leaves the existing entry untouched and returns before anything is
  // appended.
  if (!linker->binding_index.emplace(binding_key(kind, module_name, symbol), linker->bindings.size())
           .second) {
    return fail(error, YL_VM_LINK_DUPLICATE_SYMBOL, "YLL6004", "binding '%s::%s' is already registered",
                module_name, symbol);
  }
  linker->bindings.push_back(
      Binding{kind, module_name, symbol, runtime_module ? runtime_module : "", runtime_symbol});
  linker->linked = false;
  return YL_VM_LINK_OK;
}

// Presence is tested before the verifier, so an unsigned module reports a missing signature even
// when no verifier is set. A signature that is present goes to a configured verifier even if the
// settings do not demand verification; an unsigned module passes when neither setting requires
// one.
uint32_t check_signature(const YLVmLinker* linker, YLBytecodeModule* module, YLVmLinkError* error) {
  const char* name = yl_bytecode_module_name(module);
  uint64_t signature_length = 0;
  const uint8_t* signature = yl_bytecode_module_signature(module, &signature_length);
  bool has_signature = signature != nullptr && signature_length > 0;
  if ((linker->require_signature || linker->require_signature_verification) && !has_signature) {
    return fail(error, YL_VM_LINK_SIGNATURE_REQUIRED, "YLL6008",
                "module '%s' has no package signature metadata", name);
  }
  if (linker->require_signature_verification && linker->signature_verifier == nullptr) {
    return fail(error, YL_VM_LINK_SIGNATURE_INVALID, "YLL6009",
                "module '%s' requires cryptographic verification, but no signature verifier is configured",
                name);
  }
  if (!has_signature || linker->signature_verifier == nullptr) return YL_VM_LINK_OK;
  char reason[YL_VM_LINKER_SIGNATURE_MESSAGE_SIZE] = {0};
  if (linker->signature_verifier(module, yl_bytecode_module_id(module),
                                 yl_bytecode_module_signature_algorithm(module),
                                 yl_bytecode_module_signer_name(module), signature, signature_length,
                                 linker->user_data, reason, sizeof reason)) {
    return YL_VM_LINK_OK;
  }
  // The callback fills this buffer, so the last byte is forced to NUL before the text is printed
  // as a string.
  reason[sizeof reason - 1] = '\0';
  bool has_reason = reason[0] != '\0';
  return fail(error, YL_VM_LINK_SIGNATURE_INVALID, "YLL6009",
              "signature verification failed for module '%s'%s%s", name, has_reason ? ": " : "",
              has_reason ? reason : "");
}

// Compares exports across modules and stops at the first clash. A clash needs the same kind and
// the same name ignoring ASCII case: "Load" and "load" of one kind collide, while the same name
// under two kinds does not.
uint32_t check_export_conflicts(const YLVmLinker* linker, YLVmLinkError* error) {
  for (size_t i = 0; i < linker->modules.size(); ++i) {
    for (uint64_t e = 0; e < yl_bytecode_module_export_count(linker->modules[i]); ++e) {
      YLBytecodeExport mine;
      if (!yl_bytecode_module_export_at(linker->modules[i], e, &mine)) {
        return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001",
                    "module '%s' contains an unreadable export record",
                    yl_bytecode_module_name(linker->modules[i]));
      }
      // Starting after i visits each pair of modules once and never compares a module with itself.
      for (size_t j = i + 1; j < linker->modules.size(); ++j) {
        for (uint64_t f = 0; f < yl_bytecode_module_export_count(linker->modules[j]); ++f) {
          YLBytecodeExport theirs;
          if (!yl_bytecode_module_export_at(linker->modules[j], f, &theirs)) {
            return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001",
                        "module '%s' contains an unreadable export record",
                        yl_bytecode_module_name(linker->modules[j]));
          }
          if (mine.kind == theirs.kind && yl_ascii_iequal(mine.symbol, theirs.symbol)) {
            return fail(error, YL_VM_LINK_DUPLICATE_SYMBOL, "YLL6004",
                        "unqualified export '%s' is provided by both '%s' and '%s'", mine.symbol,
                        yl_bytecode_module_name(linker->modules[i]),
                        yl_bytecode_module_name(linker->modules[j]));
          }
        }
      }
    }
  }
  return YL_VM_LINK_OK;
}

// Fills table and table_start in step, one start per module and one entry per import. The caller
// must have cleared both and counted the imports in total, which serves as a cross-check while the
// loop runs and again at the end.
uint32_t resolve_all_imports(YLVmLinker* linker, uint64_t total, YLVmLinkError* error) {
  auto inconsistent = [&] {
    return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001",
                "module import linker->table changed or is inconsistent during linking");
  };
  for (YLBytecodeModule* module : linker->modules) {
    // Recorded before the module's own imports are added, so a module without imports still gets a
    // start and the indexes of table_start match those of modules.
    linker->table_start.push_back(linker->table.size());
    for (uint64_t i = 0; i < yl_bytecode_module_import_count(module); ++i) {
      YLBytecodeImport import;
      if (linker->table.size() >= total || !yl_bytecode_module_import_at(module, i, &import))
        return inconsistent();
      LinkEntry entry{module, i, {}, false};
      entry.is_resolved =
          yl_vm_linker_resolve(linker, import.module_name, import.symbol, import.kind, &entry.resolved);
      // Bindings resolve with a null module and carry no version, so only imports from loaded
      // modules are checked. The check comes before the optional test, so a version mismatch fails
      // the link even for an optional import.
      if (entry.is_resolved && entry.resolved.module != nullptr) {
        const char* loaded_version = yl_bytecode_module_version(entry.resolved.module);
        const char* constraint = import.version_constraint ? import.version_constraint : "";
        if (!yl_semver_satisfies(loaded_version, constraint)) {
          linker->table.push_back(entry);
          return fail(error, YL_VM_LINK_VERSION_MISMATCH, "YLL6006",
                      "module '%s' imports %s::%s version '%s', but version '%s' is loaded",
                      yl_bytecode_module_name(module), import.module_name, import.symbol, constraint,
                      loaded_version);
        }
      }
      linker->table.push_back(entry);
      // An optional import without a target keeps its table entry, marked unresolved, so that
      // later imports stay at their expected positions.
      if (!entry.is_resolved && !import.optional) {
        return fail(error, YL_VM_LINK_UNRESOLVED_IMPORT, "YLL6005",
                    "module '%s' cannot resolve required %s import %s::%s", yl_bytecode_module_name(module),
                    yl_bytecode_symbol_kind_name(import.kind), import.module_name, import.symbol);
      }
    }
  }
  return linker->table.size() == total ? uint32_t{YL_VM_LINK_OK} : inconsistent();
}

}  // namespace

extern "C" {

// Overwrites the record without freeing anything, so use it on fresh storage, not on a record that
// still holds a message.
void yl_vm_link_error_init(YLVmLinkError* error) {
  if (error == nullptr) return;
  std::memset(error, 0, sizeof *error);
  error->struct_size = YL_VM_LINK_ERROR_STRUCT_SIZE;
}

// Clears the whole record, so a second call frees only a null pointer, and a later failure can
// still fill it.
void yl_vm_link_error_free(YLVmLinkError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  std::memset(error, 0, sizeof *error);
}

// The status is used directly as an index, so the order of the names must follow the numeric order
// of the status values. Larger values get a fallback text; the returned strings are static and
// must not be freed.
const char* yl_vm_link_status_name(uint32_t status) {
  static constexpr const char* kNames[] = {"ok",
                                           "invalid argument",
                                           "out of memory",
                                           "duplicate module",
                                           "duplicate symbol",
                                           "unresolved import",
                                           "version mismatch",
                                           "capability denied",
                                           "signature required",
                                           "not linked",
                                           "busy",
                                           "signature invalid"};
  return status < sizeof kNames / sizeof kNames[0] ? kNames[status] : "unknown link status";
}

// Prints nothing for a null record or an ok status. A missing code or message is replaced by a
// general code or the status name, and a null stream means stderr.
void yl_vm_link_error_print(const YLVmLinkError* error, FILE* stream) {
  if (error == nullptr || error->status == YL_VM_LINK_OK) return;
  std::fprintf(stream ? stream : stderr, "linker: error %s: %s\n", error->code[0] ? error->code : "YLL6000",
               error->message ? error->message : yl_vm_link_status_name(error->status));
}

void yl_vm_linker_config_init(YLVmLinkerConfig* config) {
  if (config == nullptr) return;
  std::memset(config, 0, sizeof *config);
  config->struct_size = YL_VM_LINKER_CONFIG_STRUCT_SIZE;
  // The zero left by memset would deny every capability, so the mask is set to all ones
  // explicitly.
  config->allowed_capabilities = ~0ull;
}

YLVmLinker* yl_vm_linker_create(const YLVmLinkerConfig* config, YLVmLinkError* error) {
  // Only a smaller structure is refused, since fields read below might lie beyond its end. A
  // larger one is accepted and its extra bytes are ignored.
  if (config != nullptr && config->struct_size < YL_VM_LINKER_CONFIG_STRUCT_SIZE) {
    fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001",
         "linker configuration has an incompatible structure size");
    return nullptr;
  }
  auto* linker = new YLVmLinker();
  if (config != nullptr) {
    linker->allowed_capabilities = config->allowed_capabilities;
    linker->require_signature = config->require_signature;
    linker->check_unqualified_export_conflicts = config->check_unqualified_export_conflicts;
    linker->require_signature_verification = config->require_signature_verification;
    linker->signature_verifier = config->signature_verifier;
    linker->user_data = config->user_data;
  }
  // Each built-in is registered under both core module names, and both lead to the current core
  // module, so imports using either name resolve alike. Names differing only in ASCII case would
  // count as duplicates and make creation fail.
  for (size_t i = 0; i < yl_builtin_definition_count; ++i) {
    const char* name = yl_builtin_definitions[i].name;
    for (const char* module_name : {kCoreModule, kLegacyCoreModule}) {
      uint32_t status =
          add_binding(linker, YL_MODULE_SYMBOL_BUILTIN, module_name, name, kCoreModule, name, error);
      if (status != YL_VM_LINK_OK) {
        yl_vm_linker_destroy(linker);
        return nullptr;
      }
    }
  }
  return linker;
}

// Gives back the reference taken for each added module. Names obtained from resolved bindings
// point into the linker and are invalid afterwards.
void yl_vm_linker_destroy(YLVmLinker* linker) {
  if (linker == nullptr) return;
  for (YLBytecodeModule* module : linker->modules) yl_bytecode_module_free(module);
  delete linker;
}

// The module is appended only after all checks pass, so a refused module leaves the linker
// unchanged. On success the linker takes its own reference and the caller keeps theirs.
uint32_t yl_vm_linker_add_module(YLVmLinker* linker, YLBytecodeModule* module, YLVmLinkError* error) {
  if (linker == nullptr || module == nullptr) {
    return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001", "linker and bytecode module are required");
  }
  if (linker->busy) return fail(error, YL_VM_LINK_BUSY, "YLL6010", "linker is busy");
  const char* name = yl_bytecode_module_name(module);
  if (yl_vm_linker_find_module(linker, name) != nullptr) {
    return fail(error, YL_VM_LINK_DUPLICATE_MODULE, "YLL6003", "module name '%s' is already loaded", name);
  }
  // Keeps the required bits that are not allowed: required 0x5 with allowed 0x1 leaves 0x4, and
  // that remainder is what the message reports.
  uint64_t denied = yl_bytecode_module_required_capabilities(module) & ~linker->allowed_capabilities;
  if (denied != 0) {
    return fail(error, YL_VM_LINK_CAPABILITY_DENIED, "YLL6007",
                "module '%s' requires denied capability bits 0x%016llx", name,
                static_cast<unsigned long long>(denied));
  }
  uint32_t status = check_signature(linker, module, error);
  if (status != YL_VM_LINK_OK) return status;
  linker->modules.push_back(yl_bytecode_module_retain(module));
  linker->linked = false;
  return YL_VM_LINK_OK;
}

uint32_t yl_vm_linker_bind_builtin(YLVmLinker* linker, const char* module_name, const char* symbol,
                                   const char* runtime_symbol, YLVmLinkError* error) {
  if (linker == nullptr) return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001", "linker is required");
  uint32_t status =
      add_binding(linker, YL_MODULE_SYMBOL_BUILTIN, module_name, symbol, kCoreModule, runtime_symbol, error);
  // Without an error record, any failure is reported as an invalid argument, duplicates included;
  // callers who need the exact status must pass a record.
  return status == YL_VM_LINK_OK || error != nullptr ? status : uint32_t{YL_VM_LINK_INVALID_ARGUMENT};
}

uint32_t yl_vm_linker_bind_native(YLVmLinker* linker, const char* module_name, const char* symbol,
                                  const char* runtime_module, const char* runtime_symbol,
                                  YLVmLinkError* error) {
  if (linker == nullptr) return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001", "linker is required");
  // Checked here because add_binding accepts a missing runtime module, while a native binding
  // needs one.
  if (is_empty(runtime_module)) {
    return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001", "native runtime module name is required");
  }
  uint32_t status = add_binding(linker, YL_MODULE_SYMBOL_NATIVE, module_name, symbol, runtime_module,
                                runtime_symbol, error);
  return status == YL_VM_LINK_OK || error != nullptr ? status : uint32_t{YL_VM_LINK_INVALID_ARGUMENT};
}

// Binds each function under the same module and function name on both sides. A null or empty
// registry is a success with nothing to do. If a binding fails partway, those already added stay
// registered.
uint32_t yl_vm_linker_bind_static_native_modules(YLVmLinker* linker,
                                                 const YLStaticNativeModuleRegistry* registry,
                                                 YLVmLinkError* error) {
  if (linker == nullptr) {
    return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001",
                "linker is required for static native-module binding");
  }
  if (registry == nullptr || registry->module_count == 0) return YL_VM_LINK_OK;
  char reason[512] = {0};
  if (!yl_static_native_module_registry_validate(registry, reason, sizeof reason)) {
    return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001", "invalid static native-module registry: %s",
                reason[0] != '\0' ? reason : "validation failed");
  }
  for (uint64_t m = 0; m < yl_static_native_module_count(registry); ++m) {
    const YLNativeModuleDescriptor* module = yl_static_native_module_descriptor_at(registry, m);
    for (uint64_t f = 0; module != nullptr && f < module->function_count; ++f) {
      const char* function = module->functions[f].name;
      uint32_t status =
          yl_vm_linker_bind_native(linker, module->name, function, module->name, function, error);
      if (status != YL_VM_LINK_OK) return status;
    }
  }
  return YL_VM_LINK_OK;
}

// Can be called again after more modules or bindings are added: it discards the previous table and
// resolves everything anew. A failure leaves the linker unlinked, even if an earlier link had
// succeeded.
uint32_t yl_vm_linker_link(YLVmLinker* linker, YLVmLinkError* error) {
  if (linker == nullptr) return fail(error, YL_VM_LINK_INVALID_ARGUMENT, "YLL6001", "linker is required");
  if (linker->busy) return fail(error, YL_VM_LINK_BUSY, "YLL6010", "linker is busy");
  linker->busy = true;
  linker->linked = false;
  linker->table.clear();
  linker->table_start.clear();
  uint64_t total = 0;
  for (YLBytecodeModule* module : linker->modules) {
    // The addition is checked because a wrapped total would no longer match the table. This early
    // return has to clear busy itself, or the linker would refuse later links and modules.
    if (__builtin_add_overflow(total, yl_bytecode_module_import_count(module), &total)) {
      linker->busy = false;
      return fail(error, YL_VM_LINK_OUT_OF_MEMORY, "YLL6002",
                  "combined module import count overflows host size limits");
    }
  }
  uint32_t status = YL_VM_LINK_OK;
  if (linker->check_unqualified_export_conflicts) status = check_export_conflicts(linker, error);
  if (status == YL_VM_LINK_OK) status = resolve_all_imports(linker, total, error);
  linker->busy = false;
  linker->linked = status == YL_VM_LINK_OK;
  return status;
}

bool yl_vm_linker_is_linked(const YLVmLinker* linker) {
  return linker != nullptr && linker->linked;
}

uint64_t yl_vm_linker_module_count(const YLVmLinker* linker) {
  return linker ? linker->modules.size() : 0;
}

// Indexes follow the order of adding. The returned pointer is borrowed; retain it if it must
// outlive the linker.
YLBytecodeModule* yl_vm_linker_module_at(const YLVmLinker* linker, uint64_t index) {
  if (linker == nullptr || index >= linker->modules.size()) return nullptr;
  return linker->modules[index];
}

// The comparison ignores ASCII case, and adding a module uses this same lookup to refuse
// duplicates, so at most one module can match.
YLBytecodeModule* yl_vm_linker_find_module(const YLVmLinker* linker, const char* name) {
  if (linker == nullptr || name == nullptr) return nullptr;
  for (YLBytecodeModule* module : linker->modules) {
    if (yl_ascii_iequal(yl_bytecode_module_name(module), name)) return module;
  }
  return nullptr;
}

// Compares the first 16 bytes of the id as two big-endian halves, bytes 0 to 7 against high and 8
// to 15 against low. Modules without an id are skipped.
YLBytecodeModule* yl_vm_linker_find_module_by_id(const YLVmLinker* linker, uint64_t high, uint64_t low) {
  if (linker == nullptr) return nullptr;
  for (YLBytecodeModule* module : linker->modules) {
    const uint8_t* id = yl_bytecode_module_id(module);
    if (id != nullptr && read_big_endian(id) == high && read_big_endian(id + 8) == low) return module;
  }
  return nullptr;
}

// Works before linking too, since the link itself calls it, and does not look at version
// constraints. The result is zeroed first, so a failed lookup leaves no old values. Texts in the
// result are borrowed from the linker's bindings or from the module.
bool yl_vm_linker_resolve(const YLVmLinker* linker, const char* module_name, const char* symbol,
                          uint32_t kind, YLVmResolvedImport* out) {
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (linker == nullptr || module_name == nullptr || symbol == nullptr || out == nullptr) return false;
  // These two kinds are answered from the bindings alone; a module export of the same name is not
  // consulted.
  if (kind == YL_MODULE_SYMBOL_NATIVE || kind == YL_MODULE_SYMBOL_BUILTIN) {
    auto found = linker->binding_index.find(binding_key(kind, module_name, symbol));
    if (found == linker->binding_index.end()) return false;
    const Binding& b = linker->bindings[found->second];
    *out = YLVmResolvedImport{kind,
                              nullptr,
                              b.module_name.c_str(),
                              b.symbol.c_str(),
                              b.symbol.c_str(),
                              0,
                              b.runtime_module.c_str(),
                              b.runtime_symbol.c_str()};
    return true;
  }
  const YLBytecodeModule* module = yl_vm_linker_find_module(linker, module_name);
  if (module == nullptr) return false;
  for (uint64_t i = 0; i < yl_bytecode_module_export_count(module); ++i) {
    YLBytecodeExport exported;
    // An unreadable export is passed over here, whereas the conflict check treats it as an error.
    if (!yl_bytecode_module_export_at(module, i, &exported)) continue;
    if (exported.kind == kind && yl_ascii_iequal(exported.symbol, symbol)) {
      *out = YLVmResolvedImport{kind,
                                module,
                                yl_bytecode_module_name(module),
                                exported.symbol,
                                exported.target_name,
                                exported.target_id,
                                nullptr,
                                nullptr};
      return true;
    }
  }
  return false;
}

// Reads the answer stored by the last link instead of searching again. The module is matched by
// pointer, so another module object with the same name does not count. False also covers an
// optional import left unresolved.
bool yl_vm_linker_resolve_import(const YLVmLinker* linker, const YLBytecodeModule* module,
                                 uint64_t import_index, YLVmResolvedImport* out) {
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (linker == nullptr || out == nullptr || !linker->linked) return false;
  for (size_t m = 0; m < linker->modules.size(); ++m) {
    if (linker->modules[m] != module) continue;
    if (import_index >= yl_bytecode_module_import_count(module)) return false;
    // With 3, 0 and 2 imports the starts are 0, 3 and 3, so import 1 of the third module is entry
    // 4. The bounds check above keeps the index from running into the next module's entries.
    const LinkEntry& entry = linker->table[linker->table_start[m] + import_index];
    if (!entry.is_resolved) return false;
    *out = entry.resolved;
    return true;
  }
  return false;
}

void yl_vm_linker_dump(const YLVmLinker* linker, FILE* stream) {
  FILE* out = stream ? stream : stdout;
  if (linker == nullptr) {
    std::fputs("<null Qarvi module linker>\n", out);
    return;
  }
  size_t modules = linker->modules.size();
  size_t bindings = linker->bindings.size();
  std::fprintf(out, "Qarvi module linker: %zu module%s, %zu binding%s, state=%s\n", modules,
               modules == 1 ? "" : "s", bindings, bindings == 1 ? "" : "s",
               linker->linked ? "linked" : "unlinked");
  for (const YLBytecodeModule* module : linker->modules) {
    char id_hex[65];
    yl_bytecode_module_id_hex(module, id_hex);
    // The precision in the format prints only the first 16 characters of the hex id.
    std::fprintf(out, "  module %s %s id=%.16s imports=%zu exports=%zu capabilities=0x%016llx\n",
                 yl_bytecode_module_name(module), yl_bytecode_module_version(module), id_hex,
                 static_cast<size_t>(yl_bytecode_module_import_count(module)),
                 static_cast<size_t>(yl_bytecode_module_export_count(module)),
                 static_cast<unsigned long long>(yl_bytecode_module_required_capabilities(module)));
  }
  // Unless linked, the table may be partial or outdated, so the import list is left out.
  if (!linker->linked) return;
  for (const LinkEntry& entry : linker->table) {
    YLBytecodeImport import;
    if (!yl_bytecode_module_import_at(entry.importing_module, entry.import_index, &import)) {
      std::fputs("  import <invalid> -> unresolved\n", out);
      continue;
    }
    // A required import without a target would have failed the link, so an unresolved entry
    // reaching this point must be optional.
    std::fprintf(out, "  import %s:%s -> %s\n", yl_bytecode_module_name(entry.importing_module),
                 import.local_name, entry.is_resolved ? "resolved" : "optional-unresolved");
  }
}

}  // extern "C"
