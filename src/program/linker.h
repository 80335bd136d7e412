/* The module linker: collects a set of loaded bytecode modules, checks each against the capability and
 * signature policy as it is added, keeps the bindings that stand for built-in and native routines, and
 * resolves every import of every module to an export of another module or to a binding.
 *
 * Ownership: the creator destroys a linker with yl_vm_linker_destroy. The linker holds one reference to
 * every module added to it until it is destroyed. Texts handed in are copied; texts handed out in a
 * YLVmResolvedImport are borrowed from the module or binding and live as long as the linker. Error
 * records are the caller's; their message is owned by the record (yl_vm_link_error_free). A linker is
 * used by one thread at a time. */
#ifndef QARVI_PROGRAM_LINKER_H
#define QARVI_PROGRAM_LINKER_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "program/bytecode.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef enum YLVmLinkStatus {
  YL_VM_LINK_OK = 0,
  YL_VM_LINK_INVALID_ARGUMENT = 1,
  YL_VM_LINK_OUT_OF_MEMORY = 2,
  YL_VM_LINK_DUPLICATE_MODULE = 3,
  YL_VM_LINK_DUPLICATE_SYMBOL = 4,
  YL_VM_LINK_UNRESOLVED_IMPORT = 5,
  YL_VM_LINK_VERSION_MISMATCH = 6,
  YL_VM_LINK_CAPABILITY_DENIED = 7,
  YL_VM_LINK_SIGNATURE_REQUIRED = 8,
  YL_VM_LINK_NOT_LINKED = 9, /* never produced by the linker itself */
  YL_VM_LINK_BUSY = 10,
  YL_VM_LINK_SIGNATURE_INVALID = 11
} YLVmLinkStatus;

#define YL_VM_LINK_ERROR_STRUCT_SIZE 32u
#define YL_VM_LINKER_CONFIG_STRUCT_SIZE 40u
#define YL_VM_LINKER_SIGNATURE_MESSAGE_SIZE 384u

typedef struct YLVmLinkError {
  uint32_t struct_size; /* 32 once initialised */
  uint32_t status;      /* YLVmLinkStatus */
  char code[16];        /* such as "YLL6005" */
  char* message;        /* owned by the record, or NULL */
} YLVmLinkError;

/* Checks a module's signature: true when valid. May write a NUL-terminated reason into `message`
 * (`message_size` bytes, empty on entry). */
typedef bool (*YLVmSignatureVerifier)(const YLBytecodeModule* module, const uint8_t module_id[32],
                                      const char* algorithm, const char* signer, const uint8_t* signature,
                                      uint64_t signature_length, void* user_data, char* message,
                                      size_t message_size);

typedef struct YLVmLinkerConfig {
  uint32_t struct_size;                    /* 40 */
  uint64_t allowed_capabilities;           /* a module requiring any other bit is refused; default all ones */
  bool require_signature;                  /* every module must carry signature bytes */
  bool check_unqualified_export_conflicts; /* two modules may not export one symbol of one kind */
  bool require_signature_verification;     /* signature bytes and a configured verifier are required */
  YLVmSignatureVerifier signature_verifier; /* optional */
  void* user_data;                          /* handed to the verifier */
} YLVmLinkerConfig;

/* What one import resolves to. Texts are borrowed from the exporting module or the binding. */
typedef struct YLVmResolvedImport {
  uint32_t kind;                  /* YLModuleSymbolKind */
  const YLBytecodeModule* module; /* exporting module; NULL for a binding */
  const char* module_name;
  const char* symbol;
  const char* local_name;     /* the export's target name, or the binding's symbol */
  uint32_t target_id;         /* the export's function, class or global id; 0 for a binding */
  const char* runtime_module; /* bindings only */
  const char* runtime_symbol; /* bindings only */
} YLVmResolvedImport;

typedef struct YLVmLinker YLVmLinker;

/* Sets struct_size 32 and clears the rest. NULL is ignored. */
void yl_vm_link_error_init(YLVmLinkError* error);

/* Frees the message and zeroes the whole record; it must be initialised again before reuse. */
void yl_vm_link_error_free(YLVmLinkError* error);

