/* Building and reading the prepared dispatch tables. Resolution never depends on verification: an
 * out-of-range reference simply leaves its target NULL. */
#include "program/prepared_module.h"

#include <cstdlib>

#include "program/bytecode_internal.h"
#include "program/ir_roles.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"

using namespace qarvi::program;

namespace {

// Builds lookup tables beside a decoded module's IR so that calls and name lookups need no
// repeated id resolution. yl_bytecode_prepare_module frees the old tables, fills the function
// tables and then the class and method tables, and attaches the result once both passes succeed; a
// failure goes through one path that frees the partial result. The tables start zeroed, which lets
// half-filled ones be freed and leaves unresolved targets NULL. The find functions scan these
// tables in order and borrow their answers from the IR, so the IR must outlive the tables.
template <typename T>
T* allocate_zeroed(uint64_t count) {
  // A count of 0 still requests one element, so an empty table doesn't depend on what a zero-sized
  // allocation returns.
  return static_cast<T*>(yl_xcalloc(count == 0 ? 1 : count, sizeof(T)));
}

/* Resolves what the instruction refers to: the function or class its field a names by its operand role
 * (ir_roles.h), and the built-in its text names. */
void fill_instruction(const YLIrModule& ir, const YLIrInstruction& instruction,
                      YLBytecodePreparedInstruction& out) {
  // Stores the address of the IR's own instruction, so the IR's instruction arrays must not be
  // moved or freed while the tables exist.
  out.instruction = &instruction;
  switch (qarvi::ir::opcode_roles(instruction.opcode).a.kind) {
    case qarvi::ir::Role::FUNCTION:
      out.target_function = yl_ir_function_by_id(&ir, instruction.a);
      break;
    case qarvi::ir::Role::CLASS:
      out.target_class = yl_ir_class_by_id(&ir, instruction.a);
      break;
    default:
      break;
  }
  // For other opcodes the id keeps the 0 of the zeroed table.
  if (instruction.opcode == YL_IR_OP_CALL_BUILTIN) out.builtin_id = yl_builtin_id_for_name(instruction.text);
}

// Common failure exit: frees whatever was built, records the fault and answers false so callers
// can return it directly. `partial` may be NULL, as when the module itself is missing.
bool fail(YLBytecodeError* error, YLBytecodePreparedModule* partial, const char* message) {
  yl_bytecode_prepared_module_free(partial);
  ylb_set_error(error, YL_BYTECODE_VERIFICATION_FAILED, 0, "YLB5301", "%s",
                message != nullptr ? message : "cannot prepare bytecode module");
  return false;
}

/* Fills the per-function tables; false with `message` set on a size overflow. */
bool fill_functions(const YLIrModule& ir, YLBytecodePreparedModule& prepared, const char** message) {
  prepared.functions = allocate_zeroed<YLBytecodePreparedFunction>(ir.function_count);
  prepared.function_count = ir.function_count;
  // Routines are counted before the table is allocated, so it gets its exact size; the test here
  // and the one in the fill loop must stay the same or the table would overflow.
  uint64_t callable = 0;
  for (uint64_t f = 0; f < ir.function_count; ++f) {
    uint32_t kind = ir.functions[f].kind;
    if (kind == YL_IR_FUNCTION_KIND_FUNCTION || kind == YL_IR_FUNCTION_KIND_PROCEDURE) ++callable;
  }
  prepared.callable_functions = allocate_zeroed<const YLIrFunction*>(callable);
  for (uint64_t f = 0; f < ir.function_count; ++f) {
    const YLIrFunction& function = ir.functions[f];
    YLBytecodePreparedFunction& out = prepared.functions[f];
    out.function = &function;
    if (function.kind == YL_IR_FUNCTION_KIND_FUNCTION || function.kind == YL_IR_FUNCTION_KIND_PROCEDURE) {
      // callable_count doubles as the write position, so it ends equal to the number counted
      // above.
      prepared.callable_functions[prepared.callable_count++] = &function;
    }
    out.blocks = allocate_zeroed<YLBytecodePreparedBlock>(function.block_count);
    out.block_count = function.block_count;
    for (uint64_t b = 0; b < function.block_count; ++b) {
      const YLIrBlock& block = function.blocks[b];
      uint64_t n = block.instruction_count;
      // The first test guards the byte size of this block's array, the second the running total
      // over all blocks. Both come before the addition and the allocation, so neither value can
      // wrap.
      if (n > SIZE_MAX / sizeof(YLBytecodePreparedInstruction) ||
          prepared.total_instructions > SIZE_MAX - n) {
        *message = "prepared instruction count overflows size_t";
        // The tables built so far stay attached to `prepared`; the caller hands them to fail(),
        // which frees them.
        return false;
      }
      prepared.total_instructions += n;
      YLBytecodePreparedBlock& block_out = out.blocks[b];
      block_out.block = &block;
      block_out.instructions = allocate_zeroed<YLBytecodePreparedInstruction>(n);
      block_out.instruction_count = n;
      for (uint64_t i = 0; i < n; ++i) fill_instruction(ir, block.instructions[i], block_out.instructions[i]);
    }
  }
  return true;
}

// Works in two passes: the first records the classes and sums their method counts, the second
// writes the methods of all classes into one flat array.
bool fill_classes(const YLIrModule& ir, YLBytecodePreparedModule& prepared, const char** message) {
  prepared.classes = allocate_zeroed<const YLIrClass*>(ir.class_count);
  prepared.class_count = ir.class_count;
  uint64_t method_total = 0;
  for (uint64_t c = 0; c < ir.class_count; ++c) {
    prepared.classes[c] = &ir.classes[c];
    // Compares against the room left instead of adding first, because an unsigned sum would wrap
    // silently.
    if (method_total > SIZE_MAX - ir.classes[c].method_count) {
      *message = "prepared method count overflows size_t";
      return false;
    }
    method_total += ir.classes[c].method_count;
  }
  // The sum may fit while its size in bytes doesn't, so the multiplication by the entry size is
  // checked separately.
  if (method_total > SIZE_MAX / sizeof(YLBytecodePreparedMethod)) {
    *message = "prepared method table size overflows size_t";
    return false;
  }
  prepared.methods = allocate_zeroed<YLBytecodePreparedMethod>(method_total);
  for (uint64_t c = 0; c < ir.class_count; ++c) {
    const YLIrClass& owner = ir.classes[c];
    for (uint64_t m = 0; m < owner.method_count; ++m) {
      // method_count is the write position across classes: with classes of 2 and 3 methods, the
      // first fills entries 0-1 and the second 2-4.
      YLBytecodePreparedMethod& out = prepared.methods[prepared.method_count++];
      out.class_name = owner.name;
      out.method_name = owner.methods[m].name;
      out.owner_class = &owner;
      out.target_function = yl_ir_function_by_id(&ir, owner.methods[m].function_id);
    }
  }
  return true;
}

}  // namespace

