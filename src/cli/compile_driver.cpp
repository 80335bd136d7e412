// The driver's compile paths: source to tokens, tree, model, IR and bytecode; metadata and capability
// inference; emitting ".qbc" files; running compiled sources on the VM and the direct engines.
#include "cli/compile_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/driver.h"
#include "compiler/ast.h"
#include "compiler/lexer.h"
#include "compiler/lock_lowering.h"
#include "compiler/lowering.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "compiler/thread_lowering.h"
#include "engines/ir_executor.h"
#include "engines/tree_interpreter.h"
#include "program/bytecode_disasm.h"
#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/ir_print.h"
#include "program/ir_verify.h"
#include "program/semver.h"
#include "runtime/builtin_catalog.h"
#include "runtime/diagnostics.h"
#include "runtime/platform.h"
#include "runtime/value.h"
#include "vm/vm.h"

namespace {

// Carries one source text from characters to tokens, tree, model, IR and a loaded bytecode module,
// and stops at the stage a caller asked for to print, run or write the result. A CompileState owns
// the output of each stage; the stage methods must run in order, since each reads what the one
// before it stored, and errors in the shared diagnostics block analysis and what follows. The
// source lowerings come first and can replace the text, which moves a run from the direct engines
// to the VM. Module entries run the chain through CompileState::compile and own what it returns.
const char* plural(uint64_t count, const char* suffix) {
  return count == 1 ? "" : suffix;
}

const char* or_source(const char* path) {
  return path != nullptr && path[0] != '\0' ? path : "<source>";
}

// Write options with the import and export records they point to.
struct ModuleOptions {
  // The options point into the two arrays below, so all three are filled, used and cleared
  // together. Copying is deleted because two holders would free the same arrays.
  YLBytecodeWriteOptions options{};
  YLBytecodeImportSpec* imports = nullptr;
  YLBytecodeExportSpec* exports = nullptr;
  ModuleOptions() = default;
  ModuleOptions(const ModuleOptions&) = delete;
  ModuleOptions& operator=(const ModuleOptions&) = delete;
  ~ModuleOptions() { clear(); }
  // Resetting the options along with the arrays leaves no pointer to freed records behind, and
  // makes a second clear harmless because free accepts NULL.
  void clear() {
    std::free(imports);
    std::free(exports);
    imports = nullptr;
    exports = nullptr;
    options = YLBytecodeWriteOptions{};
  }
};

// Kinds 1 to 6 pass through and anything else becomes 0: 6 stays 6, while 7 gives 0.
uint32_t known_kind(uint32_t kind) {
  return kind >= 1 && kind <= 6 ? kind : 0;
}

// Copies each import of the model into a write record. The record's texts are the model's own
// pointers, so the model has to outlive the encoding. False means only that the allocation failed;
// a source without imports succeeds and leaves the array NULL.
bool fill_imports(ModuleOptions& out, const YLSemanticModel* model) {
  size_t count = yl_semantic_import_count(model);
  if (count == 0) return true;
  // calloc zeroes each record, so fields not assigned below hold 0, and it fails rather than
  // wrapping when count times the record size overflows.
  out.imports = static_cast<YLBytecodeImportSpec*>(std::calloc(count, sizeof(YLBytecodeImportSpec)));
  if (out.imports == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    YLSemanticImport import{};
    yl_semantic_import_at(model, i, &import);
    YLBytecodeImportSpec& entry_spec = out.imports[i];
    entry_spec.struct_size = YL_BYTECODE_IMPORT_SPEC_STRUCT_SIZE;
    entry_spec.module_name = import.module_name;
    entry_spec.version_constraint = import.version_constraint;
    entry_spec.symbol = import.symbol;
    entry_spec.local_name = import.local_name;
    entry_spec.kind = known_kind(import.kind);
    entry_spec.optional = import.optional != 0 ? 1 : 0;
  }
  // The options receive the array and its count only once the records are filled; until then they
  // describe no imports.
  out.options.imports = out.imports;
  out.options.import_count = count;
  return true;
}

// Works as fill_imports does, with the names crossing over: the name seen by other modules becomes
// the record's symbol, and the name used inside this source becomes its target.
bool fill_exports(ModuleOptions& out, const YLSemanticModel* model) {
  size_t count = yl_semantic_export_count(model);
  if (count == 0) return true;
  out.exports = static_cast<YLBytecodeExportSpec*>(std::calloc(count, sizeof(YLBytecodeExportSpec)));
  if (out.exports == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    YLSemanticExport exported{};
    yl_semantic_export_at(model, i, &exported);
    YLBytecodeExportSpec& entry_spec = out.exports[i];
    entry_spec.struct_size = YL_BYTECODE_EXPORT_SPEC_STRUCT_SIZE;
    entry_spec.symbol = exported.exported_name;
    entry_spec.target_name = exported.local_name;
    entry_spec.kind = known_kind(exported.kind);
  }
  out.options.exports = out.exports;
  out.options.export_count = count;
  return true;
}

// Metadata of a compiled module: the given name and version, else the declared ones; a named module
// exports exactly what it declares. The texts stay borrowed from the model and the caller.
bool driver_module_options_init(ModuleOptions& out, const YLSemanticModel* model, const YLIrModule* ir,
                                const char* module_name, const char* version) {
  // Clearing first lets a holder be filled again without leaking the arrays of an earlier fill.
  out.clear();
  yl_bytecode_write_options_init(&out.options);
  // Name and version fall back separately. With a given name "app", no given version and a source
  // that declares 1.2.0, the module becomes app 1.2.0.
  const char* name =
      module_name != nullptr && module_name[0] != '\0' ? module_name : yl_semantic_module_name(model);
  const char* declared_version =
      version != nullptr && version[0] != '\0' ? version : yl_semantic_module_version(model);
  out.options.module_name = name;
  // An absent or empty version leaves the value set by yl_bytecode_write_options_init in place.
  if (declared_version != nullptr && declared_version[0] != '\0')
    out.options.module_version = declared_version;
  // Only a non-empty name, given or declared, marks the metadata as declared; a version alone does
  // not.
  out.options.metadata_declared = name != nullptr && name[0] != '\0' ? 1 : 0;
  out.options.required_capabilities = yl_driver_module_capabilities(ir, model);
  // If the exports cannot be allocated, the imports may already be; clearing here hands the caller
  // an empty holder instead of a half-filled one.
  if (!fill_imports(out, model) || !fill_exports(out, model)) {
    out.clear();
    return false;
  }
  return true;
}

// Everything one compile holds, freed in reverse order of the stages.
struct CompileState {
  // Borrowed from the caller, or the fixed "<source>" text when the caller has no name. The source
  // buffer beside it is owned and must come from malloc, because the destructor and apply_lowering
  // release it with free.
  const char* path = nullptr;
  char* source = nullptr;
  FILE* messages = stderr; /* where diagnostics and bytecode errors go; NULL drops them */
  YLDiag diagnostics{};
  YLTokenArray tokens{};
  YLAstNode* tree = nullptr;
  YLSemanticModel* model = nullptr;
  YLIrModule* ir = nullptr;
  // Owned until compile hands it out, which sets this back to NULL. In the run modes it stays here
  // and is freed with the rest of the state.
  YLBytecodeModule* module = nullptr;
  bool rewritten = false; /* a source lowering rewrote the text: it runs on the VM */

