/* Bundle verification against a policy, entry extraction, and the console bundle runner. */
#include "containers/bundle_runner.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "containers/archive.h"
#include "containers/bundle_internal.h"
#include "program/bytecode_module.h"
#include "program/linker.h"
#include "runtime/owned_record.h"
#include "vm/linked_run.h"

using namespace qarvi::containers;

namespace {

// Verifies a bundle against a policy, extracts its entries and runs its entry routine. A run goes
// from yl_bundle_run to link_bundle, which feeds the module entries to a linker, then to execute,
// which creates a VM and calls the entry routine directly or, when the bundle declares databases,
// through a session. RunParts carries linker, VM and session between these steps and releases
// whatever is left on an early return. The initializer declared here is the one piece of state
// shared between runs, atomic because one thread may replace it while another reads it.
std::atomic<YLBundleDatabaseInitializer> installed_database_initializer{nullptr};

// Treats an empty message like a missing one. The result is one of the two arguments and not a
// copy, so it has to be used before the record that holds the message is freed.
const char* message_or(const char* message, const char* fallback) {
  return message != nullptr && message[0] != '\0' ? message : fallback;
}

/* Fails with the linker's message, or `fallback` when it gave none. */
bool fail_link(YLBundleError* error, const YLVmLinkError& link_error, const char* fallback) {
  // The text is passed as an argument to "%s" so that a percent sign inside a linker message is
  // not read as a conversion.
  return ylb_fail(error, YL_BUNDLE_LINK_ERROR, "%s", message_or(link_error.message, fallback));
}

/* An owned link error record. */
using LinkError = qarvi::OwnedRecord<YLVmLinkError, yl_vm_link_error_init, yl_vm_link_error_free>;

/* An owned session error record. */
struct SessionError
    : qarvi::OwnedRecord<YLVmSessionError, yl_vm_session_error_init, yl_vm_session_error_free> {
  // The pointer may lead into the record, so it is valid only while this object lives and the
  // record is not reused.
  const char* text() const { return message_or(record.message, yl_vm_session_status_name(record.status)); }
};

/* What one run creates, destroyed in reverse order of creation: session, VM, linker. */
class RunParts {
 public:
  RunParts() = default;
  RunParts(const RunParts&) = delete;
  RunParts& operator=(const RunParts&) = delete;
  // Covers the early returns, where finish was not reached or stopped halfway. The session goes
  // first because it was created from the VM and the linker. Failures are dropped here, as a
  // destructor has no error record to fill.
  ~RunParts() {
    if (session != nullptr) yl_vm_session_destroy(session, nullptr);
    if (vm != nullptr) yl_vm_destroy(vm);
    yl_vm_linker_destroy(linker);
  }

  /* Destroys the session and the VM; false with `error` filled when either refuses. */
  bool finish(YLBundleError* error) {
    // Null when the entry routine was called without a session. The VM below gets no such test,
    // because execute calls finish only once the VM exists.
    if (session != nullptr) {
      SessionError session_error;
      if (yl_vm_session_destroy(session, &session_error.record) != YL_VM_SESSION_OK) {
        return ylb_fail(error, YL_BUNDLE_EXECUTION_ERROR, "cannot destroy application session cleanly: %s",
                        session_error.text());
      }
      // Cleared only after success. When the destroy call refuses, the pointer stays set and the
      // destructor tries once more.
      session = nullptr;
    }
    YLRuntimeStatus status = yl_vm_destroy(vm);
    // Cleared before the status is looked at, so the destructor does not destroy the VM a second
    // time even when this call reported a failure.
    vm = nullptr;
    if (status != YL_RUNTIME_OK) {
      return ylb_fail(error, YL_BUNDLE_EXECUTION_ERROR, "cannot destroy YVM cleanly: %s",
                      yl_runtime_status_name(status));
    }
    return true;
  }

