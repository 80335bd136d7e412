/* The IR opcode table, accessors, lookups, the table growth rule and module
 * release. */
#include "program/ir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/platform.h"

// Names opcodes, kinds and storages, looks up functions, classes and methods in a module, frees a
// whole module tree and grows its tables. Name lookups are linear scans that ignore ASCII case,
// and the method lookup combines the class lookup with the function lookup by id. Release goes
// from the module down to the instructions and frees the texts of a record before the array that
// holds it. The opcode rows come from the same definition list as the enum, so a row's position
// equals its opcode number.
extern "C" const YLIrOpcodeInfo YL_IR_OPCODE_INFO[YL_IR_OPCODE_COUNT] = {
#define YL_IR_ROLE(kind, name)
#define YL_IR_OPCODE(id, name, flags, form, a, b, c, ops) {name, flags},
#include "program/ir_opcodes.def"
#undef YL_IR_OPCODE
#undef YL_IR_ROLE
};

namespace {

// Indexed by YLIrFunctionKind, so the order must follow the enum values; kind 4 gives
// "property-initializer".
constexpr const char* kFunctionKindNames[] = {"function", "procedure", "method", "closure",
                                              "property-initializer"};
constexpr const char* kStorageNames[] = {"parameter", "local",    "private", "public",   "static",
                                         "catch",     "receiver", "capture", "temporary"};

// Does not return, so the growth code after a failed size check can rely on the size being in
// range.
[[noreturn]] void ir_fatal(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::exit(2);
}

// The path is declared const, but each record owns its own heap copy, so the cast only gives free
// the type it needs. The span itself is embedded in its record and is not freed.
void free_span(YLSourceSpan& span) {
  std::free(const_cast<char*>(span.location.path));
}

void free_instruction(YLIrInstruction& instruction) {
  std::free(instruction.text);
  std::free(instruction.text2);
  std::free(instruction.operands);
  free_span(instruction.span);
}

void free_block(YLIrBlock& block) {
  for (uint64_t i = 0; i < block.instruction_count; ++i) free_instruction(block.instructions[i]);
  std::free(block.instructions);
  std::free(block.name);
}

// A NULL block array is accepted with any count, but a NULL slot array needs a slot_count of 0.
void free_function(YLIrFunction& function) {
  for (uint64_t i = 0; i < function.slot_count; ++i) {
    std::free(function.slots[i].name);
    std::free(function.slots[i].type_name);
    free_span(function.slots[i].span);
  }
  std::free(function.slots);
  if (function.blocks != nullptr) {
    for (uint64_t i = 0; i < function.block_count; ++i) free_block(function.blocks[i]);
  }
  std::free(function.blocks);
  std::free(function.name);
  std::free(function.qualified_name);
  std::free(function.owner_class);
  std::free(function.return_type);
  free_span(function.span);
}

void free_class(YLIrClass& klass) {
  for (uint64_t i = 0; i < klass.property_count; ++i) {
    std::free(klass.properties[i].name);
    std::free(klass.properties[i].type_name);
    free_span(klass.properties[i].span);
  }
  std::free(klass.properties);
  for (uint64_t i = 0; i < klass.method_count; ++i) {
    std::free(klass.methods[i].name);
    free_span(klass.methods[i].span);
  }
  std::free(klass.methods);
  std::free(klass.name);
  std::free(klass.base_name);
  free_span(klass.span);
}

}  // namespace