  // Takes ownership of the source at once, so every later return, early or not, releases it
  // through the destructor.
  CompileState(const char* source_path, char* owned_source)
      : path(or_source(source_path)), source(owned_source) {
    yl_diag_init(&diagnostics);
  }
  CompileState(const CompileState&) = delete;
  CompileState& operator=(const CompileState&) = delete;
  ~CompileState() {
    // A state abandoned after any stage can be destroyed: stages that did not run have left their
    // pointer NULL or their array empty. The source goes last because the diagnostics are printed
    // against it and earlier stages were built from it.
    yl_bytecode_module_free(module);
    yl_ir_module_free(ir);
    yl_semantic_model_free(model);
    yl_ast_free(tree);
    yl_token_array_free(&tokens);
    yl_diag_free(&diagnostics);
    std::free(source);
  }

  bool has_errors() const { return yl_diag_has_errors(&diagnostics); }
  void print_diagnostics() const {
    // The excerpts come from the current source, so after a rewriting lowering they show the
    // rewritten text.
    if (messages != nullptr && diagnostics.count > 0) yl_diag_print_source(&diagnostics, source, messages);
  }

  // The LOCK-block lowering, then the named-thread lowering; false after printing a refusal.
  bool lower_source() {
    // The second lowering reads whatever text the first one left, and is skipped when the first
    // refuses. This has to happen before lex, since the tokens are made from the final text.
    return apply_lowering(qarvi_sync_lower_source, "QSY4101") &&
           apply_lowering(qarvi_named_threads_lower_source, "QTH4101");
  }

