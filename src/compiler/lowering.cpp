/* IR lowering of a whole program: module globals, classes and routines, slot preparation and the
 * loop over pending bodies (routines first, then the closures they create). */
#include "compiler/lowering.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "compiler/lowering_internal.h"
#include "runtime/platform.h"

namespace qarvi_lowering {

// Formats the message first, cutting it to 511 characters, and passes it on through "%s" so that a
// percent sign in a name is not read as a format again. Reporting does not stop the lowering;
// yl_ir_lower_program looks for errors once all bodies are done.
void report(Context& context, const YLAstNode* node, const char* code, const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  uint64_t span_length = has_text(node) ? std::strlen(node->text) : 1;
  YLSourceLocation location = node != nullptr ? node->location : YLSourceLocation{nullptr, 0, 0, 0};
  yl_diag_add_ex(context.diagnostics, YL_DIAG_ERROR, code, span_length, location, "%s", message);
}

void move_span_to(Context& context, const YLAstNode* node) {
  YLSourceSpan& span = context.builder.span;
  if (node == nullptr) {
    span = YLSourceSpan{{context.module()->source_name, 0, 1, 1}, 1};
    return;
  }
  const YLSourceLocation& at = node->location;
  span.location.path = at.path != nullptr ? at.path : "<source>";
  span.location.offset = at.offset;
  span.location.line = at.line > 0 ? at.line : 1;
  span.location.column = at.column != 0 ? at.column : 1;
  span.length = has_text(node) ? std::strlen(node->text) : 1;
}

const char* type_or_any(const char* type_name) {
  return type_name != nullptr && type_name[0] != '\0' ? type_name : "ANY";
}

// Compares names without regard to ASCII case. The index returned is also the slot's id, because
// append_slot numbers slots by their position. A null function or name counts as not found.
uint32_t find_slot(const YLIrFunction* function, const char* name) {
  if (function == nullptr || name == nullptr) return YL_IR_NONE;
  for (uint64_t i = 0; i < function->slot_count; ++i) {
    if (yl_ascii_iequal(function->slots[i].name, name)) return static_cast<uint32_t>(i);
  }
  return YL_IR_NONE;
}

// Ignores ASCII case as find_slot does, so PUBLIC total and PUBLIC Total are one global.
bool has_global(const YLIrModule* module, const char* name) {
  if (name == nullptr) return false;
  for (uint64_t i = 0; i < module->global_count; ++i) {
    if (yl_ascii_iequal(module->global_names[i], name)) return true;
  }
  return false;
}

// Adds the slot without looking for a duplicate; callers that may meet a name twice check with
// find_slot first. The parameter and capture counts and the receiver slot of the function are
// updated here, so slots should be added only through this function.
uint32_t append_slot(Context& context, uint32_t function_id, const YLAstNode* node, const char* name,
                     const char* type_name, uint32_t storage) {
  YLIrFunction* function = context.function(function_id);
  move_span_to(context, node);
  // The table call takes the address of a void pointer, so the slot pointer goes through a local
  // and is written back. The items may have moved, so a slot pointer or reference taken before
  // this point must not be used after it.
  void* items = function->slots;
  yl_ir_table_reserve(&items, &function->slot_capacity, function->slot_count + 1, sizeof(YLIrSlot));
  function->slots = static_cast<YLIrSlot*>(items);
  // The id is the count before the increment: the third slot of a function gets id 2.
  auto id = static_cast<uint32_t>(function->slot_count);
  YLIrSlot& slot = function->slots[function->slot_count++];
  slot.id = id;
  slot.storage = storage;
  slot.name = yl_xstrdup(name);
  slot.type_name = yl_xstrdup(type_or_any(type_name));
  slot.span = context.builder.span;
  // The span copied above still borrows its path, so the slot gets a string of its own, as it does
  // for the name and the type.
  slot.span.location.path = yl_xstrdup(context.builder.span.location.path);
  if (storage == YL_IR_STORAGE_PARAMETER) ++function->parameter_count;
  if (storage == YL_IR_STORAGE_CAPTURE) ++function->capture_count;
  if (storage == YL_IR_STORAGE_RECEIVER) function->receiver_slot = id;
  return id;
}

// Makes the key of the routines map: "Main" and "MAIN" both give "MAIN", and a null name gives an
// empty key. Bytes outside a to z stay as they are, whatever the locale.
std::string routine_key(const char* name) {
  std::string key(name != nullptr ? name : "");
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

namespace {

// Adds a slot unless the function has one of that name already (the first declaration wins).
void declare_slot(Context& context, uint32_t function_id, const YLAstNode* node, const char* name,
                  const char* type_name, uint32_t storage) {
  if (find_slot(context.function(function_id), name) != YL_IR_NONE) return;
  append_slot(context, function_id, node, name, type_name, storage);
}

// Step 1: every VarDecl under a Public node, anywhere outside code blocks, is a module global.
void collect_globals(Context& context, const YLAstNode* node) {
  if (node == nullptr || node->kind == YL_AST_CODE_BLOCK) return;
  for (uint64_t i = 0; i < node->child_count; ++i) {
    const YLAstNode* child = node->children[i];
    // The check against existing globals lets the first declaration fix the type; a later PUBLIC
    // of the same name adds nothing.
    if (node->kind == YL_AST_PUBLIC && child != nullptr && child->kind == YL_AST_VAR_DECL &&
        has_text(child) && !has_global(context.module(), child->text)) {
      yl_ir_add_global(&context.builder, child->text, type_or_any(child->type_name));
    }
    collect_globals(context, child);
  }
}

// Captures start out empty. Adding an entry can move the whole vector, so a PendingBody reference
// must not be held across this call.
void add_pending(Context& context, BodyKind kind, const YLAstNode* declaration, const YLAstNode* expression,
                 uint32_t function_id) {
  context.pending.push_back(PendingBody{kind, declaration, expression, function_id, {}});
}

void mark_async(Context& context, const YLAstNode* declaration, uint32_t function_id) {
  if ((declaration->flags & YL_AST_FLAG_ASYNC) != 0) yl_ir_set_async(&context.builder, function_id, true);
}

// A written return type is used as it stands; without one a function returns ANY and a procedure
// VOID. A second routine of the same name still gets its own function and pending body, but the
// map keeps pointing to the first.
void register_routine(Context& context, const YLAstNode* declaration) {
  bool is_function = declaration->kind == YL_AST_FUNCTION_DECL;
  const char* return_type = declaration->type_name != nullptr && declaration->type_name[0] != '\0'
                                ? declaration->type_name
                                : (is_function ? "ANY" : "VOID");
  move_span_to(context, declaration);
  uint32_t kind = is_function ? YL_IR_FUNCTION_KIND_FUNCTION : YL_IR_FUNCTION_KIND_PROCEDURE;
  uint32_t id = yl_ir_add_function(&context.builder, kind, declaration->text, return_type);
  context.routines.emplace(routine_key(context.function(id)->name), id);  // the first one of a name stays
  mark_async(context, declaration, id);
  add_pending(context, BodyKind::Declaration, declaration, nullptr, id);
}

// An untyped METHOD returns what its RETURN computes, as an untyped FUNCTION does (its body still ends in
// a NULL return when it can reach its end).
void register_method(Context& context, uint32_t class_id, const YLAstNode* method) {
  const char* return_type = type_or_any(method->type_name);
  move_span_to(context, method);
  uint32_t id =
      yl_ir_add_method(&context.builder, class_id, has_text(method) ? method->text : "<method>", return_type);
  mark_async(context, method, id);
  add_pending(context, BodyKind::Declaration, method, nullptr, id);
}

// An initial value is lowered as a function of its own: a property Count with a value gets the
// initializer "$property$Count" and a pending body for the expression. The initializer is added
// first because the property records its id. Without a value it records YL_IR_NONE and no body is
// queued.
void register_property(Context& context, uint32_t class_id, const YLAstNode* property) {
  move_span_to(context, property);
  uint32_t initializer = YL_IR_NONE;
  const YLAstNode* initial_value = child_at(property, 0);
  if (initial_value != nullptr) {
    char name[512];
    std::snprintf(name, sizeof name, "$property$%s", has_text(property) ? property->text : "value");
    initializer =
        yl_ir_add_property_initializer(&context.builder, class_id, name, type_or_any(property->type_name));
    add_pending(context, BodyKind::PropertyInitializer, property, initial_value, initializer);
  }
  yl_ir_add_property(&context.builder, class_id, has_text(property) ? property->text : "<property>",
                     type_or_any(property->type_name), initializer);
}

// Finds the class that the first loop of register_declarations added. Only its id is kept for the
// loop, so the code does not depend on the class table staying in place while members are added.
void register_class_members(Context& context, const YLAstNode* declaration) {
  const YLIrClass* klass = yl_ir_find_class(context.module(), declaration->text);
  if (klass == nullptr) return;
  uint32_t class_id = klass->id;
  for (uint64_t i = 0; i < declaration->child_count; ++i) {
    const YLAstNode* member = declaration->children[i];
    if (member == nullptr) continue;
    if (member->kind == YL_AST_METHOD_DECL) register_method(context, class_id, member);
    if (member->kind == YL_AST_PROPERTY_DECL) register_property(context, class_id, member);
  }
}

// Step 2: classes first (so that member lookups and NEW find every class), then routines and members.
void register_declarations(Context& context, const YLAstNode* program) {
  for (uint64_t i = 0; i < program->child_count; ++i) {
    const YLAstNode* node = program->children[i];
    if (node == nullptr || node->kind != YL_AST_CLASS_DECL) continue;
    move_span_to(context, node);
    yl_ir_add_class(&context.builder, has_text(node) ? node->text : "<class>", node->type_name);
  }
  // Only direct children of the program are registered. Their bodies are queued in source order,
  // with the members of a class at the place of the class.
  for (uint64_t i = 0; i < program->child_count; ++i) {
    const YLAstNode* node = program->children[i];
    if (node == nullptr) continue;
    if (node->kind == YL_AST_FUNCTION_DECL || node->kind == YL_AST_PROCEDURE_DECL)
      register_routine(context, node);
    if (node->kind == YL_AST_CLASS_DECL) register_class_members(context, node);
  }
}

// Accepts a null node, so calls can be nested without a check between them; null children are
// skipped.
const YLAstNode* first_child_of_kind(const YLAstNode* node, uint32_t kind) {
  for (uint64_t i = 0; node != nullptr && i < node->child_count; ++i) {
    if (node->children[i] != nullptr && node->children[i]->kind == kind) return node->children[i];
  }
  return nullptr;
}

// Parameters may stand in the declaration's header or in a PARAMETERS node that is the very first
// child of the body block. The header wins. If the body starts with anything else, such as a
// LOCAL, the result is null and the routine has no parameters.
const YLAstNode* parameter_list(const YLAstNode* declaration) {
  const YLAstNode* header = first_child_of_kind(declaration, YL_AST_PARAMETERS);
  if (header != nullptr) return header;
  const YLAstNode* first = child_at(first_child_of_kind(declaration, YL_AST_BLOCK), 0);
  return first != nullptr && first->kind == YL_AST_PARAMETERS ? first : nullptr;
}

// YL_IR_NONE means that the node declares no variables; collect_locals relies on this to pass over
// other nodes.
uint32_t storage_of_declaration(uint32_t kind) {
  switch (kind) {
    case YL_AST_LOCAL:
      return YL_IR_STORAGE_LOCAL;
    case YL_AST_PRIVATE:
      return YL_IR_STORAGE_PRIVATE;
    case YL_AST_PUBLIC:
      return YL_IR_STORAGE_PUBLIC;
    case YL_AST_STATIC:
      return YL_IR_STORAGE_STATIC;
    default:
      return YL_IR_NONE;
  }
}

// These nodes have slots of their own or belong to other bodies, so the walk for locals stops at
// them. Otherwise a LOCAL inside a nested routine would become a slot of the routine around it.
bool hides_locals(uint32_t kind) {
  return kind == YL_AST_FUNCTION_DECL || kind == YL_AST_PROCEDURE_DECL || kind == YL_AST_CLASS_DECL ||
         kind == YL_AST_METHOD_DECL || kind == YL_AST_CODE_BLOCK;
}

// Declared variables and CATCH variables of a routine body, in pre-order.
void collect_locals(Context& context, uint32_t function_id, const YLAstNode* node) {
  if (node == nullptr || hides_locals(node->kind)) return;
  uint32_t storage = storage_of_declaration(node->kind);
  if (node->kind == YL_AST_CATCH && has_text(node)) {
    declare_slot(context, function_id, node, node->text, "OBJECT", YL_IR_STORAGE_CATCH);
  }
  for (uint64_t i = 0; i < node->child_count; ++i) {
    const YLAstNode* child = node->children[i];
    if (storage != YL_IR_NONE && child != nullptr && child->kind == YL_AST_VAR_DECL && has_text(child)) {
      declare_slot(context, function_id, child, child->text, child->type_name, storage);
    }
    // The walk also enters the variable declarations themselves, so whatever is nested in an
    // initial value is visited, down to the nodes that hides_locals stops at.
    collect_locals(context, function_id, child);
  }
}

// Gives methods and property initializers their THIS slot, typed with the owner class or with
// OBJECT when there is none. It is added before the other slots, so a parameter or local that is
// also called THIS finds the name taken and adds nothing.
void prepare_receiver(Context& context, const PendingBody& body) {
  const YLIrFunction* function = context.function(body.function_id);
  if (function->kind != YL_IR_FUNCTION_KIND_METHOD &&
      function->kind != YL_IR_FUNCTION_KIND_PROPERTY_INITIALIZER) {
    return;
  }
  const char* owner = function->owner_class[0] != '\0' ? function->owner_class : "OBJECT";
  append_slot(context, body.function_id, body.declaration, "THIS", owner, YL_IR_STORAGE_RECEIVER);
}

void prepare_code_block_slots(Context& context, const PendingBody& body) {
  const YLAstNode* block = body.declaration;
  // The last child is not treated as a parameter: with three children, only 0 and 1 are looked at.
  // Writing i + 1 on the left keeps the unsigned count from wrapping when there are no children.
  for (uint64_t i = 0; i + 1 < block->child_count; ++i) {
    const YLAstNode* parameter = block->children[i];
    if (parameter == nullptr || parameter->kind != YL_AST_VAR_DECL || !has_text(parameter)) continue;
    if (find_slot(context.function(body.function_id), parameter->text) != YL_IR_NONE) continue;
    append_slot(context, body.function_id, parameter, parameter->text, parameter->type_name,
                YL_IR_STORAGE_PARAMETER);
  }
  // Captures come after the parameters, so a parameter hides a captured variable of the same name.
  // Their type is ANY, as a Capture is used here only for its name.
  for (const Capture& capture : body.captures) {
    if (find_slot(context.function(body.function_id), capture.name.c_str()) != YL_IR_NONE) continue;
    append_slot(context, body.function_id, block, capture.name.c_str(), "ANY", YL_IR_STORAGE_CAPTURE);
  }
}

// Parameters are added before the locals, which keeps them in front and lets them win over a local
// of the same name.
void prepare_declaration_slots(Context& context, const PendingBody& body) {
  const YLAstNode* parameters = parameter_list(body.declaration);
  for (uint64_t i = 0; parameters != nullptr && i < parameters->child_count; ++i) {
    const YLAstNode* parameter = parameters->children[i];
    if (parameter == nullptr || parameter->kind != YL_AST_VAR_DECL || !has_text(parameter)) continue;
    if (find_slot(context.function(body.function_id), parameter->text) != YL_IR_NONE) continue;
    append_slot(context, body.function_id, parameter, parameter->text, parameter->type_name,
                YL_IR_STORAGE_PARAMETER);
  }
  // The walk starts at the body block, not at the declaration, because hides_locals would stop it
  // at the declaration at once.
  collect_locals(context, body.function_id, first_child_of_kind(body.declaration, YL_AST_BLOCK));
}

}  // namespace

// Meant to run once for each pending body, before the body is lowered, since THIS is added without
// a check for an earlier one. A property initializer gets no slot but THIS. The reference into
// pending stays valid because the slot code adds no pending bodies.
void prepare_slots(Context& context, size_t index) {
  const PendingBody& body = context.pending[index];
  prepare_receiver(context, body);
  if (body.kind == BodyKind::CodeBlock) prepare_code_block_slots(context, body);
  if (body.kind == BodyKind::Declaration) prepare_declaration_slots(context, body);
}

}  // namespace qarvi_lowering

// Returns null without a diagnostic when the program or the diagnostics list is missing or the
// root is not a program node. Otherwise null means that the list holds at least one error.
extern "C" YLIrModule* yl_ir_lower_program(const YLAstNode* program, const YLSemanticModel* model,
                                           YLDiag* diagnostics) {
  using namespace qarvi_lowering;
  if (program == nullptr || program->kind != YL_AST_PROGRAM || diagnostics == nullptr) return nullptr;
  Context context;
  context.model = model;
  context.diagnostics = diagnostics;
  const char* source_name = program->location.path != nullptr ? program->location.path : "<source>";
  yl_ir_builder_init(&context.builder, source_name);
  context.module()->import_count = yl_semantic_import_count(model);
  context.pending.reserve(8);

  // Globals and declarations are registered before any body is lowered, so a body can refer to a
  // routine or class that stands later in the source.
  collect_globals(context, program);
  register_declarations(context, program);
  size_t prepared = 0;
  // The slots of all registered bodies are ready before the first body is lowered.
  for (; prepared < context.pending.size(); ++prepared) prepare_slots(context, prepared);
  // The size is read anew on each pass because lowering a body can append closures. With two
  // routines queued, a closure created by body 0 gets index 2 and is lowered after body 1.
  for (size_t index = 0; index < context.pending.size(); ++index) {
    // A function that already has blocks has been lowered, so it is passed over and does not get
    // its body twice.
    if (context.function(context.pending[index].function_id)->block_count == 0) lower_body(context, index);
    // Prepares the slots of closures that were just added, before the outer loop reaches them. The
    // counter carries on from the loop above, so no body is prepared twice.
    for (; prepared < context.pending.size(); ++prepared) prepare_slots(context, prepared);
  }

  // Errors that were in the list before this call count too. The builder is either discarded here
  // or finished below, so a partly lowered module is not returned.
  if (yl_diag_has_errors(diagnostics)) {
    yl_ir_builder_discard(&context.builder);
    return nullptr;
  }
  return yl_ir_builder_finish(&context.builder);
}
