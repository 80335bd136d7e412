/* The IR builder: appends canonical records through the IR growth rule. */
#include "program/ir_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform.h"

namespace {

// Builds an IR module step by step: a caller initialises a builder, adds classes, functions, slots
// and blocks, emits instructions into the blocks, then takes the module or discards it. An id is
// the index at which a record was appended, so ids stay valid while record pointers may move at
// the next append to the same table. Records get their own copies of texts and of the current
// span. Refused calls return a sentinel, and only the first reason is kept in the builder. The
// typed emitters all end in yl_ir_emit, which checks the block and numbers the values.
constexpr size_t kMaxBlockNameLength = 127;

// Keeps the first reason, since later refusals are often consequences of it. The pointer is stored
// without a copy, so the text must outlive the builder; the callers here pass string literals.
void fail(YLIrBuilder* builder, const char* why) {
  if (builder->error == nullptr) builder->error = why;
}

// Only NULL selects the fallback; an empty text stays empty. The fallback is copied too, because
// the owning record later frees whatever it holds.
char* copy_or(const char* text, const char* fallback) {
  return yl_xstrdup(text != nullptr ? text : fallback);
}

// Makes a fresh copy of the path for every record. Sharing the builder's pointer would make the
// module release free the same memory more than once.
YLSourceSpan current_span(const YLIrBuilder* builder) {
  YLSourceSpan span = builder->span;
  span.location.path = copy_or(builder->span.location.path, "<source>");
  // Spans must cover at least one character, so a length of 0 is raised to 1.
  if (span.length == 0) span.length = 1;
  return span;
}

// Appends one zeroed element to a table through the IR growth rule.
template <class T>
T* append(T*& items, uint64_t& count, uint64_t& capacity) {
  // The growth function needs a void** to update. Passing the address of a real void* avoids
  // treating the T* variable as an object of another type.
  void* storage = items;
  yl_ir_table_reserve(&storage, &capacity, count + 1, sizeof(T));
  items = static_cast<T*>(storage);
  // The pointer lasts only until the next append to this table, which may move the array. Callers
  // fill the record at once and hand out its index.
  return &items[count++];
}

// Ids are 32-bit and the all-ones id means none, so a table stops one short of
// it.
bool has_id_room(YLIrBuilder* builder, uint64_t count, const char* why) {
  // A count of 0xFFFFFFFE still passes and becomes the last usable id; at 0xFFFFFFFF the append is
  // refused.
  if (count < YL_IR_NONE) return true;
  fail(builder, why);
  return false;
}

// False also after finish or discard, which leave the module pointer NULL. No error is recorded in
// that case, so the return value is the only sign.
bool usable(YLIrBuilder* builder) {
  return builder != nullptr && builder->module != nullptr;
}

// An unusable builder gives NULL silently, while an unknown id also records an error. The pointer
// is good until another function is added.
YLIrFunction* function_of(YLIrBuilder* builder, uint32_t function_id) {
  if (!usable(builder)) return nullptr;
  YLIrFunction* function = yl_ir_function_by_id(builder->module, function_id);
  if (function == nullptr) fail(builder, "unknown function id");
  return function;
}

// Follows the same contract as function_of; the pointer is good until another class is added.
YLIrClass* class_of(YLIrBuilder* builder, uint32_t class_id) {
  if (!usable(builder)) return nullptr;
  YLIrClass* klass = yl_ir_class_by_id(builder->module, class_id);
  if (klass == nullptr) fail(builder, "unknown class id");
  return klass;
}

// The size counts the dot and the final zero: "Shape" and "area" need 5 + 1 + 4 + 1 = 11 bytes.
// The new text belongs to the caller.
char* qualified(const char* owner, const char* name) {
  size_t size = std::strlen(owner) + 1 + std::strlen(name) + 1;
  auto* text = static_cast<char*>(yl_xmalloc(size));
  std::snprintf(text, size, "%s.%s", owner, name);
  return text;
}

// Shared by functions, methods and initializers, whose callers have already checked the builder.
// The owner must not be NULL; an empty one means the function belongs to no class.
uint32_t new_function(YLIrBuilder* builder, uint32_t kind, const char* name, const char* return_type,
                      const char* owner) {
  YLIrModule* module = builder->module;
  if (!has_id_room(builder, module->function_count, "too many functions")) return YL_IR_NONE;
  auto id = static_cast<uint32_t>(module->function_count);
  YLIrFunction* function = append(module->functions, module->function_count, module->function_capacity);
  function->id = id;
  function->kind = kind;
  function->name = copy_or(name, "<function>");
  // Uses the stored name rather than the argument, so a NULL name in class "Shape" becomes
  // "Shape.<function>". Without an owner the name is copied again, because both fields are freed
  // separately.
  function->qualified_name = owner[0] != '\0' ? qualified(owner, function->name) : yl_xstrdup(function->name);
  function->owner_class = yl_xstrdup(owner);
  function->return_type = copy_or(return_type, "ANY");
  function->span = current_span(builder);
  // The zeroed record would otherwise claim slot 0 as receiver and block 0 as entry. The adders
  // also test for none to see whether either has been set.
  function->receiver_slot = YL_IR_NONE;
  function->entry_block = YL_IR_NONE;
  return id;
}

// Does not judge the storage or the order of slots. The public adders check these first and then
// update the parameter count, capture count or receiver slot.
uint32_t new_slot(YLIrBuilder* builder, YLIrFunction* function, const char* name, const char* type_name,
                  uint32_t storage) {
  if (!has_id_room(builder, function->slot_count, "too many slots")) return YL_IR_NONE;
  auto id = static_cast<uint32_t>(function->slot_count);
  YLIrSlot* slot = append(function->slots, function->slot_count, function->slot_capacity);
  slot->id = id;
  slot->storage = storage;
  slot->name = copy_or(name, "");
  slot->type_name = copy_or(type_name, "ANY");
  slot->span = current_span(builder);
  return id;
}

// Records an error for an unknown block, unlike yl_ir_block_is_terminated, which only answers
// false.
YLIrBlock* block_of(YLIrBuilder* builder, YLIrFunction* function, uint32_t block_id) {
  if (block_id >= function->block_count) {
    fail(builder, "unknown block id");
    return nullptr;
  }
  return &function->blocks[block_id];
}

// Looking at the last instruction is enough, because yl_ir_emit refuses to append after a
// terminator. An empty block counts as open.
bool ends_with_terminator(const YLIrBlock& block) {
  return block.instruction_count > 0 &&
         (block.instructions[block.instruction_count - 1].flags & YL_IR_FLAG_TERMINATOR) != 0;
}

// The fields a typed emitter sets on top of a bare instruction.
struct Fields {
  // References default to none and not 0, since 0 is a valid id. An emitter therefore names just
  // the fields its opcode uses, and the rest stay marked as absent.
  uint32_t a = YL_IR_NONE;
  uint32_t b = YL_IR_NONE;
  uint32_t c = YL_IR_NONE;
  const char* text = nullptr;
  const char* text2 = nullptr;
  const uint32_t* operands = nullptr;
  uint64_t operand_count = 0;
};

// The bare instruction is appended first, so a refusal returns before any text or operand is
// copied and there is nothing to undo.
YLIrInstruction* emit_fields(YLIrBuilder* builder, uint32_t fn, uint32_t bb, uint32_t opcode,
                             const Fields& fields) {
  YLIrInstruction* instruction = yl_ir_emit(builder, fn, bb, opcode);
  if (instruction == nullptr) return nullptr;
  instruction->a = fields.a;
  instruction->b = fields.b;
  instruction->c = fields.c;
  // A NULL text stays NULL in the instruction, which keeps "no text" distinct from an empty one.
  if (fields.text != nullptr) instruction->text = yl_xstrdup(fields.text);
  if (fields.text2 != nullptr) instruction->text2 = yl_xstrdup(fields.text2);
  if (fields.operand_count > 0) yl_ir_set_operands(instruction, fields.operands, fields.operand_count);
  return instruction;
}

// None comes back both for a refused emit and for an instruction whose opcode defines no result.
uint32_t result_of(const YLIrInstruction* instruction) {
  return instruction != nullptr ? instruction->result : YL_IR_NONE;
}

// For emitters whose caller needs the id of the new value. The instruction pointer is dropped
// here, so it cannot be kept past the next append.
uint32_t value_op(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t opcode, const Fields& fields) {
  return result_of(emit_fields(b, fn, bb, opcode, fields));
}

// For emitters with no value to return; the result only tells whether the instruction was
// appended.
bool effect_op(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t opcode, const Fields& fields) {
  return emit_fields(b, fn, bb, opcode, fields) != nullptr;
}

}  // namespace