  // Set by link_bundle and used by both ways of calling the entry routine, hence destroyed last.
  YLVmLinker* linker = nullptr;
  YLVm* vm = nullptr;
  // Stays null for a bundle without declared databases.
  YLVmSession* session = nullptr;
};

/* The static native-module registry of the configuration: the default one without a configuration, none
 * for a record too old to carry the field. */
const YLStaticNativeModuleRegistry* registry_of(const YLVmConfig* config) {
  // The size has to be compared before static_registry is read, since in a shorter record that
  // field could lie past the end of the caller's memory.
  if (config != nullptr)
    return config->struct_size >= YL_VM_CONFIG_STRUCT_SIZE ? config->static_registry : nullptr;
  YLVmConfig defaults;
  yl_vm_config_init(&defaults);
  return defaults.static_registry;
}

/* Loads every module entry again and links the set. */
bool link_bundle(const YLBundle* bundle, const YLVmConfig* config, RunParts* parts, YLBundleError* error) {
  // One record serves all the linker calls below and is freed on return, so fail_link has to
  // format its message while still inside this function.
  LinkError link_error;
  YLVmLinkerConfig linker_config;
  yl_vm_linker_config_init(&linker_config);
  // Stored in parts at once, so that each later return leaves the linker to the RunParts
  // destructor.
  parts->linker = yl_vm_linker_create(&linker_config, &link_error.record);
  if (parts->linker == nullptr) return fail_link(error, link_error.record, "cannot create linker");
  if (yl_vm_linker_bind_static_native_modules(parts->linker, registry_of(config), &link_error.record) !=
      YL_VM_LINK_OK) {
    return fail_link(error, link_error.record, "cannot bind static native modules");
  }
  const YLArchive* archive = bundle->archive;
  for (size_t i = 0; i < archive->entry_count; ++i) {
    const YLArchiveEntry& entry = archive->entries[i];
    if (entry.kind != YL_ARCHIVE_ENTRY_MODULE) continue;
    YLBytecodeError bytecode_error;
    yl_bytecode_error_init(&bytecode_error);
    YLBytecodeModule* module = yl_bytecode_load_memory(entry.data, static_cast<size_t>(entry.size),
                                                       archive->origin, nullptr, &bytecode_error);
    if (module == nullptr) {
      // Has to run before the free below, because the message being formatted belongs to
      // bytecode_error.
      ylb_fail_at(error, YL_BUNDLE_INVALID_MODULE, bytecode_error.offset,
                  "cannot load bundle module '%s': %s", entry.path,
                  message_or(bytecode_error.message, "bytecode error"));
      yl_bytecode_error_free(&bytecode_error);
      return false;
    }
    yl_bytecode_error_free(&bytecode_error);
    // The status is kept in a variable so that the module can be freed on both outcomes before the
    // status is tested.
    uint32_t added = yl_vm_linker_add_module(parts->linker, module, &link_error.record);
    yl_bytecode_module_free(module);
    if (added != YL_VM_LINK_OK) return fail_link(error, link_error.record, "module link error");
  }
  // Runs once, after the loop, when the linker has been given all the module entries.
  if (yl_vm_linker_link(parts->linker, &link_error.record) != YL_VM_LINK_OK)
    return fail_link(error, link_error.record, "application link failed");
  return true;
}

bool declares_databases(const YLBundle* bundle) {
  // Only the presence of the entry counts; its content is not read here.
  return yl_archive_find_entry(bundle->archive, YL_BUNDLE_DATABASE_COMPONENTS_PATH) != nullptr;
}

bool initialize_databases(const YLBundle* bundle, YLVmSession* session, YLBundleError* error) {
  // Loaded once into a local, so that the null test and the call use the same function even if
  // another thread installs a new one in between. The acquire load pairs with the exchange in the
  // install function.
  YLBundleDatabaseInitializer initializer = installed_database_initializer.load(std::memory_order_acquire);
  if (initializer == nullptr) {
    return ylb_fail(error, YL_BUNDLE_EXECUTION_ERROR,
                    "cannot initialize application databases: the database layer is not available in this "
                    "build");
  }
  // Zeroed so that an empty first character afterwards means the initializer gave no code of its
  // own, in which case the fallback code below is used.
  char code[16] = {};
  const char* status_name = nullptr;
  if (initializer(bundle, session, code, &status_name)) return true;
  // Guarantees a terminator even if the initializer filled all 16 bytes.
  code[sizeof code - 1] = '\0';
  return ylb_fail_code(
      error, YL_BUNDLE_EXECUTION_ERROR, 0, code[0] != '\0' ? code : "QDB4008",
      "cannot initialize application databases: %s; check QARVI_DB_ENV or db_env.conf beside "
      "the application",
      status_name != nullptr ? status_name : "runtime error");
}

/* Calls the entry routine inside a session holding the declared databases. */
bool run_in_session(const YLBundle* bundle, RunParts* parts, YLVmExecutionResult* execution,
                    YLBundleError* error) {
  SessionError session_error;
  // The session goes straight into parts, so a failure of the database step below still gets it
  // destroyed.
  parts->session = yl_vm_session_create(parts->vm, parts->linker, yl_bundle_entry_module(bundle), nullptr,
                                        &session_error.record);
  if (parts->session == nullptr) {
    return ylb_fail(error, YL_BUNDLE_EXECUTION_ERROR, "cannot create application session: %s",
                    session_error.text());
  }
  // Comes before the entry call, so the declared databases are in place when application code
  // starts.
  if (!initialize_databases(bundle, parts->session, error)) return false;
  // The outcome lies in `execution`. The true returned below says only that the call was made;
  // whether the routine succeeded is decided later in execute.
  yl_vm_session_call_entry(execution, parts->session, yl_bundle_entry_module(bundle),
                           yl_bundle_entry_routine(bundle), &session_error.record);
  return true;
}

/* Moves what the run produced into the bundle's result record. */
void copy_execution(YLVmExecutionResult* execution, YLBundleRunResult* result) {
  result->success = execution->success;
  result->exit_code = execution->exit_code;
  result->steps = execution->steps;
  // The value has to be turned into text before the record is freed below. One call serves both
  // outcomes: the text becomes returned_value on success and error_text otherwise, while the other
  // field stays null from the initialisation in yl_bundle_run.
  char* text = yl_value_to_string(&execution->value);  // process heap, as the record's texts are
  (execution->success ? result->returned_value : result->error_text) = text;
  yl_vm_execution_result_free(execution);
}

/* Creates the VM over the linked set and runs the entry routine: 0 when it completed, else 8 with the
 * error set. */
uint32_t execute(const YLBundle* bundle, const YLVmConfig* config, RunParts* parts, YLBundleRunResult* result,
                 YLBundleError* error) {
  YLRuntimeStatus create_status = YL_RUNTIME_OK;
  parts->vm = yl_vm_create(config, &create_status);
  if (parts->vm == nullptr) {
    ylb_fail(error, YL_BUNDLE_EXECUTION_ERROR, "cannot create YVM: %s",
             yl_runtime_status_name(create_status));
    return YL_BUNDLE_EXECUTION_ERROR;
  }
  YLVmExecutionResult execution{};
  // A session is created only when databases need one to live in; other bundles run directly on
  // the linked set.
  if (!declares_databases(bundle)) {
    yl_vm_execute_linked(&execution, parts->vm, parts->linker, yl_bundle_entry_module(bundle),
                         yl_bundle_entry_routine(bundle));
  } else if (!run_in_session(bundle, parts, &execution, error)) {
    return YL_BUNDLE_EXECUTION_ERROR;
  }
  // Copied before the teardown, so the caller keeps the text, exit code and step count even if
  // finish fails. In that case result->success can be true while the returned status is an
  // execution error.
  copy_execution(&execution, result);
  if (!parts->finish(error)) return YL_BUNDLE_EXECUTION_ERROR;
  if (result->success) return YL_BUNDLE_OK;
  ylb_fail(error, YL_BUNDLE_EXECUTION_ERROR, "application entry failed: %s",
           message_or(result->error_text, "runtime error"));
  return YL_BUNDLE_EXECUTION_ERROR;
}

}  // namespace

