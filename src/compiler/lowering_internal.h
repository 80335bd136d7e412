/* Shared state of the IR lowering (private to compiler/lowering*.cpp): the per-program context with
 * its pending bodies, and the per-function lowering of statements and expressions. */
#ifndef QARVI_COMPILER_LOWERING_INTERNAL_H
#define QARVI_COMPILER_LOWERING_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/ast.h"
#include "compiler/semantic_model.h"
#include "program/ir_builder.h"
#include "runtime/diagnostics.h"

namespace qarvi_lowering {

// What a pending body is made of.
enum class BodyKind : uint32_t {
  Declaration = 0,          // a routine or method with a statement Block
  PropertyInitializer = 1,  // a property's initial-value expression
  CodeBlock = 2             // a code block's body expression
};

struct Capture {
  std::string name;     // the captured outer slot's name
  uint32_t outer_slot;  // its id in the enclosing function
};

// One function whose body is still to be lowered.
struct PendingBody {
  BodyKind kind;
  const YLAstNode* declaration;  // FunctionDecl, ProcedureDecl, MethodDecl, PropertyDecl or CodeBlock
  const YLAstNode* expression;   // kinds 1 and 2; may be NULL
  uint32_t function_id;
  std::vector<Capture> captures;  // kind 2 only
};

// State of one yl_ir_lower_program call.
struct Context {
  YLIrBuilder builder{};
  const YLSemanticModel* model = nullptr;
  YLDiag* diagnostics = nullptr;
  std::vector<PendingBody> pending;
  size_t temporary_counter = 0;  // "$tmp%zu", numbered across the whole module
  size_t closure_counter = 0;    // "$closure%zu", numbered across the whole module
  // Upper-cased name -> first function or procedure of that name (what yl_ir_find_function finds),
  // complete once the declarations are registered; calls look routines up here.
  std::unordered_map<std::string, uint32_t> routines;

  YLIrModule* module() const { return builder.module; }
  YLIrFunction* function(uint32_t id) const { return yl_ir_function_by_id(builder.module, id); }
};

// Reports one lowering error at `node` (NULL: no location); the message is cut to 511 bytes.
void report(Context& context, const YLAstNode* node, const char* code, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

// Points the builder's current span at `node`: its source ("<source>" when none), offset, line (1 when
// not positive), column (1 when zero) and the length of its text (at least 1).
void move_span_to(Context& context, const YLAstNode* node);

// Appends a slot record to a function directly, so that a receiver may precede the parameters.
// Duplicate names are the caller's to avoid (find_slot). Returns the slot id.
uint32_t append_slot(Context& context, uint32_t function_id, const YLAstNode* node, const char* name,
                     const char* type_name, uint32_t storage);

// The id of the slot of `function` named `name` ignoring ASCII case, or YL_IR_NONE.
uint32_t find_slot(const YLIrFunction* function, const char* name);

// True when the module has a global named `name` ignoring ASCII case.
bool has_global(const YLIrModule* module, const char* name);

// The type name a record stores: "ANY" for NULL or empty.
const char* type_or_any(const char* type_name);

// A node's child, or NULL when it has fewer children.
inline const YLAstNode* child_at(const YLAstNode* node, uint64_t index) {
  return node != nullptr && index < node->child_count ? node->children[index] : nullptr;
}

inline bool has_text(const YLAstNode* node) {
  return node != nullptr && node->text != nullptr && node->text[0] != '\0';
}

// The upper-case form of an ASCII name, the key of Context::routines.
std::string routine_key(const char* name);

// Lowers the body of pending record `index` into its function.
void lower_body(Context& context, size_t index);

// One enclosing loop: where EXIT and LOOP go and how many handlers enclosed the loop.
struct LoopTarget {
  uint32_t exit_block;
  uint32_t continue_block;
  size_t handler_depth;
};

// Lowering of one function body: statements, conditionals, loops, expressions, calls and closures.
class FunctionLowering {
 public:
  FunctionLowering(Context& context, size_t pending_index);

  void lower();

 private:
  // Blocks and instructions.
  uint32_t new_block(const char* label);
  bool terminated() const;
  YLIrInstruction* append(uint32_t opcode, const YLAstNode* node);
  uint32_t append_value(uint32_t opcode, const YLAstNode* node, uint32_t a = YL_IR_NONE,
                        uint32_t b = YL_IR_NONE, uint32_t c = YL_IR_NONE, const char* text = nullptr);
  void append_effect(uint32_t opcode, const YLAstNode* node, uint32_t a = YL_IR_NONE, uint32_t b = YL_IR_NONE,
                     uint32_t c = YL_IR_NONE, const char* text = nullptr);
  uint32_t append_with_operands(uint32_t opcode, const YLAstNode* node, uint32_t a, const char* text,
                                const std::vector<uint32_t>& operands);
  void jump(const YLAstNode* node, uint32_t target);
  void jump_unless_terminated(const YLAstNode* node, uint32_t target);
  uint32_t new_temporary(const YLAstNode* node, const char* type_name);
  uint32_t slot_named(const char* name) const;

  // Statements (lowering_statements.cpp).
  void lower_block(const YLAstNode* block);
  void lower_statement(const YLAstNode* statement);
  void lower_assign(const YLAstNode* statement);
  void lower_return(const YLAstNode* statement);
  void lower_print(const YLAstNode* statement);
  void lower_if_like(const YLAstNode* statement, bool is_case);
  void lower_for(const YLAstNode* statement);
  void lower_for_each(const YLAstNode* statement);
  void lower_while(const YLAstNode* statement);
  void lower_try(const YLAstNode* statement);
  void lower_exit_or_loop(const YLAstNode* statement, bool is_exit);
  void lower_loop_body(const YLAstNode* body, uint32_t exit_block, uint32_t continue_block);

  // Expressions (lowering_expressions.cpp).
  uint32_t lower_expression(const YLAstNode* expression);
  uint32_t lower_short_circuit(const YLAstNode* expression, bool is_and);
  uint32_t lower_binary(const YLAstNode* expression);
  uint32_t lower_literal(const YLAstNode* expression);
  uint32_t constant_integer(const YLAstNode* node, int64_t value);
  uint32_t lower_identifier(const YLAstNode* expression);
  bool is_receiver_property(const char* name) const;
  uint32_t lower_call(const YLAstNode* expression);
  uint32_t lower_named_call(const YLAstNode* expression, const std::vector<uint32_t>& arguments);
  uint32_t lower_list(const YLAstNode* expression, uint32_t opcode);
  uint32_t lower_map(const YLAstNode* expression);
  uint32_t lower_new(const YLAstNode* expression);
  uint32_t lower_closure(const YLAstNode* expression);
  std::vector<uint32_t> lower_all(const YLAstNode* node, uint64_t first_child);
  uint32_t malformed_expression(const YLAstNode* expression);

  Context& context_;
  size_t pending_index_;
  uint32_t function_id_;
  uint32_t current_block_ = YL_IR_NONE;
  std::vector<LoopTarget> loops_;
  size_t handler_depth_ = 0;
};

// Prepares the slots of pending record `index`: receiver, parameters, captures, locals.
void prepare_slots(Context& context, size_t index);

// Finds the captures of the code block `block` among the slots of `function`, in order of first use:
// the variables its body names and the variables it calls by name.
std::vector<Capture> collect_captures(const Context& context, const YLIrFunction* function,
                                      const YLAstNode* block);

}  // namespace qarvi_lowering

#endif