extern "C" {

// Overwrites the builder without looking at its old contents, so a builder already in use has to
// be finished or discarded first.
void yl_ir_builder_init(YLIrBuilder* builder, const char* source_name) {
  if (builder == nullptr) return;
  auto* module = static_cast<YLIrModule*>(yl_xcalloc(1, sizeof(YLIrModule)));
  module->format_version = YL_IR_FORMAT_VERSION;
  module->source_name = copy_or(source_name, "<source>");
  builder->module = module;
  builder->span = YLSourceSpan{{module->source_name, 0, 1, 1}, 1};
  builder->error = nullptr;
}

YLIrModule* yl_ir_builder_finish(YLIrBuilder* builder) {
  if (builder == nullptr) return nullptr;
  // The module passes to the caller, who frees it. The reset that follows clears the error along
  // with the module, so the error must be read before this call; a second finish returns NULL.
  YLIrModule* module = builder->module;
  *builder = YLIrBuilder{};
  return module;
}

// Finishing first empties the builder, so it keeps no pointer to the freed module. A NULL or
// already finished builder yields NULL, which the release ignores.
void yl_ir_builder_discard(YLIrBuilder* builder) {
  yl_ir_module_free(yl_ir_builder_finish(builder));
}

// The path is borrowed, not copied, so it must stay valid for as long as records are added under
// it. A NULL path keeps the previous one, and the span length is left unchanged.
void yl_ir_builder_at(YLIrBuilder* builder, const char* path, int32_t line, int32_t column) {
  if (builder == nullptr) return;
  if (path != nullptr) builder->span.location.path = path;
  builder->span.location.line = line;
  builder->span.location.column = column;
}

// Returns a 64-bit index, not a 32-bit id, so an unusable builder is reported as UINT64_MAX and
// not as YL_IR_NONE.
uint64_t yl_ir_add_global(YLIrBuilder* builder, const char* name, const char* type_name) {
  if (!usable(builder)) return UINT64_MAX;
  YLIrModule* module = builder->module;
  // The two parallel arrays share one capacity, so each grows from the same
  // starting point.
  uint64_t names_capacity = module->global_capacity;
  uint64_t types_capacity = module->global_capacity;
  void* names = module->global_names;
  void* types = module->global_types;
  yl_ir_table_reserve(&names, &names_capacity, module->global_count + 1, sizeof(char*));
  yl_ir_table_reserve(&types, &types_capacity, module->global_count + 1, sizeof(char*));
  module->global_names = static_cast<char**>(names);
  module->global_types = static_cast<char**>(types);
  // Both arrays grew by the same rule from the same start, so either local capacity describes
  // both.
  module->global_capacity = names_capacity;
  module->global_names[module->global_count] = copy_or(name, "");
  module->global_types[module->global_count] = copy_or(type_name, "ANY");
  return module->global_count++;
}

// The base is stored by name and not looked up, so a base class may be added after the class that
// derives from it. A NULL base becomes "", which ends the walk in yl_ir_find_method.
uint32_t yl_ir_add_class(YLIrBuilder* builder, const char* name, const char* base_name) {
  if (!usable(builder)) return YL_IR_NONE;
  YLIrModule* module = builder->module;
  if (!has_id_room(builder, module->class_count, "too many classes")) return YL_IR_NONE;
  auto id = static_cast<uint32_t>(module->class_count);
  YLIrClass* klass = append(module->classes, module->class_count, module->class_capacity);
  klass->id = id;
  klass->name = copy_or(name, "");
  klass->base_name = copy_or(base_name, "");
  klass->span = current_span(builder);
  return id;
}

// The returned number is the position within this class, not an id valid across the module.
// Properties of two classes can both have index 0.
uint32_t yl_ir_add_property(YLIrBuilder* builder, uint32_t class_id, const char* name, const char* type_name,
                            uint32_t initializer) {
  YLIrClass* klass = class_of(builder, class_id);
  if (klass == nullptr || !has_id_room(builder, klass->property_count, "too many properties"))
    return YL_IR_NONE;
  auto index = static_cast<uint32_t>(klass->property_count);
  YLIrProperty* property = append(klass->properties, klass->property_count, klass->property_capacity);
  property->name = copy_or(name, "");
  property->type_name = copy_or(type_name, "ANY");
  // Stored as given, without a lookup: the id of a property-initializer function, or YL_IR_NONE.
  property->initializer = initializer;
  property->span = current_span(builder);
  return index;
}

uint32_t yl_ir_add_function(YLIrBuilder* builder, uint32_t kind, const char* name, const char* return_type) {
  if (!usable(builder)) return YL_IR_NONE;
  // Methods and initializers need an owner class, and a method also needs an entry in that class's
  // table. Creating them here would leave both out.
  if (kind != YL_IR_FUNCTION_KIND_FUNCTION && kind != YL_IR_FUNCTION_KIND_PROCEDURE &&
      kind != YL_IR_FUNCTION_KIND_CLOSURE) {
    fail(builder, "methods and property initializers are added through their class");
    return YL_IR_NONE;
  }
  return new_function(builder, kind, name, return_type, "");
}

uint32_t yl_ir_add_method(YLIrBuilder* builder, uint32_t class_id, const char* name,
                          const char* return_type) {
  YLIrClass* klass = class_of(builder, class_id);
  // Room in the method table is tested before the function is created, so a full table cannot
  // leave behind a method function that its class does not list.
  if (klass == nullptr || !has_id_room(builder, klass->method_count, "too many methods")) return YL_IR_NONE;
  // This may move the function array, but klass points into the class array and stays valid.
  uint32_t function_id = new_function(builder, YL_IR_FUNCTION_KIND_METHOD, name, return_type, klass->name);
  if (function_id == YL_IR_NONE) return YL_IR_NONE;
  YLIrMethod* method = append(klass->methods, klass->method_count, klass->method_capacity);
  // Copied from the new function and not from the argument, so a NULL name reads "<function>" in
  // both records.
  method->name = yl_xstrdup(builder->module->functions[function_id].name);
  method->function_id = function_id;
  method->span = current_span(builder);
  return function_id;
}

// Creates only the function and leaves the property table alone. To link the two, pass the
// returned id to yl_ir_add_property, which means creating the initializer first.
uint32_t yl_ir_add_property_initializer(YLIrBuilder* builder, uint32_t class_id, const char* property_name,
                                        const char* return_type) {
  YLIrClass* klass = class_of(builder, class_id);
  if (klass == nullptr) return YL_IR_NONE;
  return new_function(builder, YL_IR_FUNCTION_KIND_PROPERTY_INITIALIZER, property_name, return_type,
                      klass->name);
}

// False means that the function was not found, not that the flag is now clear.
bool yl_ir_set_async(YLIrBuilder* builder, uint32_t function_id, bool async) {
  YLIrFunction* function = function_of(builder, function_id);
  if (function == nullptr) return false;
  function->flags =
      async ? (function->flags | YL_IR_FUNCTION_FLAG_ASYNC) : (function->flags & ~YL_IR_FUNCTION_FLAG_ASYNC);
  return true;
}

// The pointer may go stale when another function is added, so keep the id and ask again.
YLIrFunction* yl_ir_builder_function(YLIrBuilder* builder, uint32_t function_id) {
  return function_of(builder, function_id);
}

uint32_t yl_ir_add_parameter(YLIrBuilder* builder, uint32_t function_id, const char* name,
                             const char* type_name) {
  YLIrFunction* function = function_of(builder, function_id);
  if (function == nullptr) return YL_IR_NONE;
  // Equality means that every slot so far is a parameter. With 2 parameters and 1 local the test
  // sees 3 against 2 and refuses, which keeps parameters at ids 0 to parameter_count - 1.
  if (function->slot_count != function->parameter_count) {
    fail(builder, "parameters must come before every other slot");
    return YL_IR_NONE;
  }
  uint32_t id = new_slot(builder, function, name, type_name, YL_IR_STORAGE_PARAMETER);
  // Raised only on success, since a wrong count would make the order checks refuse later
  // parameters and captures.
  if (id != YL_IR_NONE) ++function->parameter_count;
  return id;
}

uint32_t yl_ir_add_capture(YLIrBuilder* builder, uint32_t function_id, const char* name,
                           const char* type_name) {
  YLIrFunction* function = function_of(builder, function_id);
  if (function == nullptr) return YL_IR_NONE;
  // With 2 parameters and 1 capture the slot count must be 3; a local or receiver makes it 4 and
  // closes the range. Captures thus take the ids directly after the parameters, and the first
  // capture also ends the adding of parameters.
  if (function->slot_count != function->parameter_count + function->capture_count) {
    fail(builder, "captures must follow the parameters directly");
    return YL_IR_NONE;
  }
  uint32_t id = new_slot(builder, function, name, type_name, YL_IR_STORAGE_CAPTURE);
  if (id != YL_IR_NONE) ++function->capture_count;
  return id;
}

// The receiver takes the next free slot. After that neither parameters nor captures can be added,
// because their checks count it as a foreign slot, so it has to come after both.
uint32_t yl_ir_add_receiver(YLIrBuilder* builder, uint32_t function_id, const char* name,
                            const char* type_name) {
  YLIrFunction* function = function_of(builder, function_id);
  if (function == nullptr) return YL_IR_NONE;
  if (function->receiver_slot != YL_IR_NONE) {
    fail(builder, "the function already has a receiver slot");
    return YL_IR_NONE;
  }
  uint32_t id = new_slot(builder, function, name, type_name, YL_IR_STORAGE_RECEIVER);
  // If the slot was refused the id is YL_IR_NONE, which leaves the field as it was.
  function->receiver_slot = id;
  return id;
}

uint32_t yl_ir_add_slot(YLIrBuilder* builder, uint32_t function_id, const char* name, const char* type_name,
                        uint32_t storage) {
  YLIrFunction* function = function_of(builder, function_id);
  if (function == nullptr) return YL_IR_NONE;
  // These three storages have their own adders, which also maintain the counts or receiver_slot.
  // Accepting them here would put those fields out of step with the slot table.
  if (storage == YL_IR_STORAGE_PARAMETER || storage == YL_IR_STORAGE_CAPTURE ||
      storage == YL_IR_STORAGE_RECEIVER || storage > YL_IR_STORAGE_TEMPORARY) {
    fail(builder, "invalid storage for yl_ir_add_slot");
    return YL_IR_NONE;
  }
  return new_slot(builder, function, name, type_name, storage);
}

// An iterator has no record, only a number, so adding one just raises the function's count. The
// first call returns 0.
uint32_t yl_ir_add_iterator(YLIrBuilder* builder, uint32_t function_id) {
  YLIrFunction* function = function_of(builder, function_id);
  if (function == nullptr || !has_id_room(builder, function->iterator_count, "too many iterators")) {
    return YL_IR_NONE;
  }
  return function->iterator_count++;
}

uint32_t yl_ir_add_block(YLIrBuilder* builder, uint32_t function_id, const char* label) {
  YLIrFunction* function = function_of(builder, function_id);
  if (function == nullptr || !has_id_room(builder, function->block_count, "too many blocks"))
    return YL_IR_NONE;
  auto id = static_cast<uint32_t>(function->block_count);
  char suffix[16];
  // The dot, up to ten digits and the final zero take at most 12 bytes, so the buffer cannot cut
  // the id.
  int suffix_length = std::snprintf(suffix, sizeof suffix, ".%u", id);
  const char* base = label != nullptr ? label : "block";
  // The label is shortened, never the id, so names stay unique within the function. A
  // 200-character label for block 12 has the 3-character suffix ".12" and is cut to 124, giving
  // 127 in all.
  size_t base_length = std::min(std::strlen(base), kMaxBlockNameLength - static_cast<size_t>(suffix_length));
  auto* name = static_cast<char*>(yl_xmalloc(base_length + static_cast<size_t>(suffix_length) + 1));
  std::memcpy(name, base, base_length);
  // The extra byte copies the suffix's final zero, which ends the whole name.
  std::memcpy(name + base_length, suffix, static_cast<size_t>(suffix_length) + 1);

  YLIrBlock* block = append(function->blocks, function->block_count, function->block_capacity);
  block->id = id;
  block->name = name;
  // The first block added becomes the entry, so the order in which blocks are created matters for
  // it.
  if (function->entry_block == YL_IR_NONE) function->entry_block = id;
  return id;
}

bool yl_ir_block_is_terminated(YLIrBuilder* builder, uint32_t function_id, uint32_t block_id) {
  YLIrFunction* function = function_of(builder, function_id);
  // An unknown block answers false without recording an error, while an unknown function id does
  // record one. False alone therefore does not prove that the block can take instructions.
  if (function == nullptr || block_id >= function->block_count) return false;
  return ends_with_terminator(function->blocks[block_id]);
}

// Every check comes before the append, so a refusal changes neither the block nor the value count.
// The returned pointer holds only until the next instruction is added to the same block.
YLIrInstruction* yl_ir_emit(YLIrBuilder* builder, uint32_t function_id, uint32_t block_id, uint32_t opcode) {
  YLIrFunction* function = function_of(builder, function_id);
  if (function == nullptr) return nullptr;
  YLIrBlock* block = block_of(builder, function, block_id);
  if (block == nullptr) return nullptr;
  if (opcode >= YL_IR_OPCODE_COUNT) {
    fail(builder, "invalid opcode");
    return nullptr;
  }
  // Keeps a terminator as the last instruction of its block. A caller that may already have closed
  // the block can ask yl_ir_block_is_terminated first and so avoid recording an error.
  if (ends_with_terminator(*block)) {
    fail(builder, "the block already ends with a terminator");
    return nullptr;
  }
  uint32_t flags = yl_ir_opcode_flags(opcode);
  bool defines = (flags & YL_IR_FLAG_DEFINES_RESULT) != 0;
  // Tested only for opcodes that define a value, so the others can still be emitted once the value
  // ids have run out.
  if (defines && !has_id_room(builder, function->register_count, "too many values")) return nullptr;

  YLIrInstruction* instruction =
      append(block->instructions, block->instruction_count, block->instruction_capacity);
  instruction->opcode = opcode;
  instruction->flags = flags;
  // Values are numbered per function in the order of emission, across all its blocks. With 5
  // values so far the new one gets id 5 and the count becomes 6.
  instruction->result = defines ? function->register_count++ : YL_IR_NONE;
  // The zeroed fields would read as references to id 0, so they are set to none until an emitter
  // fills them.
  instruction->a = instruction->b = instruction->c = YL_IR_NONE;
  instruction->span = current_span(builder);
  return instruction;
}

// Replaces the whole operand list with a copy, so the caller keeps its own array. The source must
// not be the instruction's current list, because that is freed before the copy.
void yl_ir_set_operands(YLIrInstruction* instruction, const uint32_t* operands, uint64_t count) {
  if (instruction == nullptr) return;
  std::free(instruction->operands);
  instruction->operands = nullptr;
  instruction->operand_count = 0;
  // Pointer and count were cleared just above, so an empty list leaves NULL with 0 and the two
  // fields agree.
  if (count == 0 || operands == nullptr) return;
  instruction->operands = static_cast<uint32_t*>(yl_xcalloc(count, sizeof(uint32_t)));
  std::memcpy(instruction->operands, operands, count * sizeof(uint32_t));
  instruction->operand_count = count;
}

uint32_t yl_ir_emit_const_null(YLIrBuilder* b, uint32_t fn, uint32_t bb) {
  return value_op(b, fn, bb, YL_IR_OP_CONST_NULL, {});
}

uint32_t yl_ir_emit_const_logical(YLIrBuilder* b, uint32_t fn, uint32_t bb, bool value) {
  YLIrInstruction* instruction = yl_ir_emit(b, fn, bb, YL_IR_OP_CONST_LOGICAL);
  // Fields carries only references, texts and operands, so a constant's payload is written
  // straight into the instruction, and only if it was appended.
  if (instruction != nullptr) instruction->logical_value = value;
  return result_of(instruction);
}

uint32_t yl_ir_emit_const_integer(YLIrBuilder* b, uint32_t fn, uint32_t bb, int64_t value) {
  YLIrInstruction* instruction = yl_ir_emit(b, fn, bb, YL_IR_OP_CONST_INTEGER);
  if (instruction != nullptr) instruction->integer_value = value;
  return result_of(instruction);
}

uint32_t yl_ir_emit_const_number(YLIrBuilder* b, uint32_t fn, uint32_t bb, double value) {
  YLIrInstruction* instruction = yl_ir_emit(b, fn, bb, YL_IR_OP_CONST_NUMBER);
  if (instruction != nullptr) instruction->number_value = value;
  return result_of(instruction);
}

uint32_t yl_ir_emit_const_decimal(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* digits) {
  // The digits are kept as text; nothing is parsed or rounded here.
  return value_op(b, fn, bb, YL_IR_OP_CONST_DECIMAL, {.text = digits});
}

uint32_t yl_ir_emit_const_string(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* text) {
  // A string constant always has a text, if only the empty one.
  return value_op(b, fn, bb, YL_IR_OP_CONST_STRING, {.text = text != nullptr ? text : ""});
}

uint32_t yl_ir_emit_load_slot(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t slot) {
  return value_op(b, fn, bb, YL_IR_OP_LOAD_SLOT, {.a = slot});
}

bool yl_ir_emit_store_slot(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t slot, uint32_t value) {
  // The slot takes a, so the value goes in b. In yl_ir_emit_store_global the name is a text, and
  // there the value sits in a.
  return effect_op(b, fn, bb, YL_IR_OP_STORE_SLOT, {.a = slot, .b = value});
}

uint32_t yl_ir_emit_load_global(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* name) {
  return value_op(b, fn, bb, YL_IR_OP_LOAD_GLOBAL, {.text = name});
}

bool yl_ir_emit_store_global(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* name, uint32_t value) {
  return effect_op(b, fn, bb, YL_IR_OP_STORE_GLOBAL, {.a = value, .text = name});
}

uint32_t yl_ir_emit_unary(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* op, uint32_t operand) {
  return value_op(b, fn, bb, YL_IR_OP_UNARY, {.a = operand, .text = op});
}

uint32_t yl_ir_emit_binary(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* op, uint32_t left,
                           uint32_t right) {
  return value_op(b, fn, bb, YL_IR_OP_BINARY, {.a = left, .b = right, .text = op});
}

uint32_t yl_ir_emit_require_logical(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t value,
                                    const char* context) {
  return value_op(b, fn, bb, YL_IR_OP_REQUIRE_LOGICAL, {.a = value, .text = context});
}

bool yl_ir_emit_require_nonzero(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t value) {
  return effect_op(b, fn, bb, YL_IR_OP_REQUIRE_NONZERO, {.a = value});
}

uint32_t yl_ir_emit_for_test(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t current, uint32_t end,
                             uint32_t step) {
  return value_op(b, fn, bb, YL_IR_OP_FOR_TEST, {.a = current, .b = end, .c = step});
}

uint32_t yl_ir_emit_for_increment(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t current, uint32_t step) {
  return value_op(b, fn, bb, YL_IR_OP_FOR_INCREMENT, {.a = current, .b = step});
}

uint32_t yl_ir_emit_make_array(YLIrBuilder* b, uint32_t fn, uint32_t bb, const uint32_t* elements,
                               uint64_t count) {
  return value_op(b, fn, bb, YL_IR_OP_MAKE_ARRAY, {.operands = elements, .operand_count = count});
}

uint32_t yl_ir_emit_make_map(YLIrBuilder* b, uint32_t fn, uint32_t bb, const uint32_t* keys_and_values,
                             uint64_t count) {
  // The count is the number of operands, not of pairs: 3 keys with their 3 values are passed as 6.
  return value_op(b, fn, bb, YL_IR_OP_MAKE_MAP, {.operands = keys_and_values, .operand_count = count});
}

uint32_t yl_ir_emit_index_get(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver, uint32_t index) {
  return value_op(b, fn, bb, YL_IR_OP_INDEX_GET, {.a = receiver, .b = index});
}

bool yl_ir_emit_index_set(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver, uint32_t index,
                          uint32_t value) {
  // The value is in c because the index takes b; in yl_ir_emit_member_set the member is a text, so
  // the value moves up to b.
  return effect_op(b, fn, bb, YL_IR_OP_INDEX_SET, {.a = receiver, .b = index, .c = value});
}

uint32_t yl_ir_emit_member_get(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver,
                               const char* member) {
  return value_op(b, fn, bb, YL_IR_OP_MEMBER_GET, {.a = receiver, .text = member});
}

bool yl_ir_emit_member_set(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver, const char* member,
                           uint32_t value) {
  return effect_op(b, fn, bb, YL_IR_OP_MEMBER_SET, {.a = receiver, .b = value, .text = member});
}

uint32_t yl_ir_emit_call_direct(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t callee_function,
                                const uint32_t* args, uint64_t count) {
  // Here a is a function id, whereas yl_ir_emit_call_dynamic puts a value id in the same field.
  // Code that reads a has to look at the opcode first.
  return value_op(b, fn, bb, YL_IR_OP_CALL_DIRECT,
                  {.a = callee_function, .operands = args, .operand_count = count});
}

uint32_t yl_ir_emit_call_builtin(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* name,
                                 const uint32_t* args, uint64_t count) {
  return value_op(b, fn, bb, YL_IR_OP_CALL_BUILTIN, {.text = name, .operands = args, .operand_count = count});
}

uint32_t yl_ir_emit_call_dynamic(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t callee,
                                 const uint32_t* args, uint64_t count) {
  return value_op(b, fn, bb, YL_IR_OP_CALL_DYNAMIC, {.a = callee, .operands = args, .operand_count = count});
}

uint32_t yl_ir_emit_call_method(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t receiver,
                                const char* method, const uint32_t* args, uint64_t count) {
  return value_op(b, fn, bb, YL_IR_OP_CALL_METHOD,
                  {.a = receiver, .text = method, .operands = args, .operand_count = count});
}

uint32_t yl_ir_emit_new_object(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t class_id,
                               const char* class_name, const uint32_t* args, uint64_t count) {
  return value_op(b, fn, bb, YL_IR_OP_NEW_OBJECT,
                  {.a = class_id, .text = class_name, .operands = args, .operand_count = count});
}

uint32_t yl_ir_emit_make_closure(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t closure_function,
                                 const uint32_t* capture_slots, uint64_t count) {
  // The operands are slot ids, not value ids, so a pass that renumbers or tracks values must treat
  // this opcode separately.
  return value_op(b, fn, bb, YL_IR_OP_MAKE_CLOSURE,
                  {.a = closure_function, .operands = capture_slots, .operand_count = count});
}

bool yl_ir_emit_iter_init(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t iterator, uint32_t collection,
                          bool pairs) {
  YLIrInstruction* instruction = emit_fields(b, fn, bb, YL_IR_OP_ITER_INIT, {.a = iterator, .b = collection});
  // The flag has no place in Fields, so it is set afterwards in logical_value, the field that
  // logical constants use as well.
  if (instruction != nullptr) instruction->logical_value = pairs;
  return instruction != nullptr;
}

uint32_t yl_ir_emit_iter_next(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t iterator,
                              uint32_t first_slot, uint32_t second_slot) {
  // The iterator number goes in a, as in yl_ir_emit_iter_init, and that shared number ties the two
  // instructions together. The slots in b and c are separate from the value id that is returned.
  return value_op(b, fn, bb, YL_IR_OP_ITER_NEXT, {.a = iterator, .b = first_slot, .c = second_slot});
}

bool yl_ir_emit_print(YLIrBuilder* b, uint32_t fn, uint32_t bb, const uint32_t* values, uint64_t count) {
  return effect_op(b, fn, bb, YL_IR_OP_PRINT, {.operands = values, .operand_count = count});
}

bool yl_ir_emit_try_enter(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t catch_block,
                          uint32_t finally_block, uint32_t after_block) {
  // Block references are stored as plain ids and not checked here. The blocks must have been
  // created to have ids, but they can be filled later.
  return effect_op(b, fn, bb, YL_IR_OP_TRY_ENTER, {.a = catch_block, .b = finally_block, .c = after_block});
}

bool yl_ir_emit_try_leave(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t target_block, uint32_t depth) {
  // Only a is a block id; b carries the depth as a plain number, so it must not be remapped when
  // blocks are renumbered.
  return effect_op(b, fn, bb, YL_IR_OP_TRY_LEAVE, {.a = target_block, .b = depth});
}

bool yl_ir_emit_catch_bind(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t slot) {
  return effect_op(b, fn, bb, YL_IR_OP_CATCH_BIND, {.a = slot});
}

bool yl_ir_emit_finally_end(YLIrBuilder* b, uint32_t fn, uint32_t bb) {
  return effect_op(b, fn, bb, YL_IR_OP_FINALLY_END, {});
}

bool yl_ir_emit_jump(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t target_block) {
  return effect_op(b, fn, bb, YL_IR_OP_JUMP, {.a = target_block});
}

bool yl_ir_emit_branch(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t condition, uint32_t true_block,
                       uint32_t false_block) {
  return effect_op(b, fn, bb, YL_IR_OP_BRANCH, {.a = condition, .b = true_block, .c = false_block});
}

bool yl_ir_emit_return(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t value) {
  // The value is stored as given, so passing YL_IR_NONE leaves the reference marked as absent.
  return effect_op(b, fn, bb, YL_IR_OP_RETURN, {.a = value});
}

bool yl_ir_emit_throw(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t value) {
  return effect_op(b, fn, bb, YL_IR_OP_THROW, {.a = value});
}

bool yl_ir_emit_unreachable(YLIrBuilder* b, uint32_t fn, uint32_t bb) {
  return effect_op(b, fn, bb, YL_IR_OP_UNREACHABLE, {});
}

uint32_t yl_ir_emit_call_import(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t import_index,
                                const char* local_name, const uint32_t* args, uint64_t count) {
  // The index must be below the module's import_count. It is not compared here, and emitting the
  // call does not raise that count.
  return value_op(b, fn, bb, YL_IR_OP_CALL_IMPORT,
                  {.a = import_index, .text = local_name, .operands = args, .operand_count = count});
}

uint32_t yl_ir_emit_new_import_object(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t import_index,
                                      const char* local_class_name, const uint32_t* args, uint64_t count) {
  return value_op(b, fn, bb, YL_IR_OP_NEW_IMPORT_OBJECT,
                  {.a = import_index, .text = local_class_name, .operands = args, .operand_count = count});
}

uint32_t yl_ir_emit_call_native(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* module_name,
                                const char* function_name, const uint32_t* args, uint64_t count) {
  // The one emitter that fills text2: the module name is in text and the function name in text2,
  // each copied separately.
  return value_op(b, fn, bb, YL_IR_OP_CALL_NATIVE,
                  {.text = module_name, .text2 = function_name, .operands = args, .operand_count = count});
}

uint32_t yl_ir_emit_missing_import(YLIrBuilder* b, uint32_t fn, uint32_t bb, const char* import_name,
                                   const uint32_t* args, uint64_t count) {
  // Identifies the import by name alone and leaves a as none, unlike yl_ir_emit_call_import, which
  // carries an index.
  return value_op(b, fn, bb, YL_IR_OP_MISSING_IMPORT,
                  {.text = import_name, .operands = args, .operand_count = count});
}

uint32_t yl_ir_emit_call_async_direct(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t callee_function,
                                      const uint32_t* args, uint64_t count) {
  // Takes the same fields as yl_ir_emit_call_direct; only the opcode tells the two calls apart.
  return value_op(b, fn, bb, YL_IR_OP_CALL_ASYNC_DIRECT,
                  {.a = callee_function, .operands = args, .operand_count = count});
}

uint32_t yl_ir_emit_await(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t task) {
  return value_op(b, fn, bb, YL_IR_OP_AWAIT, {.a = task});
}

}  // extern "C"