  void lex() { tokens = yl_lex_source(path, source, &diagnostics); }
  void parse() { tree = yl_parse_program(&tokens, &diagnostics); }
  void analyze() { model = yl_semantic_analyze(tree, &diagnostics); }

  // Lowers and verifies; false (diagnostics printed) when either reports an error.
  bool lower_and_verify() {
    // The verifier sees only IR that was lowered without errors. Printing comes after both steps,
    // so warnings appear on success too, and callers must not print the diagnostics again.
    ir = yl_ir_lower_program(tree, model, &diagnostics);
    if (ir != nullptr && !has_errors()) yl_ir_verify(ir, &diagnostics);
    print_diagnostics();
    return ir != nullptr && !has_errors();
  }

  // Encodes and loads the IR as a bytecode module; false after printing why.
  bool encode(const char* module_name, const char* version) {
    // The holder lives to the end of this method, so its record arrays are still there while
    // yl_bytecode_from_ir reads them. The model must still be alive as well, because the names in
    // those records are borrowed from it.
    ModuleOptions options;
    if (!driver_module_options_init(options, model, ir, module_name, version)) {
      if (messages != nullptr) std::fputs("error: cannot allocate bytecode module metadata\n", messages);
      return false;
    }
    YLBytecodeLoadOptions load_options;
    yl_bytecode_load_options_init(&load_options);
    YLBytecodeError error;
    yl_bytecode_error_init(&error);
    // The result is stored in the state, not returned, so a module that is then run or
    // disassembled is freed by the destructor. The error text is printed before the error record
    // is freed.
    module = yl_bytecode_from_ir(ir, &options.options, &load_options, &error);
    if (module == nullptr && messages != nullptr) yl_bytecode_error_print(&error, messages);
    yl_bytecode_error_free(&error);
    return module != nullptr;
  }

  // Every stage up to a loaded module, as the compile entry points run them.
  YLBytecodeModule* compile(const char* module_name, const char* version) {
    // A refusal has already printed its own message and no diagnostics exist yet, so there is
    // nothing more to report.
    if (!lower_source()) return nullptr;
    lex();
    // Parsing goes ahead even when the lexer reported errors, so one attempt can report problems
    // of both stages. Analysis and IR lowering wait for a diagnostics list free of errors.
    parse();
    if (!has_errors()) analyze();
    if (!has_errors()) ir = yl_ir_lower_program(tree, model, &diagnostics);
    // A NULL IR is tested apart from the errors, so a lowering that yields nothing ends here even
    // without a diagnostic.
    if (has_errors() || ir == nullptr) {
      print_diagnostics();
      return nullptr;
    }
    yl_ir_verify(ir, &diagnostics);
    // This is reached only when the failure branch above was not taken, so each compile prints its
    // list once, warnings of a successful one included.
    print_diagnostics();
    if (has_errors() || !encode(module_name, version)) return nullptr;
    // The module is detached from the state, otherwise the destructor would free what the caller
    // is about to receive.
    YLBytecodeModule* result = module;
    module = nullptr;
    return result;
  }

 private:
  using Lowering = char* (*)(const char* source, const char* source_name, char* error_buffer,
                             size_t capacity);