extern "C" {

const char* yl_ir_opcode_name(uint32_t opcode) {
  return opcode < YL_IR_OPCODE_COUNT ? YL_IR_OPCODE_INFO[opcode].name : "<invalid-opcode>";
}

uint32_t yl_ir_opcode_flags(uint32_t opcode) {
  return opcode < YL_IR_OPCODE_COUNT ? YL_IR_OPCODE_INFO[opcode].flags : 0;
}

const char* yl_ir_function_kind_name(uint32_t kind) {
  return kind < std::size(kFunctionKindNames) ? kFunctionKindNames[kind] : "<invalid-function-kind>";
}

const char* yl_ir_storage_name(uint32_t storage) {
  return storage < std::size(kStorageNames) ? kStorageNames[storage] : "<invalid-storage>";
}

void yl_ir_module_free(YLIrModule* module) {
  if (module == nullptr) return;
  if (module->functions != nullptr) {
    for (uint64_t i = 0; i < module->function_count; ++i) free_function(module->functions[i]);
  }
  std::free(module->functions);
  if (module->classes != nullptr) {
    for (uint64_t i = 0; i < module->class_count; ++i) free_class(module->classes[i]);
  }
  std::free(module->classes);
  for (uint64_t i = 0; i < module->global_count; ++i) {
    // The two arrays are tested separately, so a module in which only one of them was allocated
    // can still be released.
    if (module->global_names != nullptr) std::free(module->global_names[i]);
    if (module->global_types != nullptr) std::free(module->global_types[i]);
  }
  std::free(module->global_names);
  std::free(module->global_types);
  std::free(module->source_name);
  std::free(module);
}

uint32_t yl_ir_module_format_version(const YLIrModule* module) {
  return module != nullptr ? module->format_version : 0;
}

const char* yl_ir_module_source_name(const YLIrModule* module) {
  return module != nullptr && module->source_name != nullptr ? module->source_name : "<source>";
}

uint64_t yl_ir_module_function_count(const YLIrModule* module) {
  return module != nullptr ? module->function_count : 0;
}

uint64_t yl_ir_module_class_count(const YLIrModule* module) {
  return module != nullptr ? module->class_count : 0;
}

YLIrFunction* yl_ir_function_by_id(const YLIrModule* module, uint32_t id) {
  if (module == nullptr || id >= module->function_count) return nullptr;
  // The result points into the function array and goes stale when that array is moved by growth;
  // the id stays valid.
  return &module->functions[id];
}

YLIrClass* yl_ir_class_by_id(const YLIrModule* module, uint32_t id) {
  if (module == nullptr || id >= module->class_count) return nullptr;
  return &module->classes[id];
}

YLIrFunction* yl_ir_find_function(const YLIrModule* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  for (uint64_t i = 0; i < module->function_count; ++i) {
    YLIrFunction& function = module->functions[i];
    bool plain =
        function.kind == YL_IR_FUNCTION_KIND_FUNCTION || function.kind == YL_IR_FUNCTION_KIND_PROCEDURE;
    if (plain && function.name != nullptr && yl_ascii_iequal(function.name, name)) return &function;
  }
  return nullptr;
}

YLIrClass* yl_ir_find_class(const YLIrModule* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  for (uint64_t i = 0; i < module->class_count; ++i) {
    YLIrClass& klass = module->classes[i];
    if (klass.name != nullptr && yl_ascii_iequal(klass.name, name)) return &klass;
  }
  return nullptr;
}

YLIrFunction* yl_ir_find_method(const YLIrModule* module, const char* class_name, const char* method_name,
                                YLIrClass** out_class) {
  if (out_class != nullptr) *out_class = nullptr;
  // A NULL module or class name comes back as NULL from this lookup, so neither needs its own test
  // here.
  YLIrClass* klass = yl_ir_find_class(module, class_name);
  if (klass == nullptr || method_name == nullptr) return nullptr;
  // The counter bounds the walk so that a cycle of base names cannot loop
  // forever.
  for (uint64_t steps = 0; klass != nullptr && steps <= module->class_count; ++steps) {
    // The named class is searched before its bases, so a method redefined in a derived class hides
    // the inherited one.
    for (uint64_t i = 0; i < klass->method_count; ++i) {
      const YLIrMethod& method = klass->methods[i];
      if (method.name != nullptr && yl_ascii_iequal(method.name, method_name)) {
        if (out_class != nullptr) *out_class = klass;
        return yl_ir_function_by_id(module, method.function_id);
      }
    }
    if (klass->base_name == nullptr || klass->base_name[0] == '\0') return nullptr;
    // An unknown base name gives NULL, which ends the loop and reports no match.
    klass = yl_ir_find_class(module, klass->base_name);
  }
  return nullptr;
}

void yl_ir_table_reserve(void** items, uint64_t* capacity, uint64_t needed, size_t element_size) {
  uint64_t old_capacity = *capacity;
  if (needed <= old_capacity) return;
  // Capacity 8 with 20 needed goes 8, 16, 32; an empty table with 1 needed gets 8.
  uint64_t new_capacity = old_capacity == 0 ? 8 : old_capacity;
  while (new_capacity < needed) {
    // Tested before the doubling, so the product cannot pass INT64_MAX or wrap round and keep the
    // loop running.
    if (new_capacity > static_cast<uint64_t>(INT64_MAX) / 2) ir_fatal("fatal: IR collection size overflow");
    new_capacity *= 2;
  }
  if (element_size != 0 && new_capacity > UINT64_MAX / element_size) {
    ir_fatal("fatal: IR allocation size overflow");
  }
  auto* grown = static_cast<unsigned char*>(yl_xrealloc(*items, new_capacity * element_size));
  // Reallocation leaves the added tail undefined. Zeroing it gives new records NULL texts and zero
  // counts, which the builder relies on for fields it does not set and the free functions rely on
  // for unused ones.
  std::memset(grown + old_capacity * element_size, 0, (new_capacity - old_capacity) * element_size);
  *items = grown;
  *capacity = new_capacity;
}

}  // extern "C"