extern "C" {

YLBundleDatabaseInitializer yl_bundle_database_initializer_install(YLBundleDatabaseInitializer initializer) {
  // The release half publishes what the installing thread wrote beforehand to the acquire loads
  // above. Returning the previous function lets a caller put it back later.
  return installed_database_initializer.exchange(initializer, std::memory_order_acq_rel);
}

bool yl_bundle_initialize_databases(const YLBundle* bundle, YLVmSession* session, char code[16],
                                    const char** status_name) {
  YLBundleDatabaseInitializer initializer = installed_database_initializer.load(std::memory_order_acquire);
  return initializer != nullptr && initializer(bundle, session, code, status_name);
}

void yl_bundle_verify_policy_init(YLBundleVerifyPolicy* policy) {
  if (policy == nullptr) return;
  std::memset(policy, 0, sizeof *policy);
  policy->struct_size = YL_BUNDLE_VERIFY_POLICY_STRUCT_SIZE;
  // All bits set, so that the test `required & ~allowed` in yl_bundle_verify is zero for any
  // bundle.
  policy->allowed_capabilities = ~YLCapabilityMask{0};
}

bool yl_bundle_verify(const YLBundle* bundle, const YLBundleVerifyPolicy* policy, YLBundleError* error) {
  YLBundleVerifyPolicy defaults;
  yl_bundle_verify_policy_init(&defaults);
  // The size is checked before any other policy field is read, as those fields may not exist in a
  // smaller record.
  if (bundle == nullptr || (policy != nullptr && policy->struct_size < YL_BUNDLE_VERIFY_POLICY_STRUCT_SIZE)) {
    return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT,
                    "valid application bundle and verification policy are required");
  }
  if (policy == nullptr) policy = &defaults;
  // Non-zero when at least one required bit is not allowed: required 0b101 with allowed 0b001
  // leaves 0b100 and is refused.
  if ((bundle->required_capabilities & ~policy->allowed_capabilities) != 0) {
    return ylb_fail(error, YL_BUNDLE_CAPABILITY_DENIED,
                    "bundle requires capabilities outside the allowed policy mask");
  }
  // An unsigned bundle is decided here by require_signature alone, and the trust provider is not
  // called for it.
  if (!yl_bundle_is_signed(bundle)) {
    return !policy->require_signature || ylb_fail(error, YL_BUNDLE_SIGNATURE_REQUIRED,
                                                  "application bundle signature is required by policy");
  }
  // Without a provider the signature is not examined, and a signed bundle passes unless the policy
  // demands trust.
  if (policy->trust_provider == nullptr) {
    return !policy->require_trusted_signature ||
           ylb_fail(error, YL_BUNDLE_INVALID_SIGNATURE,
                    "bundle signature verification requested without a trust provider");
  }
  const YLArchive* archive = bundle->archive;
  char reason[YL_BUNDLE_PROVIDER_REASON_SIZE] = {};
  // Once a provider is set its verdict is binding, even when require_trusted_signature is clear.
  bool trusted = policy->trust_provider(
      bundle, archive->signing_id, archive->signature_algorithm, archive->signer_name, archive->signature,
      static_cast<size_t>(archive->signature_size), policy->user_data, reason, sizeof reason);
  // The provider may have filled the whole buffer, so the last byte is forced to be a terminator
  // before the text is formatted.
  reason[sizeof reason - 1] = '\0';
  return trusted ||
         ylb_fail(error, YL_BUNDLE_INVALID_SIGNATURE, "application bundle signature is not trusted: %s",
                  reason[0] != '\0' ? reason : "trust provider rejected it");
}

