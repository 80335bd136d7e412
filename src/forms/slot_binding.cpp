/* Slot binding of form sources against their slots module, and the front-end run it shares with the
 * managed blocks of slots sources. */
#include "forms/slot_binding.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "forms/form_internal.h"
#include "runtime/platform.h"

namespace qarvi::forms {

// The destructor frees the diagnostics whether or not compile was called, so they must be
// initialised here.
SlotsFrontEnd::SlotsFrontEnd() {
  yl_diag_init(&diagnostics_);
}

// Releases in the reverse order of creation: model, tree, tokens, diagnostics. It also runs after
// compile stopped early, when the later stages have produced nothing.
SlotsFrontEnd::~SlotsFrontEnd() {
  yl_semantic_model_free(model_);
  yl_ast_free(tree_);
  yl_token_array_free(&tokens_);
  yl_diag_free(&diagnostics_);
}

// Runs lexer, parser and semantic analysis in turn and stops at the first stage that leaves an
// error. Each result goes straight into a member, so the destructor releases it after a failure
// too. Call it once per object: a second call would overwrite the first results without freeing
// them.
bool SlotsFrontEnd::compile(const char* name, const char* text) {
  tokens_ = yl_lex_source(name, text, &diagnostics_);
  if (yl_diag_has_errors(&diagnostics_)) return false;
  tree_ = yl_parse_program(&tokens_, &diagnostics_);
  if (tree_ == nullptr || yl_diag_has_errors(&diagnostics_)) return false;
  model_ = yl_semantic_analyze(tree_, &diagnostics_);
  return model_ != nullptr && !yl_diag_has_errors(&diagnostics_);
}

// The pointer leads into the diagnostics list, so use it only while this object lives.
const YLDiagItem* SlotsFrontEnd::first_diagnostic() const {
  return diagnostics_.count > 0 ? &diagnostics_.items[0] : nullptr;
}

}  // namespace qarvi::forms