/* "ok", "invalid argument", ... "signature invalid"; "unknown link status" for any other number. */
const char* yl_vm_link_status_name(uint32_t status);

/* Writes "linker: error %s: %s\n" (code or "YLL6000", message or the status name) to `stream`
 * (standard error when NULL); nothing for NULL or status 0. */
void yl_vm_link_error_print(const YLVmLinkError* error, FILE* stream);

/* struct_size 40, every capability allowed, every flag false, no verifier. NULL is ignored. */
void yl_vm_linker_config_init(YLVmLinkerConfig* config);

/* A new linker holding the 322 catalog bindings ("qarvi.core" and "ylang.core" for every built-in), or
 * NULL with `error` filled. NULL `config` means the defaults; a record below 40 bytes is refused. */
YLVmLinker* yl_vm_linker_create(const YLVmLinkerConfig* config, YLVmLinkError* error);

/* Releases every module reference and frees the linker. NULL is ignored. */
void yl_vm_linker_destroy(YLVmLinker* linker);

/* Checks `module` against the policy and adds a reference to it; the linker is then not linked.
 * Returns the status (also stored in `error`, which is optional). */
uint32_t yl_vm_linker_add_module(YLVmLinker* linker, YLBytecodeModule* module, YLVmLinkError* error);

/* Adds a builtin binding whose runtime module is "qarvi.core". */
uint32_t yl_vm_linker_bind_builtin(YLVmLinker* linker, const char* module_name, const char* symbol,
                                   const char* runtime_symbol, YLVmLinkError* error);

/* Adds a native binding; the runtime module is required. */
uint32_t yl_vm_linker_bind_native(YLVmLinker* linker, const char* module_name, const char* symbol,
                                  const char* runtime_module, const char* runtime_symbol,
                                  YLVmLinkError* error);

struct YLStaticNativeModuleRegistry;

/* Binds every function of every module of a static native-module registry, in registry order, as a
 * native binding named module::function with the same runtime module and symbol. A NULL or empty
 * registry binds nothing; an invalid one is refused with the validator's reason. */
uint32_t yl_vm_linker_bind_static_native_modules(YLVmLinker* linker,
                                                 const struct YLStaticNativeModuleRegistry* registry,
                                                 YLVmLinkError* error);

/* Resolves every import of every module. On success the linker is linked; on failure it is not. */
uint32_t yl_vm_linker_link(YLVmLinker* linker, YLVmLinkError* error);

bool yl_vm_linker_is_linked(const YLVmLinker* linker);
uint64_t yl_vm_linker_module_count(const YLVmLinker* linker);
/* The module at `index` in order of addition (borrowed); NULL out of range. */
YLBytecodeModule* yl_vm_linker_module_at(const YLVmLinker* linker, uint64_t index);

/* The first module whose declared name equals `name` ignoring ASCII case (borrowed), or NULL. */
YLBytecodeModule* yl_vm_linker_find_module(const YLVmLinker* linker, const char* name);

/* The first module whose id bytes 0-7 and 8-15, read big-endian, are `high` and `low`, or NULL. */
YLBytecodeModule* yl_vm_linker_find_module_by_id(const YLVmLinker* linker, uint64_t high, uint64_t low);

/* Resolves one symbol of one kind: a binding for kinds 5 and 6, else an export of the named module.
 * Clears `out` first; false when nothing matches or an argument is NULL. */
bool yl_vm_linker_resolve(const YLVmLinker* linker, const char* module_name, const char* symbol,
                          uint32_t kind, YLVmResolvedImport* out);

/* The resolution of import `import_index` of `module` from the last successful link. Clears `out`
 * first; false when the linker is not linked or the import stayed unresolved. */
bool yl_vm_linker_resolve_import(const YLVmLinker* linker, const YLBytecodeModule* module,
                                 uint64_t import_index, YLVmResolvedImport* out);

/* Writes the text dump of the modules and, when linked, the resolutions to `stream` (standard output
 * when NULL). */
void yl_vm_linker_dump(const YLVmLinker* linker, FILE* stream);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLVmLinkError) == 32, "YLVmLinkError layout");
static_assert(sizeof(YLVmLinkerConfig) == 40, "YLVmLinkerConfig layout");
#endif

#endif