  // A rewritten text replaces the source; none with an empty message leaves it as it is.
  bool apply_lowering(Lowering lowering, const char* code) {
    // A lowering has three outcomes: new text, NULL with an empty message for "nothing to change",
    // and NULL with a message for a refusal. The buffer starts uninitialised and its first byte is
    // read after a NULL result, so a lowering has to write at least the terminator.
    char message[256];
    char* lowered = lowering(source, path, message, sizeof message);
    if (lowered == nullptr) {
      if (message[0] == '\0') return true;
      std::fprintf(stderr, "%s: error %s: %s\n", path, code, message);
      return false;
    }
    // The old text is freed only after the lowering returned, since it was the input. The flag is
    // set by either lowering and stays set, even when the other one changes nothing.
    std::free(source);
    source = lowered;
    rewritten = true;
    return true;
  }
};

// The source must be text: an embedded NUL byte would silently cut it short for the lexer.
bool has_embedded_nul(const char* bytes, size_t length) {
  return std::memchr(bytes, '\0', length) != nullptr;
}

char* read_source(const char* path) {
  size_t size = 0;
  // The size read from the file is what makes the NUL check possible: strlen would stop at the
  // very byte being looked for. On success the caller owns the text.
  char* text = yl_read_file(path, &size);  // prints its own error line
  if (text != nullptr && has_embedded_nul(text, size)) {
    std::fprintf(stderr, "%s: error: source contains an embedded NUL byte\n", path);
    std::free(text);
    return nullptr;
  }
  return text;
}

// Takes over `source` (freed in every case).
YLBytecodeModule* compile_module_owned_source(const char* source_name, char* source, const char* module_name,
                                              const char* version, FILE* messages) {
  // The state takes the source in its constructor and frees it when this function returns, whether
  // or not a module came out. The message stream has to be set before compile, as it starts as
  // standard error.
  CompileState state(source_name, source);
  state.messages = messages;
  return state.compile(module_name, version);
}

// Prints why a source is refused, after its name when there is one, to `messages` (NULL: nowhere).
void refuse_source(FILE* messages, const char* source_name, const char* reason) {
  if (messages == nullptr) return;
  if (source_name != nullptr)
    std::fprintf(messages, "%s: error: %s\n", source_name, reason);
  else
    std::fprintf(messages, "error: %s\n", reason);
}

// The options of a direct engine: the limits and the call-trace switch of every command-line run. False
// when a limit setting is refused (the reason printed).
bool engine_options_from_environment(YLEngineOptions* options) {
  // The limits are written straight into the options, so these must already be initialised: an
  // unset call depth leaves the engine's default standing.
  if (!yl_application_execution_limits(&options->step_limit, &options->call_depth_limit,
                                       options->trace_stream))
    return false;
  options->trace_calls = yl_driver_trace_calls_requested() ? 1 : 0;
  return true;
}

// A direct engine's result as the exit status: the program's own, or 1 after printing its ERROR.
int engine_run_status(YLVmExecutionResult& result, const char* source, const char* without_error) {
  // The error is read out of the result, so callers free the result only after this returns. A
  // failed run gives 1 whatever exit code it carries; a successful one passes its code on
  // unchanged.
  int status = result.exit_code;
  if (!result.success) {
    const YLRuntimeError* error = yl_value_as_error(&result.value);
    if (error != nullptr)
      yl_runtime_error_print(error, source, stderr);
    else
      std::fprintf(stderr, "runtime error: %s\n", without_error);
    status = 1;
  }
  return status;
}

// Mode 6: the verified IR on the IR executor.
int run_on_ir_executor(const CompileState& state) {
  // Needs the IR that lower_and_verify stored. The diagnostics were printed there, so they are not
  // repeated here. A refused limit ends with 2 before anything runs.
  YLIrExecutionOptions options;
  yl_ir_execution_options_init(&options);
  if (!engine_options_from_environment(&options)) return 2;
  YLIrExecutionResult result = yl_ir_execute_program(state.ir, &options);
  const int status = engine_run_status(result, state.source, "IR execution failed without an error object");
  yl_ir_execution_result_free(&result);
  return status;
}

// Mode 9: the syntax tree on the tree interpreter, after printing any warnings of the analysis.
int run_on_tree_interpreter(const CompileState& state) {
  // This path skips lower_and_verify, which prints the diagnostics in the IR modes, so the
  // warnings have to be printed here.
  state.print_diagnostics();
  YLInterpreterOptions options;
  yl_interpreter_options_init(&options);
  if (!engine_options_from_environment(&options)) return 2;
  YLInterpreterResult result = yl_interpret_program(state.tree, &options);
  const int status = engine_run_status(result, state.source, "execution failed without an error object");
  yl_interpret_result_free(&result);
  return status;
}

// The first module that a source imports routines, classes or globals from without OPTIONAL: a run of
// the source alone cannot link it. NULL when there is none.
const char* first_required_module_import(const YLSemanticModel* model) {
  // Imports are tried in source-model order and the first match wins. The range test relies on the
  // linkable symbol kinds having adjacent values from FUNCTION to GLOBAL. The returned name
  // belongs to the model.
  for (size_t i = 0; i < yl_semantic_import_count(model); ++i) {
    YLSemanticImport import{};
    if (yl_semantic_import_at(model, i, &import) && import.optional == 0 &&
        import.kind >= YL_MODULE_SYMBOL_FUNCTION && import.kind <= YL_MODULE_SYMBOL_GLOBAL)
      return import.module_name;
  }
  return nullptr;
}

// A run that failed while the source imports from other modules: the engines only say that the import
// needs a linked module set, so say how to run it with its modules.
int explain_unlinked_imports(const CompileState& state, int status) {
  // Success skips the search. Any nonzero status counts, including one the program chose itself,
  // so the note is an addition to the engine's report and the status is returned unchanged.
  const char* imported = status != 0 ? first_required_module_import(state.model) : nullptr;
  if (imported != nullptr)
    std::fprintf(stderr,
                 "note: a run of one source does not link the module '%s' that it imports: build each "
                 "module with 'qarvic build' and run the entry module's .qbc with 'ziruzed', which links "
                 "the modules beside it\n",
                 imported);
  return status;
}

// Modes 4 to 8 after a successful analysis.
int process_ir_modes(CompileState& state, int mode) {
  // Each mode below needs verified IR, so this runs first; it has printed the reason when it
  // fails.
  if (!state.lower_and_verify()) return 1;
  if (mode == YL_DRIVER_SOURCE_VERIFY_IR) {
    uint64_t functions = yl_ir_module_function_count(state.ir);
    uint64_t classes = yl_ir_module_class_count(state.ir);
    std::printf("IR verification OK: %s (%zu function%s, %zu class%s)\n", state.path,
                static_cast<size_t>(functions), plural(functions, "s"), static_cast<size_t>(classes),
                plural(classes, "es"));
    return 0;
  }
  if (mode == YL_DRIVER_SOURCE_IR) {
    yl_ir_print(state.ir, stdout);
    return 0;
  }
  // A rewritten source does not stop here in the IR run mode. It falls through to the encoding, is
  // not a disassembly request, and so ends on the VM.
  if (mode == YL_DRIVER_SOURCE_RUN_IR && !state.rewritten)
    return explain_unlinked_imports(state, run_on_ir_executor(state));
  // No name or version is given, so the metadata comes from the source's own declaration.
  if (!state.encode(nullptr, nullptr)) return 1;
  if (mode == YL_DRIVER_SOURCE_DISASSEMBLE) {
    yl_bytecode_disassemble(state.module, stdout);
    return 0;
  }
  // The source text goes along so that a runtime error can be shown against it; profiling stays
  // off.
  return explain_unlinked_imports(state,
                                  yl_driver_execute_bytecode_module(state.module, state.source, false));
}

// Compiles and writes one module; nothing is written unless the whole module compiled.
int emit_bytecode_file(const char* source_path, const char* output_path, const char* module_name,
                       const char* version) {
  // The output path is checked before compiling, so a missing one costs no work and gives the
  // usage status 2, while later failures give 1.
  if (output_path == nullptr || output_path[0] == '\0') {
    std::fputs("error: an output path is required\n", stderr);
    return 2;
  }
  YLBytecodeModule* module = yl_driver_compile_module(source_path, module_name, version);
  if (module == nullptr) return 1;
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  int status = 0;
  // The folder is checked before the write so that the user is told which folder is at fault. The
  // error record is already initialised here, so freeing it below is valid even when no write was
  // tried.
  if (!yl_driver_require_output_folder(output_path)) {
    status = 1;
  } else if (yl_bytecode_write_file(module, output_path, &error)) {
    uint64_t functions = yl_bytecode_module_function_count(module);
    uint64_t classes = yl_bytecode_module_class_count(module);
    std::printf("Bytecode emitted: %s (%zu function%s, %zu class%s)\n", output_path,
                static_cast<size_t>(functions), plural(functions, "s"), static_cast<size_t>(classes),
                plural(classes, "es"));
  } else {
    yl_bytecode_error_print(&error, stderr);
    status = 1;
  }
  yl_bytecode_error_free(&error);
  yl_bytecode_module_free(module);
  return status;
}

}  // namespace