namespace {

using namespace qarvi::forms;

// The order matters: entry n is compared with the slot's parameter n.
constexpr const char* kSlotParameters[] = {"sender", "event", "form"};

// Clamps before the cast, so -1 becomes 0 and not 4294967295.
uint32_t position(int32_t value) {
  return value > 0 ? static_cast<uint32_t>(value) : 0;
}

/* ": CODE: MESSAGE" with whichever of the two the diagnostic has; "" without one. */
std::string diagnostic_suffix(const YLDiagItem* item) {
  if (item == nullptr) return "";
  bool has_code = item->code[0] != '\0';
  bool has_message = item->message != nullptr && item->message[0] != '\0';
  std::string suffix = ": ";
  if (has_code) suffix += item->code;
  if (has_code && has_message) suffix += ": ";
  if (has_message) suffix += item->message;
  return suffix;
}

/* The routine's parameter list: a Parameters child, or the first child of a Block child. */
const YLAstNode* parameter_list(const YLAstNode* routine) {
  for (uint64_t i = 0; i < routine->child_count; ++i) {
    const YLAstNode* child = routine->children[i];
    if (child->kind == YL_AST_PARAMETERS) return child;
    // The child count is tested first because an empty block has no children[0] to read.
    if (child->kind == YL_AST_BLOCK && child->child_count > 0 &&
        child->children[0]->kind == YL_AST_PARAMETERS)
      return child->children[0];
  }
  // resolve_export counts a missing list as 0 parameters.
  return nullptr;
}

// Declared separately to carry the attribute: the format is parameter 5 and its arguments start at
// 6, so the compiler checks every call against its format string.
bool fail_at(YLFormError* error, YLFormStatus status, const char* code, const FormEvent& event,
             const char* format, ...) __attribute__((format(printf, 5, 6)));
// Reports at the event's own line and column with offset 0. The result is always false, so a
// caller can report and fail in one return statement.
bool fail_at(YLFormError* error, YLFormStatus status, const char* code, const FormEvent& event,
             const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  yl_form_set_error_v(error, status, code, 0, event.line, event.column, format, arguments);
  va_end(arguments);
  return false;
}

/* Checks the routine an export of the slots module names and resolves the binding to it. */
bool resolve_export(const SlotsFrontEnd& front_end, const YLSemanticExport& exported, FormEvent& event,
                    YLFormError* error) {
  const char* slot = event.slot_routine.c_str();
  if (exported.kind != YL_MODULE_SYMBOL_FUNCTION && exported.kind != YL_MODULE_SYMBOL_PROCEDURE)
    return fail_at(error, YL_FORM_SLOT_SIGNATURE_ERROR, "YLF7104", event,
                   "exported slot '%s' is not a FUNCTION or PROCEDURE", slot);
  // The lookup uses the local name, since a routine may be exported under a different one;
  // bind_event has already matched the exported name.
  const YLAstNode* routine = yl_form_find_routine_declaration(front_end.tree(), exported.local_name);
  if (routine == nullptr)
    return fail_at(error, YL_FORM_SLOT_MISSING, "YLF7103", event,
                   "export '%s' does not resolve to a local routine", slot);
  const YLAstNode* parameters = parameter_list(routine);
  size_t count = parameters != nullptr ? parameters->child_count : 0;
  if (count != 3)
    return fail_at(error, YL_FORM_SLOT_SIGNATURE_ERROR, "YLF7104", event,
                   "slot '%s' must declare exactly (sender, event, form); found %zu parameters", slot, count);
  // The names are compared ignoring ASCII case, and the message counts from 1: a wrong second name
  // gives "parameter 2 must be named 'event'".
  for (size_t n = 0; n < 3; ++n) {
    if (!yl_ascii_iequal(parameters->children[n]->text, kSlotParameters[n]))
      return fail_at(error, YL_FORM_SLOT_SIGNATURE_ERROR, "YLF7104", event,
                     "slot '%s' parameter %zu must be named '%s'", slot, n + 1, kSlotParameters[n]);
  }
  // Written only after all checks have passed, so a rejected event keeps the unresolved state that
  // bind_event gave it.
  event.resolved = true;
  event.parameter_count = 3;
  // The lookup returns only function and procedure declarations, so whatever is not a procedure is
  // a function.
  event.routine_kind =
      routine->kind == YL_AST_PROCEDURE_DECL ? YL_FORM_ROUTINE_PROCEDURE : YL_FORM_ROUTINE_FUNCTION;
  return true;
}

bool bind_event(const SlotsFrontEnd& front_end, const char* module, const FormControl& control,
                FormEvent& event, YLFormError* error) {
  // Cleared first so that binding a form again cannot leave the result of an earlier run on this
  // event.
  event.resolved = false;
  event.routine_kind = YL_FORM_ROUTINE_UNRESOLVED;
  event.parameter_count = 0;
  if (!yl_ascii_iequal(event.slot_module.c_str(), module)) {
    // An optional event aimed at another module counts as success but stays unresolved.
    if (event.optional) return true;
    return fail_at(error, YL_FORM_SLOT_MODULE_MISMATCH, "YLF7102", event,
                   "event %s.%s targets module '%s', but bind-check loaded '%s'", control.id.c_str(),
                   event.event_name.c_str(), event.slot_module.c_str(), module);
  }
  const YLSemanticModel* model = front_end.model();
  size_t exports = yl_semantic_export_count(model);
  for (size_t i = 0; i < exports; ++i) {
    YLSemanticExport exported{};
    // The first export with a matching name decides. Being optional excuses only an absent slot:
    // one that is found with a wrong kind or signature fails all the same.
    if (yl_semantic_export_at(model, i, &exported) &&
        yl_ascii_iequal(exported.exported_name, event.slot_routine.c_str()))
      return resolve_export(front_end, exported, event, error);
  }
  if (event.optional) return true;
  // Only the message depends on this search: a top-level routine of that name gives YLF7105 (not
  // exported), otherwise YLF7103 (not found).
  if (yl_form_find_routine_declaration(front_end.tree(), event.slot_routine.c_str()) != nullptr)
    return fail_at(error, YL_FORM_SLOT_NOT_EXPORTED, "YLF7105", event,
                   "slot '%s' exists but is not exported by module '%s'", event.slot_routine.c_str(), module);
  return fail_at(error, YL_FORM_SLOT_MISSING, "YLF7103", event, "required slot '%s' for %s.%s was not found",
                 event.slot_routine.c_str(), control.id.c_str(), event.event_name.c_str());
}

bool bind_compiled(YLForm* form, const char* origin, const std::string& text, YLFormError* error) {
  SlotsFrontEnd front_end;
  if (!front_end.compile(origin, text.c_str())) {
    const YLDiagItem* first = front_end.first_diagnostic();
    uint64_t offset = first != nullptr ? first->location.offset : 0;
    uint32_t line = first != nullptr ? position(first->location.line) : 1;
    uint32_t column = first != nullptr ? position(first->location.column) : 1;
    yl_form_set_error(error, YL_FORM_SLOT_SOURCE_ERROR, "YLF7101", offset, line, column,
                      "slot source is not a valid Qarvi module%s", diagnostic_suffix(first).c_str());
    return false;
  }
  const char* declared = yl_semantic_module_name(front_end.model());
  // Gives the mismatch message below something to print when the module declares no name.
  const char* module = declared != nullptr ? declared : "<none>";
  if (!yl_ascii_iequal(module, form->slots_module.c_str())) {
    yl_form_set_error(error, YL_FORM_SLOT_MODULE_MISMATCH, "YLF7102", 0, 1, 1,
                      "slot module '%s' does not match form slotsModule '%s'", module,
                      form->slots_module.c_str());
    return false;
  }
  // Events are updated in place and the first failure ends the walk, so events before it stay
  // resolved while slots_bound is false.
  for (FormControl& control : form->controls) {
    for (FormEvent& event : control.events) {
      if (!bind_event(front_end, module, control, event, error)) {
        form->slots_bound = false;
        return false;
      }
    }
  }
  // Reached also when optional events stayed unresolved, so a user of the form must still look at
  // each event's resolved field.
  form->slots_bound = true;
  return true;
}

}  // namespace