bool yl_bundle_extract_entry(const YLBundle* bundle, size_t index, const char* destination,
                             YLBundleError* error) {
  if (bundle == nullptr || index >= bundle->archive->entry_count)
    return ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT, "valid bundle entry is required");
  YLArchiveError archive_error;
  yl_archive_error_init(&archive_error);
  bool written = yl_archive_extract_entry(bundle->archive, &bundle->archive->entries[index], destination,
                                          &archive_error);
  // The archive error is translated before it is freed on the next line.
  if (!written) ylb_fail_archive(error, archive_error);
  yl_archive_error_free(&archive_error);
  return written;
}

void yl_bundle_run_result_init(YLBundleRunResult* result) {
  // Overwrites the record without freeing anything, so a record that still owns texts has to go
  // through yl_bundle_run_result_free first.
  if (result == nullptr) return;
  std::memset(result, 0, sizeof *result);
  result->struct_size = YL_BUNDLE_RUN_RESULT_STRUCT_SIZE;
  result->exit_code = 1;
}

void yl_bundle_run_result_free(YLBundleRunResult* result) {
  if (result == nullptr) return;
  std::free(result->returned_value);
  std::free(result->error_text);
  // Clearing the pointers makes a second free harmless. It also sets struct_size to 0, so
  // yl_bundle_run refuses the record until it is initialised again.
  std::memset(result, 0, sizeof *result);
}

uint32_t yl_bundle_run(const YLBundle* bundle, const YLVmConfig* config, YLBundleRunResult* result,
                       YLBundleError* error) {
  // The record must have been initialised, because its two text pointers are handed to free just
  // below. The size test turns away a zeroed record.
  if (bundle == nullptr || result == nullptr || result->struct_size < YL_BUNDLE_RUN_RESULT_STRUCT_SIZE) {
    ylb_fail(error, YL_BUNDLE_INVALID_ARGUMENT, "bundle and initialized execution result are required");
    return YL_BUNDLE_INVALID_ARGUMENT;
  }
  // Releases the texts of an earlier run, which lets a caller reuse one record. The free leaves
  // struct_size at 0 and exit_code at 0, so the init has to follow.
  yl_bundle_run_result_free(result);
  yl_bundle_run_result_init(result);
  if (yl_bundle_is_gui_application(bundle) || yl_bundle_is_web_gui_application(bundle)) {
    ylb_fail(error, YL_BUNDLE_EXECUTION_ERROR, "GUI application bundles require their GUI-specific runner");
    return YL_BUNDLE_EXECUTION_ERROR;
  }
  // Lives in this function because the linker made by link_bundle has to survive until execute is
  // done.
  RunParts parts;
  // link_bundle returns only true or false, so the precise status is read back from the error
  // record. Without a record the result is YL_BUNDLE_LINK_ERROR.
  if (!link_bundle(bundle, config, &parts, error))
    return error != nullptr ? error->status : uint32_t{YL_BUNDLE_LINK_ERROR};
  return execute(bundle, config, &parts, result, error);
}

}  // extern "C"