extern "C" {

YLCapabilityMask yl_driver_capabilities_for_builtin(const char* name) {
  // A name that is not a built-in finds no row and so adds no capability bits.
  const YLBuiltinRow* row = yl_builtin_row_for_id(yl_builtin_id_for_name(name));
  return row != nullptr ? row->needs : 0;
}

YLCapabilityMask yl_driver_module_capabilities(const YLIrModule* ir, const YLSemanticModel* model) {
  YLCapabilityMask mask = 0;
  // The loop condition tests the IR pointer, so a NULL module contributes nothing and the imports
  // are still examined.
  for (uint64_t f = 0; ir != nullptr && f < ir->function_count; ++f) {
    const YLIrFunction& function = ir->functions[f];
    for (uint64_t b = 0; b < function.block_count; ++b) {
      const YLIrBlock& block = function.blocks[b];
      for (uint64_t i = 0; i < block.instruction_count; ++i) {
        const YLIrInstruction& instruction = block.instructions[i];
        // The instruction's text holds the built-in's name. Bits are merged with OR, so repeated
        // calls change nothing: needs of 1 and 4 give 5, however often each is called.
        if (instruction.opcode == YL_IR_OP_CALL_BUILTIN)
          mask |= yl_driver_capabilities_for_builtin(instruction.text);
      }
    }
  }
  for (size_t i = 0; i < yl_semantic_import_count(model); ++i) {
    YLSemanticImport import{};
    // A built-in that is imported but not called still adds its needs.
    if (yl_semantic_import_at(model, i, &import) && import.kind == YL_MODULE_SYMBOL_BUILTIN) {
      mask |= yl_driver_capabilities_for_builtin(import.symbol);
    }
  }
  return mask;
}

int yl_driver_process_file(int mode, const char* path) {
  if (path == nullptr || path[0] == '\0') {
    std::fputs("error: a source path is required\n", stderr);
    return 2;
  }
  // Only negative modes are refused. Large ones are accepted and treated as the tree
  // interpreter's: mode 12 acts as mode 9.
  if (mode < 0) {
    std::fprintf(stderr, "error: unknown source processing mode %d\n", mode);
    return 2;
  }
  char* source = read_source(path);
  if (source == nullptr) return 1;
  CompileState state(path, source);
  // From here the state owns the source, so the many returns below need no cleanup of their own.
  if (!state.lower_source()) return 1;

  state.lex();
  // The listing is printed even when the lexer found errors, so it can help to locate them; the
  // status still reports them.
  if (mode == YL_DRIVER_SOURCE_TOKENS) {
    yl_print_tokens(&state.tokens, stdout);
    state.print_diagnostics();
    return state.has_errors() ? 1 : 0;
  }
  state.parse();
  if (state.has_errors()) {
    state.print_diagnostics();
    return 1;
  }
  if (mode == YL_DRIVER_SOURCE_TREE) {
    yl_ast_print(state.tree, stdout);
    return 0;
  }
  state.analyze();
  if (state.has_errors()) {
    state.print_diagnostics();
    return 1;
  }
  // Both modes stop after analysis and build no IR. Their warnings are printed before the result
  // and do not change the status 0.
  if (mode == YL_DRIVER_SOURCE_MODEL || mode == YL_DRIVER_SOURCE_CHECK) {
    state.print_diagnostics();
    if (mode == YL_DRIVER_SOURCE_MODEL) {
      yl_semantic_model_print(state.model, stdout);
    } else {
      uint64_t warnings = state.diagnostics.warning_count;
      std::printf("Semantic check OK: %s (%zu warning%s)\n", path, static_cast<size_t>(warnings),
                  plural(warnings, "s"));
    }
    return 0;
  }
  // The tree interpreter takes the source only when no lowering changed it. A rewritten one is
  // passed on as a VM run, so mode 9 then goes through IR and bytecode like mode 8.
  if (mode >= YL_DRIVER_SOURCE_INTERPRET && !state.rewritten)
    return explain_unlinked_imports(state, run_on_tree_interpreter(state));
  return process_ir_modes(state, mode >= YL_DRIVER_SOURCE_INTERPRET ? YL_DRIVER_SOURCE_RUN_VM : mode);
}

YLBytecodeModule* yl_driver_compile_module(const char* path, const char* module_name, const char* version) {
  if (path == nullptr || path[0] == '\0') {
    std::fputs("error: a source path is required\n", stderr);
    return nullptr;
  }
  // A failed read has printed its reason. After a successful one the text's ownership moves to the
  // compile helper, so it must not be freed here.
  char* source = read_source(path);
  if (source == nullptr) return nullptr;
  return compile_module_owned_source(path, source, module_name, version, stderr);
}

YLBytecodeModule* yl_driver_compile_module_memory(const char* source_name, const char* bytes, size_t length,
                                                  const char* module_name, const char* version) {
  return yl_driver_compile_module_memory_to(stderr, source_name, bytes, length, module_name, version);
}

YLBytecodeModule* yl_driver_compile_module_memory_to(FILE* messages, const char* source_name,
                                                     const char* bytes, size_t length,
                                                     const char* module_name, const char* version) {
  // Without a usable name the message cannot be prefixed, so NULL is passed for it. Empty text is
  // accepted: a length of 0 with non-NULL bytes compiles "".
  if (source_name == nullptr || source_name[0] == '\0' || bytes == nullptr) {
    refuse_source(messages, nullptr, "invalid in-memory module source");
    return nullptr;
  }
  // The length is checked first so that a bogus one is never scanned.
  if (length == SIZE_MAX) {
    refuse_source(messages, source_name, "source is too large");
    return nullptr;
  }
  if (has_embedded_nul(bytes, length)) {
    refuse_source(messages, source_name, "source contains an embedded NUL byte");
    return nullptr;
  }
  // The caller's bytes need not be terminated and stay the caller's. The copy adds the terminator
  // that the lexer needs and can be freed or replaced by the compile state.
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    refuse_source(messages, source_name, "cannot allocate source buffer");
    return nullptr;
  }
  std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return compile_module_owned_source(source_name, copy, module_name, version, messages);
}