extern "C" {

// Looks only at the direct children of the tree, so a nested declaration is not found. The first
// match wins, ignoring ASCII case.
const YLAstNode* yl_form_find_routine_declaration(const YLAstNode* tree, const char* name) {
  if (tree == nullptr || name == nullptr) return nullptr;
  for (uint64_t i = 0; i < tree->child_count; ++i) {
    const YLAstNode* child = tree->children[i];
    if ((child->kind == YL_AST_FUNCTION_DECL || child->kind == YL_AST_PROCEDURE_DECL) &&
        yl_ascii_iequal(child->text, name))
      return child;
  }
  return nullptr;
}

bool yl_form_bind_slots_memory(YLForm* form, const char* origin, const char* text, size_t length,
                               YLFormError* error) {
  if (error != nullptr) yl_form_error_free(error);
  // A null text with length 0 passes here and is reported below as an empty source.
  if (form == nullptr || (text == nullptr && length != 0)) {
    yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0, "invalid slot-binding argument");
    return false;
  }
  if (length == 0) {
    yl_form_set_error(error, YL_FORM_SLOT_SOURCE_ERROR, "YLF7101", 0, 1, 1, "slot source is empty");
    return false;
  }
  // The front end takes a NUL-terminated string, so an embedded NUL would cut the source short: of
  // "ab\0cd" with length 5 only "ab" would be compiled.
  if (std::memchr(text, '\0', length) != nullptr) {
    yl_form_set_error(error, YL_FORM_SLOT_SOURCE_ERROR, "YLF7101", 0, 1, 1,
                      "slot source contains an embedded NUL byte");
    return false;
  }
  try {
    // The caller's text need not end in NUL; the copy supplies the terminator. The try block
    // covers the whole binding as well, so that a failed allocation there does not leave this C
    // function as an exception.
    std::string copy(text, length);
    return bind_compiled(form, origin != nullptr ? origin : "<slots>", copy, error);
  } catch (const std::bad_alloc&) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "out of memory copying slot source");
    return false;
  }
}

bool yl_form_bind_slots_file(YLForm* form, const char* path, YLFormError* error) {
  if (error != nullptr) yl_form_error_free(error);
  if (form == nullptr || path == nullptr) {
    yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0, "invalid slot file argument");
    return false;
  }
  YLFormLimits limits;
  yl_form_limits_init(&limits);
  size_t size = 0;
  char* text = yl_form_read_file(path, &size, &limits, error);
  // The reader was handed the error record, so no further message is set here.
  if (text == nullptr) return false;
  // Passing the size on applies the empty and NUL checks to files too, and the path serves as the
  // source name in the front end.
  bool ok = yl_form_bind_slots_memory(form, path, text, size, error);
  // The buffer belongs to this function and is freed on success and failure alike; the binding
  // worked on its own copy.
  std::free(text);
  return ok;
}

}  // extern "C"