extern "C" {

bool yl_bytecode_prepare_module(YLBytecodeModule* module, YLBytecodeError* error) {
  if (module == nullptr || module->ir == nullptr)
    return fail(error, nullptr, "a decoded bytecode module is required");
  // The old tables go before the new ones are built, so pointers obtained from an earlier
  // preparation are invalid after this call, even when it fails.
  yl_bytecode_prepared_module_free(module->prepared);
  module->prepared = nullptr;
  auto* prepared = allocate_zeroed<YLBytecodePreparedModule>(1);
  const char* message = nullptr;
  // The class pass is skipped when the function pass fails, so `message` keeps the reason of the
  // first failure.
  if (!fill_functions(*module->ir, *prepared, &message) || !fill_classes(*module->ir, *prepared, &message)) {
    return fail(error, prepared, message);
  }
  // Attached last, so the module never points at half-filled tables.
  module->prepared = prepared;
  return true;
}

void yl_bytecode_prepared_module_free(YLBytecodePreparedModule* prepared) {
  if (prepared == nullptr) return;
  // The NULL tests let this free tables whose filling stopped early. Inner arrays are released
  // before the array that holds their addresses.
  for (uint64_t f = 0; prepared->functions != nullptr && f < prepared->function_count; ++f) {
    YLBytecodePreparedFunction& function = prepared->functions[f];
    for (uint64_t b = 0; function.blocks != nullptr && b < function.block_count; ++b) {
      std::free(function.blocks[b].instructions);
    }
    std::free(function.blocks);
  }
  std::free(prepared->functions);
  std::free(prepared->callable_functions);
  std::free(prepared->classes);
  std::free(prepared->methods);
  std::free(prepared);
}

const YLBytecodePreparedModule* yl_bytecode_prepared_module(const YLBytecodeModule* module) {
  return module != nullptr ? module->prepared : nullptr;
}

const YLBytecodePreparedFunction* yl_bytecode_prepared_function(const YLBytecodeModule* module,
                                                                uint32_t function_id) {
  const YLBytecodePreparedModule* prepared = yl_bytecode_prepared_module(module);
  // The id is used directly as an index, which relies on the functions standing in id order.
  if (prepared == nullptr || function_id >= prepared->function_count) return nullptr;
  return &prepared->functions[function_id];
}

const YLIrFunction* yl_bytecode_find_function(const YLBytecodeModule* module, const char* name) {
  const YLBytecodePreparedModule* prepared = yl_bytecode_prepared_module(module);
  if (prepared == nullptr || name == nullptr) return nullptr;
  // A linear scan in id order, so of two routines whose names differ in case alone the one with
  // the lower id wins.
  for (uint64_t i = 0; i < prepared->callable_count; ++i) {
    const YLIrFunction* function = prepared->callable_functions[i];
    if (function->name != nullptr && yl_ascii_iequal(function->name, name)) return function;
  }
  return nullptr;
}

const YLIrClass* yl_bytecode_find_class(const YLBytecodeModule* module, const char* name) {
  const YLBytecodePreparedModule* prepared = yl_bytecode_prepared_module(module);
  if (prepared == nullptr || name == nullptr) return nullptr;
  for (uint64_t i = 0; i < prepared->class_count; ++i) {
    const YLIrClass* candidate = prepared->classes[i];
    if (candidate->name != nullptr && yl_ascii_iequal(candidate->name, name)) return candidate;
  }
  return nullptr;
}

// Starts at the named class and scans the flat method table once for each class on the chain, so a
// method in a derived class hides one of the same name in its base.
const YLIrFunction* yl_bytecode_find_method(const YLBytecodeModule* module, const char* class_name,
                                            const char* method_name, const YLIrClass** out_class) {
  // Cleared before the arguments are checked, so the caller never reads a stale class after a NULL
  // result.
  if (out_class != nullptr) *out_class = nullptr;
  const YLBytecodePreparedModule* prepared = yl_bytecode_prepared_module(module);
  if (prepared == nullptr || class_name == nullptr || method_name == nullptr) return nullptr;
  const YLIrClass* current = yl_bytecode_find_class(module, class_name);
  // With two classes that extend each other, the chain visits the first, the second and the first
  // again (visited 0, 1, 2), then the loop ends and NULL is returned.
  for (uint64_t visited = 0; current != nullptr && visited <= prepared->class_count; ++visited) {
    for (uint64_t i = 0; i < prepared->method_count; ++i) {
      const YLBytecodePreparedMethod& entry = prepared->methods[i];
      // Owners are compared by address: both pointers come from the same IR, and two classes
      // sharing a name stay distinct.
      if (entry.owner_class == current && entry.method_name != nullptr &&
          yl_ascii_iequal(entry.method_name, method_name)) {
        if (out_class != nullptr) *out_class = current;
        // A match ends the search even if its target is NULL; the base classes aren't tried then,
        // and `out_class` still names the declaring class.
        return entry.target_function;
      }
    }
    if (current->base_name == nullptr || current->base_name[0] == '\0') return nullptr;
    // A base name that no class in this module carries gives NULL here, which ends the loop.
    current = yl_bytecode_find_class(module, current->base_name);
  }
  return nullptr;
}

}  // extern "C"