int yl_driver_emit_bytecode(const char* source_path, const char* output_path) {
  return emit_bytecode_file(source_path, output_path, nullptr, nullptr);
}

int yl_driver_emit_bytecode_module(const char* source_path, const char* output_path, const char* module_name,
                                   const char* version) {
  // Both values are checked before the source is read. An empty one would otherwise fall back
  // silently to the source's declaration.
  if (module_name == nullptr || module_name[0] == '\0' || version == nullptr || version[0] == '\0') {
    std::fputs("error: module name and version must not be empty\n", stderr);
    return 2;
  }
  if (!yl_driver_require_semantic_version("module version", version)) return 2;
  return emit_bytecode_file(source_path, output_path, module_name, version);
}

bool yl_driver_require_output_folder(const char* output_path) {
  const std::string_view path = output_path != nullptr ? output_path : "";
  // The folder is everything before the last slash: "out/a.qbc" gives "out", and "/a.qbc" keeps
  // its one slash and gives "/". A bare "a.qbc" goes to the current folder, which needs no check.
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return true;
  // A string is built because the view into the path has no terminator at the cut, and the
  // platform calls take C strings.
  const std::string folder(path.substr(0, slash == 0 ? 1 : slash));
  if (yl_platform_directory_exists(folder.c_str())) return true;
  // The folder test has already failed here, so an existing entry of that name is something else,
  // which deserves a different message from a missing one.
  if (yl_platform_file_exists(folder.c_str()))
    std::fprintf(stderr, "error: cannot write '%s': '%s' is not a folder\n", output_path, folder.c_str());
  else
    std::fprintf(stderr, "error: cannot write '%s': folder '%s' does not exist\n", output_path,
                 folder.c_str());
  return false;
}

bool yl_driver_require_semantic_version(const char* what, const char* version) {
  // The validity check also receives a NULL version; only the message replaces it with an empty
  // text, as %s must not be given NULL.
  if (yl_semver_is_valid(version)) return true;
  std::fprintf(stderr, "error: invalid %s '%s'; expected MAJOR.MINOR.PATCH, such as 1.0.0\n", what,
               version != nullptr ? version : "");
  return false;
}

}  // extern "C"
