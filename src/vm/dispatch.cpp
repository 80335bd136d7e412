/* The dispatch loop: runs frames over the decoded code of their functions, one instruction handler per
 * code, with computed goto. The step limit, profiling and per-instruction debugger events all hide
 * behind one comparison per instruction (the comparison limit is 0 while any per-instruction event is
 * wanted); the instrumented path past it does the step accounting and the events one instruction at a
 * time and never takes a fused group.
 *
 * Three fast paths change nothing a program can observe: functions with direct registers skip the
 * counted-use bookkeeping, fused groups execute common instruction runs as one dispatch that falls
 * back to the single instructions whenever its conditions fail (code_planner.h), and member reads and
 * writes on OBJECTs go straight to the property their instruction found last when its name still
 * matches (remembered_property). */
#include "vm/dispatch.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "program/bytecode_module.h"
#include "program/prepared_module.h"
#include "runtime/builtin_catalog.h"
#include "runtime/collector.h"
#include "runtime/decimal.h"
#include "runtime/native_module.h"
#include "runtime/platform.h"
#include "vm/builtin_hooks.h"
#include "vm/call_protocol.h"
#include "vm/console_output.h"
#include "vm/engine_services.h"
#include "vm/fast_path_counts.h"
#include "vm/objects.h"
#include "vm/operators.h"
#include "vm/profiler.h"
#include "vm/task_calls.h"
#include "vm/try_handlers.h"

namespace qarvi::vm {

namespace {

YLSourceLocation function_location(const YLIrFunction* function) {
  return source_loc_from_span(&function->span);
}

const char* or_empty(const char* text) {
  return text != nullptr ? text : "";
}

/* The INTEGER operands of a FusedBinary starting at `pc`, straight from its instructions (fewer dependent
 * loads than through the group); false when either is another kind. */
__attribute__((always_inline)) inline bool fused_integers(const Op* pc, YLRuntimeCell* const* cells,
                                                          int64_t* x, int64_t* y) {
  const YLValue* left = &cells[pc->a]->value;
  if (pc[1].code == YL_IR_OP_LOAD_SLOT) {
    const YLValue* right = &cells[pc[1].a]->value;
    if (right->kind != YL_VALUE_INTEGER) return false;
    *y = right->as.integer;
  } else {
    *y = pc[1].imm.integer;
  }
  if (left->kind != YL_VALUE_INTEGER) return false;
  *x = left->as.integer;
  return true;
}

/* The answer of the FOR test of the group at `pc` on INTEGERs; false when a value is another kind or
 * the step is 0 (the test then fails on its own). */
__attribute__((always_inline)) inline bool for_test_integers(const Op* pc, YLRuntimeCell* const* cells,
                                                             bool* go_on) {
  const YLValue* counter = &cells[pc->a]->value;
  const YLValue* end = &cells[pc[1].a]->value;
  const YLValue* step = &cells[pc[2].a]->value;
  if (counter->kind != YL_VALUE_INTEGER || end->kind != YL_VALUE_INTEGER || step->kind != YL_VALUE_INTEGER ||
      step->as.integer == 0)
    return false;
  *go_on =
      step->as.integer > 0 ? counter->as.integer <= end->as.integer : counter->as.integer >= end->as.integer;
  return true;
}

/* The global cell of `name` in the active PUBLIC table, typed by the module's declaration. */
YLRuntimeCell* global_cell(YLVmEngineSession* s, const char* name) {
  YLTypeKind type = YL_TYPE_ANY;
  const YLIrModule* ir = s->ir_module;
  for (uint64_t i = 0; ir != nullptr && i < ir->global_count; ++i) {
    if (yl_ascii_iequal(ir->global_names[i], name)) {
      type = normalized_declared_type(ir->global_types[i]);
      break;
    }
  }
  YLPersistentCell* entry = persistent_get_or_add(&s->public_cells, nullptr, name, type);
  return entry != nullptr ? entry->cell : nullptr;
}

/* Immediate values built in place (the constructors are out-of-line functions). */
inline YLValue immediate(YLValueKind kind, uint64_t bits) {
  YLValue value;
  value.kind = kind;
  value.reserved = 0;
  value.as.bits = bits;
  return value;
}
inline YLValue null_value() {
  return immediate(YL_VALUE_NULL, 0);
}
inline YLValue integer_value(int64_t x) {
  return immediate(YL_VALUE_INTEGER, static_cast<uint64_t>(x));
}
inline YLValue logical_value(bool x) {
  return immediate(YL_VALUE_LOGICAL, x ? 1u : 0u);
}
inline YLValue number_value(double x) {
  YLValue value = immediate(YL_VALUE_NUMBER, 0);
  value.as.number = x;
  return value;
}

/* A value read field by field, for a register or cell written the same way just before: one wide load
 * of narrower stores waits for them to retire. */
__attribute__((always_inline)) inline YLValue read_fields(const YLValue* value) {
  return immediate(value->kind, value->as.bits);
}

/* Heap bodies of these kinds hold no references, so their counts falling never make a candidate of the
 * next collection: texts, DECIMALs, native resources and errors. */
__attribute__((always_inline)) inline bool holds_no_references(YLValueKind kind) {
  return kind < YL_VALUE_ARRAY || (kind > YL_VALUE_OBJECT && kind <= YL_VALUE_ERROR);
}

/* The element of an ARRAY at a one-based INTEGER index within its count, or NULL: the general read
 * then answers, with its error. */
__attribute__((always_inline)) inline const YLValue* array_element(const YLValue* container,
                                                                   const YLValue* index) {
  if (container->kind != YL_VALUE_ARRAY || index->kind != YL_VALUE_INTEGER || index->as.integer < 1)
    return nullptr;
  return yl_array_at(container, static_cast<size_t>(index->as.integer - 1));
}

/* call.builtin with at most this many arguments passes a copy of them made on the native stack (the
 * handler copies them one by one). */
constexpr uint64_t kStackArguments = 4;

/* LEN's catalog id. LEN of a value it measures is computed in the loop: its routine does nothing more,
 * and only a failing LEN needs the call (for its error). */
constexpr uint32_t kLenBuiltin = YL_BUILTIN_ID_LEN;

/* AADD's catalog id. AADD of an ARRAY with room for one more element is done in the loop: it cannot
 * fail then, and its routine does nothing more. */
constexpr uint32_t kAaddBuiltin = YL_BUILTIN_ID_AADD;

/* A new reference to the value (read as read_fields does). */
__attribute__((always_inline)) inline YLValue copy_value(const YLValue* value) {
  const YLValue copy = read_fields(value);
  /* in line, what yl_value_copy does */
  if (copy.kind >= YL_VALUE_DECIMAL && copy.kind <= YL_VALUE_ERROR && copy.as.body != nullptr &&
      (copy.as.body->node.flags & YL_NODE_FLAG_COLLECTING) == 0)
    ++copy.as.body->node.ref_count;
  return copy;
}

/* Forced in line like the helpers above: once the loop is large, GCC's growth limits otherwise leave a
 * call to it on the hottest paths. */
__attribute__((always_inline)) inline void release_value(YLValue* value) {
  if (value->kind >= YL_VALUE_DECIMAL) yl_value_release(value);
}

/* Writes a value field by field: the next instruction often reads the kind alone, which a load can take
 * from a store of the same width but not from one 16-byte store. */
__attribute__((always_inline)) inline void store_fields(YLValue* slot, YLValue value) {
  slot->kind = value.kind;
  slot->reserved = 0;
  slot->as.bits = value.as.bits;
}

/* Releases a result nobody reads: a body without references whose count stays above zero (the text
 * AADD answers, which the array keeps) in line, since its count falling makes no candidate. */
__attribute__((always_inline)) inline void release_unread(YLValue* value) {
  if (value->kind < YL_VALUE_DECIMAL) return;
  YLValueHeader* body = value->as.body;
  if (body != nullptr && holds_no_references(value->kind) && body->node.ref_count > 1 &&
      (body->node.flags & YL_NODE_FLAG_COLLECTING) == 0) {
    --body->node.ref_count;
    return;
  }
  yl_value_release(value);
}

/* Stores a register's new value field by field (see store_fields); a value nobody will read is released
 * at once and the register holds NULL. */
__attribute__((always_inline)) inline void store_defined(YLValue* slot, YLValueKind kind, uint64_t bits,
                                                         bool unread) {
  if (unread) {
    YLValue dropped = immediate(kind, bits);
    release_unread(&dropped);
    kind = YL_VALUE_NULL;
    bits = 0;
  }
  slot->kind = kind;
  slot->reserved = 0;
  slot->as.bits = bits;
}

/* The counted-use protocol of functions without direct registers (hand-written IR), kept out of line so
 * the loop's registers stay with the direct path. register_get without building the error; NULL when the
 * read fails (the caller builds the error with register_get). */
__attribute__((noinline)) const YLValue* counted_get(YLVmFrame* f, uint32_t reg) {
  if (reg >= f->held_registers || !f->defined[reg] || f->remaining_uses[reg] == 0) return nullptr;
  /* An immediate value needs no release: after its last read it stays unreadable until redefined. */
  if (--f->remaining_uses[reg] == 0 && f->registers[reg].kind >= YL_VALUE_DECIMAL) {
    f->release_pending[reg] = 1;
    f->release_list[f->release_count++] = reg;
  }
  return &f->registers[reg];
}

/* register_set for the common case (a valid register with no pending release); false means the caller
 * must take the general path. */
__attribute__((noinline)) bool counted_define(YLVmFrame* f, uint32_t reg, YLValueKind kind, uint64_t bits) {
  if (reg >= f->held_registers || f->release_pending[reg]) return false;
  YLValue* slot = &f->registers[reg];
  if (f->defined[reg]) release_value(slot);
  const uint64_t uses = f->verified_uses[reg];
  f->remaining_uses[reg] = uses;
  f->defined[reg] = 1;
  store_defined(slot, kind, bits, uses == 0);
  return true;
}

/* The release sweep of the frame protocol, releasing heap values only (an immediate needs nothing
 * beyond becoming NULL). */
__attribute__((always_inline)) inline void release_sweep(YLVmFrame* f) {
  while (f->release_count > 0) {
    const uint32_t reg = f->release_list[--f->release_count];
    if (!f->release_pending[reg]) continue;
    f->release_pending[reg] = 0;
    YLValue* slot = &f->registers[reg];
    if (slot->kind >= YL_VALUE_DECIMAL) yl_value_release(slot);
    slot->kind = YL_VALUE_NULL;
    slot->as.bits = 0;
  }
}

/* Direct registers: the definition stores (releasing what an interrupted earlier run of the block left),
 * a result nobody reads is dropped at once. */
__attribute__((always_inline)) inline void define_direct(YLValue* values, const Op* pc, YLValueKind kind,
                                                         uint64_t bits) {
  YLValue* slot = &values[pc->result];
  release_value(slot);
  store_defined(slot, kind, bits, __builtin_expect((pc->flags & kDropResult) != 0, 0));
}

/* Releases a register an instruction read. A value loaded from a slot whose cell still holds it stays
 * held by the frame, so its count falls without making it a root of the next collection: a large
 * container passed to a built-in or indexed in a loop is then not scanned again and again. */
__attribute__((always_inline)) inline void release_read(YLValue* value, uint32_t slot,
                                                        YLRuntimeCell* const* cells) {
  if (value->kind < YL_VALUE_DECIMAL) return;
  const YLValue* held = slot != kNotLoaded ? &cells[slot]->value : nullptr;
  const bool still_held = held != nullptr && held->kind == value->kind && held->as.body == value->as.body;
  if (value->as.body == nullptr || (!still_held && !holds_no_references(value->kind))) {
    yl_value_release(value);
    return;
  }
  /* the cell's reference keeps the count above one, or the body holds no references, so that a count
   * that falls makes no candidate: in line, what yl_value_release_held does while the count stays */
  YLTrackedNode* node = &value->as.body->node;
  if (node->ref_count > 1 && (node->flags & YL_NODE_FLAG_COLLECTING) == 0) {
    --node->ref_count;
    *value = YLValue{};
    return;
  }
  yl_value_release_held(value);
}

__attribute__((noinline)) void release_operand_reads(YLValue* values, const YLIrInstruction* ir,
                                                     const FunctionCode* code, YLRuntimeCell* const* cells) {
  for (uint64_t k = 0; k < ir->operand_count; ++k) {
    const uint32_t reg = ir->operands[k];
    release_read(&values[reg], code->loaded_from[reg], cells);
  }
}

/* Direct registers: after the one instruction that reads them, the values go: those of the reads named
 * by `flags` (the instruction's own, or fewer when the others are known to hold nothing). */
__attribute__((always_inline)) inline void release_reads(YLValue* values, const Op* pc, uint8_t flags,
                                                         const FunctionCode* code,
                                                         YLRuntimeCell* const* cells) {
  const uint32_t* loaded_from = code->loaded_from.data();
  if (flags & YL_VM_READS_A) release_read(&values[pc->a], loaded_from[pc->a], cells);
  if (flags & YL_VM_READS_B) release_read(&values[pc->b], loaded_from[pc->b], cells);
  if (flags & YL_VM_READS_C) release_read(&values[pc->c], loaded_from[pc->c], cells);
  if (flags & YL_VM_READS_OPERANDS) {
    /* most calls pass one argument: that case stays inline */
    const YLIrInstruction* ir = pc->prepared->instruction;
    if (ir->operand_count != 1)
      release_operand_reads(values, ir, code, cells);
    else
      release_read(&values[ir->operands[0]], loaded_from[ir->operands[0]], cells);
  }
}

/* True when the texts the later appends of the chain starting at `pc` load from slots are STRINGs, so
 * that none of them can fail (nothing runs in between that could change them). */
bool later_appends_take_texts(const Op* pc, const AppendLink* link, YLRuntimeCell* const* cells) {
  for (uint32_t k = 1; k < link->remaining; k += 2)
    if (pc[k].code == YL_IR_OP_LOAD_SLOT && cells[pc[k].a]->value.kind != YL_VALUE_STRING) return false;
  return true;
}

/* The `binary "+"` at `pc` of two STRING registers in code with direct registers, appending in place
 * where no program can tell: a text only its register holds grows there, and an append link's text
 * grows in its slot when the slot and the register are all that hold it, nothing watches the
 * instructions up to the store (`watched`: the debugger's instruction events) and the store will not
 * meet the step limit. True with the sum in *sum and NULL left in the first register. */
__attribute__((noinline)) bool append_in_place(const Op* pc, YLValue* values, YLRuntimeCell* const* cells,
                                               uint64_t steps, uint64_t limit, bool watched, YLValue* sum) {
  if (pc->a == pc->b) return false;
  YLValue* left = &values[pc->a];
  const YLValue* right = &values[pc->b];
  if ((pc->flags & kAppendLink) != 0 && !watched) {
    const AppendLink* link = pc->imm.append;
    YLRuntimeCell* cell = cells[link->slot];
    if (cell->value.kind == YL_VALUE_STRING && cell->value.as.body == left->as.body &&
        cell_takes_without_check(cell->declared_type, YL_VALUE_STRING) && link->remaining <= limit - steps &&
        later_appends_take_texts(pc, link, cells)) {
      yl_value_release_held(left);
      const bool appended = yl_value_string_append_counted(&cell->value, right);
      *left = yl_value_copy(cell->value);
      if (!appended) return false;
      *sum = *left;
      *left = yl_value_null();
      return true;
    }
  }
  if (!yl_value_string_append_counted(left, right)) return false;
  *sum = *left;
  *left = yl_value_null();
  return true;
}

bool is_zero_number(const YLValue* value) {
  switch (value->kind) {
    case YL_VALUE_INTEGER:
      return value->as.integer == 0;
    case YL_VALUE_NUMBER:
      return value->as.number == 0.0;
    default:
      return false;
  }
}

/* True when the object's class metadata is the one the current module state built for its class: such
 * metadata lives as long as the session, so its address can key the method cache of a call site. */
bool owns_class_metadata(const YLVmEngineSession* s, const YLVmModuleState* state, const YLObject* object) {
  if (state != s->current_state || object->class_metadata == nullptr) return false;
  const YLIrClass* class_record = yl_bytecode_find_class(vm_session_running_module(s), object->class_name);
  return class_record != nullptr && class_record->id < s->class_count && s->class_metadata != nullptr &&
         s->class_metadata[class_record->id] == object->class_metadata;
}

/* True when two names are the same text, case included. */
__attribute__((always_inline)) inline bool same_name(const char* a, const char* b) {
  return std::strcmp(a, b) == 0;
}

/* The name a member.get or member.set instruction reads or writes. */
inline const char* member_name(const Op* op) {
  return or_empty(op->prepared->instruction->text);
}

/* The property of an OBJECT receiver at the index the member instruction remembers, when the property
 * there carries the instruction's name exactly; NULL otherwise. Names are unique ignoring case, so that
 * property is the one a search by name finds. Only the index is trusted, and only after the name at it
 * has been compared: by address with the pooled name the instruction holds a reference on (so no other
 * text can have come to live there), else by text, since an object of another runtime pools its names
 * elsewhere. An object of another class or a property added since fail the comparison or the bounds. */
__attribute__((always_inline)) inline YLObjectProperty* remembered_property(const Op* op,
                                                                            const YLValue* receiver) {
  const MemberCache* cache = op->imm.member;
  if (receiver->kind != YL_VALUE_OBJECT || cache->property == 0) return nullptr;
  const YLObject* body = reinterpret_cast<const YLObject*>(receiver->as.body);
  const uint64_t at = cache->property - 1;
  if (at >= body->property_count) return nullptr;
  YLObjectProperty* property = &body->properties[at];
  if (__builtin_expect(property->name == cache->name, 1)) return property;
  return same_name(property->name, member_name(op)) ? property : nullptr;
}

/* The property of an OBJECT receiver the member instruction names, searched as member reads and
 * writes search it (NULL for another kind or when there is none); remembered by the instruction when
 * its name matches exactly, the first time with a reference on the pooled name of the running runtime. */
__attribute__((noinline)) YLObjectProperty* find_and_remember_property(Op* op, const YLValue* receiver) {
  if (receiver->kind != YL_VALUE_OBJECT) return nullptr;
  const char* name = member_name(op);
  YLValue object = *receiver; /* the same body; no reference is added */
  YLObjectProperty* property = yl_object_find_property(&object, name);
  if (property == nullptr || !same_name(property->name, name)) return property;
  const YLObject* body = reinterpret_cast<const YLObject*>(receiver->as.body);
  const uint64_t at = static_cast<uint64_t>(property - body->properties);
  MemberCache* cache = op->imm.member;
  if (at >= UINT32_MAX) return property;
  cache->property = static_cast<uint32_t>(at + 1);
  if (cache->name == nullptr) {
    cache->runtime = yl_runtime_resolve(nullptr);
    cache->name = yl_runtime_hold_pooled_name(cache->runtime, name);
  }
  return property;
}

/* The OBJECT property a member instruction reads or writes: the remembered one, or a search. */
__attribute__((always_inline)) inline YLObjectProperty* member_property(Op* op, const YLValue* receiver) {
  YLObjectProperty* property = remembered_property(op, receiver);
  return property != nullptr ? property : find_and_remember_property(op, receiver);
}

/* member.set of a property that takes any value: what member_set_value does once the property is
 * found, in the same order (the old value goes before the copy is taken). */
__attribute__((always_inline)) inline void assign_untyped_property(YLObjectProperty* property,
                                                                   const YLValue* value) {
  release_value(&property->value);
  property->value = copy_value(value);
}

/* The scratch array holding the instruction's operand values as they stand in the frame's registers. */
YLValue* refill_operands(YLVmDispatchCache* cache, const YLVmFrame* f, const YLIrInstruction* instruction) {
  const uint64_t count = instruction->operand_count;
  if (cache->scratch.size() < count) cache->scratch.resize(count);
  for (uint64_t i = 0; i < count; ++i) cache->scratch[i] = f->registers[instruction->operands[i]];
  return cache->scratch.data();
}

/* The call.dynamic cache entry that holds for this code block, or NULL. */
__attribute__((always_inline)) inline const CallCache* closure_hit(const YLVmEngineSession* s, const Op* pc,
                                                                   const YLValue* callee) {
  const CallCache* hit = pc->imm.call_cache;
  const YLCodeblock* block = hit != nullptr ? yl_value_as_codeblock(callee) : nullptr;
  if (block == nullptr || block->code_kind != YL_CODEBLOCK_VM || hit->state != s->current_state ||
      hit->module_high != block->module_id_high || hit->module_low != block->module_id_low ||
      hit->function_index != block->function_index)
    return nullptr;
  return hit;
}

/* The call.method cache entry that holds for this receiver, or NULL. */
__attribute__((always_inline)) inline const CallCache* method_hit(const Op* pc, const YLValue* receiver) {
  const CallCache* hit = pc->imm.call_cache;
  if (hit == nullptr || hit->key == nullptr || receiver->kind != YL_VALUE_OBJECT) return nullptr;
  const YLObject* object = yl_value_as_object(receiver);
  if (hit->key != object->class_metadata || hit->module_high != object->module_id_high ||
      hit->module_low != object->module_id_low)
    return nullptr;
  return hit;
}

/* The end of a FusedBinary defining or storing `answer`: the instruction to go on with, its steps
 * counted, or NULL with nothing done when the destination's type needs a check. */
__attribute__((always_inline)) inline Op* fused_binary_tail(const FusedBinary* group, Op* pc, YLVmFrame* f,
                                                            YLValue* values, YLValueKind kind, int64_t answer,
                                                            uint64_t* steps) {
  if (group->tail == FusedBinary::kDefine) {
    define_direct(values, pc + 2, kind, static_cast<uint64_t>(answer)); /* the group's binary */
  } else {
    YLRuntimeCell* cell = f->slot_cells[group->store_slot];
    if (!cell_takes_without_check(cell->declared_type, kind)) return nullptr;
    release_value(&cell->value);
    store_fields(&cell->value, immediate(kind, static_cast<uint64_t>(answer)));
    if (group->jumps) {
      *steps += group->length - 1 + group->true_jumps;
      f->current_block = group->on_true;
      return group->true_op;
    }
  }
  *steps += group->length - 1;
  return pc + group->length;
}

}  // namespace

/* Aligned to a cache line, so that where the handlers fall against cache lines and fetch blocks does not
 * shift with unrelated code placed before the loop (such shifts alone moved benchmark times by 10%). */
__attribute__((aligned(64))) YLVmCompletion run_loop(YLVmEngineSession* s, uint64_t base, bool aborted,
                                                     YLVmCompletion completion) {
  static void* const kLabels[] = {
#define YL_IR_ROLE(kind, name)
#define YL_IR_OPCODE(id, name, flags, form, a, b, c, ops) &&op_##id,
#include "program/ir_opcodes.def"
#undef YL_IR_OPCODE
#undef YL_IR_ROLE
#define YL_VM_CODE(name) &&op_##name,
#include "vm/vm_codes.def"
#undef YL_VM_CODE
  };
  static_assert(std::size(kLabels) == kCodeCount, "one label per decoded code");

  YLVmDispatchCache* cache = s->dispatch;
  YLVmEngineCore* core = &s->core;
  const YLVmEngineConfig& config = s->config;
  /* made once here: built where it is used, the compiler hoists it into the path of every call */
  const YLBuiltinEngineHooks hooks = vm_session_builtin_hooks(s);
  const uint64_t limit = config.step_limit;
  const bool hook_instructions = config.debug_hook != nullptr && config.debug_instruction_events;
  const bool profile_instructions = config.profiling || config.profile_sink != nullptr;
  const bool instrumented = hook_instructions || profile_instructions;
  /* no hook or profile event looks at a frame on its way out */
  const bool plain_exits = config.debug_hook == nullptr && !profile_instructions;
  /* nothing observes a call on its way in or out either: calls may build frames straight from registers */
  const bool plain_calls = calls_are_plain(config);
  /* The fast path stops one step before each multiple of 1024, where a requested collection may run. */
  const auto next_fast_limit = [&]() -> uint64_t {
    if (instrumented) return 0;
    const uint64_t before_boundary = s->steps | 1023u;
    return before_boundary < limit ? before_boundary : limit;
  };
  uint64_t fast_limit = next_fast_limit();

  uint64_t level = base;
  FrameSlot* fs = nullptr;
  YLVmFrame* f = nullptr;
  FunctionCode* code = nullptr;
  Op* ops = nullptr;
  Op* pc = nullptr;
  YLValue* values = nullptr; /* the running frame's registers */
  bool direct = false;       /* its code has direct registers */
  YLValue thrown = yl_value_null();
  YLValue error = yl_value_null();
  YLValue returned = yl_value_null(); /* the result on its way back to the caller */
  Entry entered{cache->slot(base), aborted};

/* Makes the frame in `slot` the running one (its position is set by the caller); it is the session's
 * current frame already (commit_entry and leave_frame make it so), which saves finding it in the slot. */
#define SWITCH_FRAME(slot)   \
  do {                       \
    fs = (slot);             \
    f = core->current_frame; \
    code = fs->code;         \
    ops = code->ops.data();  \
    values = f->registers;   \
  } while (0)
/* The one step back into the caller of a frame that has been left (leave_frame): the frame below runs
 * again, at the call instruction it waits at. */
#define BACK_TO_CALLER()                   \
  do {                                     \
    level -= 1;                            \
    SWITCH_FRAME(cache->below(fs, level)); \
    pc = fs->call_op;                      \
    direct = code->direct_registers;       \
  } while (0)
#define LOC() (code->locations[pc - ops])
#define SYNC() (f->instruction_index = pc->index + 1)
/* code with direct registers never has a release sweep pending (the fused groups run only there) */
#define DISPATCH_DIRECT()                                       \
  do {                                                          \
    if (__builtin_expect(s->steps >= fast_limit, 0)) goto slow; \
    ++s->steps;                                                 \
    goto* kLabels[pc->run];                                     \
  } while (0)
#define DISPATCH()                                                               \
  do {                                                                           \
    if (__builtin_expect(!direct, 0) && f->release_count != 0) release_sweep(f); \
    DISPATCH_DIRECT();                                                           \
  } while (0)
#define NEXT()                                                                                \
  do {                                                                                        \
    if (pc->flags & kReleaseReads) release_reads(values, pc, pc->flags, code, f->slot_cells); \
    ++pc;                                                                                     \
    DISPATCH();                                                                               \
  } while (0)
#define RAISE(value_expr)  \
  do {                     \
    thrown = (value_expr); \
    goto raise;            \
  } while (0)
#define READ(var, reg)                             \
  const YLValue* var;                              \
  if (__builtin_expect(direct, 1)) {               \
    var = &values[(reg)];                          \
  } else {                                         \
    var = counted_get(f, (reg));                   \
    if (var == nullptr) {                          \
      register_get(core, f, (reg), &error, LOC()); \
      RAISE(error);                                \
    }                                              \
  }
#define DEFINE(value_expr)                                                      \
  do {                                                                          \
    const YLValue defined_ = (value_expr);                                      \
    if (__builtin_expect(direct, 1))                                            \
      define_direct(values, pc, defined_.kind, defined_.as.bits);               \
    else if (!counted_define(f, pc->result, defined_.kind, defined_.as.bits) && \
             !register_set(core, f, pc->result, defined_, &error, LOC()))       \
      RAISE(error);                                                             \
  } while (0)
#define ACCEPT(completion_expr)                                      \
  do {                                                               \
    YLVmCompletion done_ = (completion_expr);                        \
    if (done_.status != YL_VM_COMPLETION_NORMAL) RAISE(done_.value); \
    DEFINE(done_.value);                                             \
  } while (0)
/* After a handler routine: continue where the frame now stands (the next instruction, or the start of
 * the block it transferred to), or end it. */
#define RESUME(call_expr)             \
  do {                                \
    SYNC();                           \
    if (!(call_expr)) goto frame_end; \
    goto resume;                      \
  } while (0)
/* A fused group whose conditions fail: its first instruction runs on its own, the rest follow one by one.
 * `group` is the group's code, counted in test builds (fast_path_counts.h) as GROUP_RAN counts one that
 * runs as one dispatch. */
#define FALL_BACK(group)          \
  do {                            \
    count_group_fell_back(group); \
    goto* kLabels[pc->code];      \
  } while (0)
#define GROUP_RAN(group) count_group_ran(group)
#define COLLECT()                                                                                \
  const YLIrInstruction* ir_ = pc->prepared->instruction;                                        \
  const uint64_t argc_ = ir_->operand_count;                                                     \
  if (cache->scratch.size() < argc_) cache->scratch.resize(argc_);                               \
  YLValue* argv_ = cache->scratch.data();                                                        \
  for (uint64_t i_ = 0; i_ < argc_; ++i_) {                                                      \
    const uint32_t reg_ = ir_->operands != nullptr ? ir_->operands[i_] : YL_IR_NONE;             \
    const YLValue* value_ = direct ? &values[reg_] : register_get(core, f, reg_, &error, LOC()); \
    if (value_ == nullptr) RAISE(error);                                                         \
    argv_[i_] = *value_;                                                                         \
  }
/* Enters the callee's frame through the call protocol's one door and continues in it; a call that
 * fails raises its error here. */
#define CALL(...) CONSTRUCT(yl_value_null(), __VA_ARGS__)
/* CALL of a constructor's Init, which runs on `made` (the frame then owns it). */
#define CONSTRUCT(made, ...)                                                                      \
  do {                                                                                            \
    entered = enter_frame(s, fs, pc, Call{__VA_ARGS__}, (made), LOC(), plain_calls, &completion); \
    if (entered.slot == nullptr) RAISE(completion.value);                                         \
    level += 1;                                                                                   \
    RUN_ENTERED();                                                                                \
  } while (0)
/* Continues in the frame `entered` holds, just entered at `level`. Each call instruction has its own
 * copy, so that the dispatch to a callee's first instruction is predicted per call site. */
#define RUN_ENTERED()                                                                       \
  do {                                                                                      \
    SWITCH_FRAME(entered.slot);                                                             \
    if (__builtin_expect(entered.aborted, 0)) goto frame_end;                               \
    direct = code->direct_registers;                                                        \
    pc = code->entry_op;                                                                    \
    if (__builtin_expect(pc == nullptr, 0)) goto frame_start; /* reports the entry block */ \
    DISPATCH_DIRECT(); /* a frame just entered has no release sweep pending */              \
  } while (0)
/* The arguments of the running call instruction: straight from the registers, or the collected array. */
#define FROM_REGISTERS() \
  CallArguments{values, pc->prepared->instruction, pc->prepared->instruction->operand_count}
#define FROM_ARRAY()      \
  CallArguments {         \
    argv_, nullptr, argc_ \
  }

  RUN_ENTERED();

frame_start:
  values = f->registers;
  direct = code->direct_registers;
  if (f->current_block >= code->function->block_count) {
    completion =
        yl_vm_completion_error(vm_session_error(s, "YLR3017", function_location(code->function),
                                                "YVM frame entered invalid block bb%u in function '%s'",
                                                f->current_block, code->function->qualified_name));
    goto frame_end;
  }
  pc = ops + code->block_start[f->current_block] + f->instruction_index;
  DISPATCH();

resume:
  if (f->current_block >= code->function->block_count) goto frame_start;
  pc = ops + code->block_start[f->current_block] + f->instruction_index;
  DISPATCH();

slow:
  if (fs->after_op != nullptr) {
    const Op* done = fs->after_op;
    fs->after_op = nullptr;
    if (!debug_emit(s, YL_VM_DEBUG_EVENT_AFTER_INSTRUCTION, f, done->prepared->instruction, fs->after_block,
                    done->index)) {
      SYNC();
      if (route_throw(core, f, abort_error(s, code->locations[done - ops]), &completion)) goto resume;
      goto frame_end;
    }
  }
  if (pc->code >= kFellThrough) {
    ++s->steps; /* the structural handlers give it back: they run before step accounting */
    goto* kLabels[pc->code];
  }
  if (s->steps >= limit) {
    if (s->steps != UINT64_MAX) ++s->steps;
    RAISE(vm_session_error(s, "YLR3007", LOC(), "execution step limit of %zu was exceeded",
                           static_cast<size_t>(limit)));
  }
  ++s->steps;
  if ((s->steps & 1023u) == 0) {
    if (YLRuntime* runtime = yl_runtime_current(); runtime != nullptr) yl_runtime_maybe_collect(runtime);
  }
  fast_limit = next_fast_limit();
  if (profile_instructions) profile_emit(s, YL_VM_PROFILE_EVENT_INSTRUCTION, f, pc->code);
  if (hook_instructions) {
    SYNC();
    if (!debug_emit(s, YL_VM_DEBUG_EVENT_INSTRUCTION, f, pc->prepared->instruction, f->current_block,
                    pc->index))
      RAISE(abort_error(s, LOC()));
    fs->after_op = pc;
    fs->after_block = f->current_block;
  }
  goto* kLabels[pc->code];

raise:
  fs->raised = true;
  if (direct) release_reads(values, pc, pc->flags, code, f->slot_cells);
  SYNC();
  if (route_throw(core, f, thrown, &completion)) goto resume;
  goto frame_end;

plain_return:
  /* `returned` moved out of a frame whose registers are released, with no handler or event in the way;
   * `pc` is its return, which only the general end needs recorded in the frame */
  if (plain_calls && level != base && returns_plainly(fs, returned.kind)) {
    const uint8_t reads_left = fs->reads_left;
    leave_frame(s, fs);
    BACK_TO_CALLER();
    DEFINE(returned);
    if (reads_left != kReadsNothing) {
      const uint8_t reads = pc->flags & reads_left;
      if (reads == kReadsFirst)
        release_read(&values[pc->a], code->loaded_from[pc->a], f->slot_cells);
      else if (reads != 0)
        release_reads(values, pc, reads, code, f->slot_cells);
    }
    ++pc;
    DISPATCH();
  }
  SYNC();
  completion.status = YL_VM_COMPLETION_NORMAL; /* field by field, see store_fields */
  completion.reserved = 0;
  store_fields(&completion.value, returned);
  goto frame_end;

frame_end:
  finish_frame(s, fs, plain_calls, &completion);
  if (level == base) return completion;
  BACK_TO_CALLER();
  if (completion.status != YL_VM_COMPLETION_NORMAL) RAISE(completion.value);
  DEFINE(read_fields(&completion.value));
  NEXT();

op_NOP:
  NEXT();
op_CONST_NULL:
  DEFINE(null_value());
  NEXT();
op_CONST_LOGICAL:
  DEFINE(logical_value(pc->imm.logical));
  NEXT();
op_CONST_INTEGER:
  DEFINE(integer_value(pc->imm.integer));
  NEXT();
op_CONST_NUMBER:
  DEFINE(number_value(pc->imm.number));
  NEXT();
op_CONST_DECIMAL : {
  const char* text = pc->prepared->instruction->text != nullptr ? pc->prepared->instruction->text : "0";
  bool ok = false;
  YLValue value = yl_value_decimal(text, &ok);
  if (!ok) {
    yl_value_release(&value);
    RAISE(vm_session_error(s, "YLR3004", LOC(), "invalid DECIMAL constant '%s' in bytecode", text));
  }
  DEFINE(value);
  NEXT();
}
op_CONST_STRING:
  if (pc->imm.constant == nullptr)
    pc->imm.constant = code->string_constant(or_empty(pc->prepared->instruction->text));
  DEFINE(copy_value(pc->imm.constant));
  NEXT();
op_LOAD_SLOT : {
  if (pc->a >= code->function->slot_count || f->slot_cells[pc->a] == nullptr)
    RAISE(vm_session_error(s, "YLR3017", LOC(), "load.slot references invalid slot $%u", pc->a));
  DEFINE(copy_value(&f->slot_cells[pc->a]->value));
  NEXT();
}
op_STORE_SLOT : {
  READ(value, pc->b);
  if (pc->a >= code->function->slot_count || f->slot_cells[pc->a] == nullptr)
    RAISE(vm_session_error(s, "YLR3017", LOC(), "store.slot references invalid slot $%u", pc->a));
  YLRuntimeCell* cell = f->slot_cells[pc->a];
  if (cell_takes_without_check(cell->declared_type, value->kind)) {
    YLValue old = read_fields(&cell->value);
    if (direct) {
      /* the register's one reader: its reference moves into the cell */
      store_fields(&cell->value, read_fields(value));
      store_fields(&values[pc->b], null_value());
    } else {
      store_fields(&cell->value, copy_value(value));
    }
    release_value(&old);
  } else if (!cell_assign(yl_vm_core_stack(core), cell, copy_value(value), code->function->slots[pc->a].name,
                          &error, LOC())) {
    RAISE(error);
  }
  NEXT();
}
op_LoadSlot : {
  /* the planner checked the slot; with direct registers the load reads no register */
  const YLValue loaded = copy_value(&f->slot_cells[pc->a]->value);
  define_direct(values, pc, loaded.kind, loaded.as.bits);
  ++pc;
  DISPATCH_DIRECT();
}
op_LOAD_GLOBAL : {
  if (pc->imm.cell == nullptr) pc->imm.cell = global_cell(s, or_empty(pc->prepared->instruction->text));
  DEFINE(pc->imm.cell != nullptr ? copy_value(&pc->imm.cell->value) : yl_value_null());
  NEXT();
}
op_STORE_GLOBAL : {
  READ(value, pc->a);
  const char* name = or_empty(pc->prepared->instruction->text);
  if (pc->imm.cell == nullptr) pc->imm.cell = global_cell(s, name);
  if (!cell_assign(yl_vm_core_stack(core), pc->imm.cell, copy_value(value), name, &error, LOC()))
    RAISE(error);
  NEXT();
}
op_UNARY : {
  READ(operand, pc->a);
  ACCEPT(
      evaluate_unary_decoded(core, pc->decoded, or_empty(pc->prepared->instruction->text), operand, LOC()));
  NEXT();
}
op_BINARY : {
  READ(left, pc->a);
  READ(right, pc->b);
  if (left->kind == YL_VALUE_INTEGER && right->kind == YL_VALUE_INTEGER) {
    int64_t answer = 0;
    YLValueKind kind = YL_VALUE_NULL;
    if (yl_vm_integer_binary(static_cast<YLVmBinaryOperator>(pc->decoded), left->as.integer,
                             right->as.integer, &answer, &kind)) {
      DEFINE(immediate(kind, static_cast<uint64_t>(answer)));
      NEXT();
    }
  }
  /* a text held elsewhere too (a constant, above all) can grow in place only as an append link */
  if (direct && pc->decoded == YL_VM_BINARY_ADD && left->kind == YL_VALUE_STRING &&
      right->kind == YL_VALUE_STRING &&
      ((pc->flags & kAppendLink) != 0 || (left->as.body != nullptr && left->as.body->node.ref_count == 1))) {
    YLValue sum;
    if (append_in_place(pc, values, f->slot_cells, s->steps, limit, hook_instructions, &sum)) {
      DEFINE(sum);
      NEXT();
    }
  }
  /* Two STRINGs make a new one. Their lengths cannot add up past the address space, so the general
   * path's overflow error is never the answer here. */
  if (pc->decoded == YL_VM_BINARY_ADD && left->kind == YL_VALUE_STRING && right->kind == YL_VALUE_STRING) {
    DEFINE(yl_value_string_concat(left, right));
    NEXT();
  }
  ACCEPT(evaluate_binary_decoded(core, pc->decoded, or_empty(pc->prepared->instruction->text), left, right,
                                 LOC()));
  NEXT();
}
op_REQUIRE_LOGICAL : {
  READ(value, pc->a);
  if (value->kind != YL_VALUE_LOGICAL) {
    const char* what =
        pc->prepared->instruction->text != nullptr ? pc->prepared->instruction->text : "condition";
    RAISE(vm_session_error(s, "YLR3004", LOC(), "%s must evaluate to LOGICAL, received %s", what,
                           yl_value_kind_name(value->kind)));
  }
  DEFINE(*value);
  NEXT();
}
op_REQUIRE_NONZERO : {
  READ(value, pc->a);
  if (value->kind == YL_VALUE_DECIMAL) {
    const YLValue zero = yl_value_integer(0);
    int order = 1;
    if (compare_values(value, &zero, &order) && order == 0)
      RAISE(vm_session_error(s, "YLR3005", LOC(), "numeric value must not be zero"));
  } else if (value->kind != YL_VALUE_INTEGER && value->kind != YL_VALUE_NUMBER) {
    RAISE(vm_session_error(s, "YLR3004", LOC(), "nonzero check requires a numeric value, received %s",
                           yl_value_kind_name(value->kind)));
  } else if (is_zero_number(value)) {
    RAISE(vm_session_error(s, "YLR3005", LOC(), "numeric value must not be zero"));
  }
  NEXT();
}
op_FOR_TEST : {
  READ(current, pc->a);
  READ(end, pc->b);
  READ(step, pc->c);
  ACCEPT(for_test_value(core, current, end, step, LOC()));
  NEXT();
}
op_FOR_INCREMENT : {
  READ(current, pc->a);
  READ(step, pc->b);
  ACCEPT(for_increment_value(core, current, step, LOC()));
  NEXT();
}
op_MAKE_ARRAY : {
  COLLECT();
  YLValue array = yl_value_array();
  if (argc_ != 0) (void)yl_array_reserve(&array, argc_);
  for (uint64_t i = 0; i < argc_; ++i) {
    if (!yl_array_append(&array, yl_value_copy(argv_[i]))) {
      yl_value_release(&array);
      RAISE(vm_session_error(s, "YLR3013", LOC(), "%s construction failed", "ARRAY"));
    }
  }
  DEFINE(array);
  NEXT();
}
op_MAKE_MAP : {
  COLLECT();
  if (argc_ % 2 != 0) RAISE(vm_session_error(s, "YLR3013", LOC(), "%s construction failed", "MAP"));
  YLValue map = yl_value_map();
  if (argc_ != 0) (void)yl_map_reserve(&map, argc_ / 2);
  for (uint64_t i = 0; i < argc_; i += 2) {
    if (!yl_map_set(&map, yl_value_copy(argv_[i]), yl_value_copy(argv_[i + 1]))) {
      yl_value_release(&map);
      RAISE(vm_session_error(s, "YLR3013", LOC(), "%s construction failed", "MAP"));
    }
  }
  DEFINE(map);
  NEXT();
}
op_INDEX_GET : {
  READ(container, pc->a);
  READ(index, pc->b);
  if (const YLValue* element = array_element(container, index)) {
    DEFINE(copy_value(element));
    NEXT();
  }
  ACCEPT(index_get_value(core, container, index, LOC()));
  NEXT();
}
op_INDEX_SET : {
  READ(container, pc->a);
  READ(index, pc->b);
  READ(value, pc->c);
  YLVmCompletion done = index_set_value(core, container, index, value, LOC());
  if (done.status != YL_VM_COMPLETION_NORMAL) RAISE(done.value);
  yl_value_release(&done.value);
  NEXT();
}
op_MEMBER_GET : {
  READ(receiver, pc->a);
  if (const YLObjectProperty* property = member_property(pc, receiver)) {
    DEFINE(copy_value(&property->value));
    NEXT();
  }
  ACCEPT(member_get_value(s, receiver, member_name(pc), LOC()));
  NEXT();
}
op_MEMBER_SET : {
  READ(target, pc->a);
  READ(value, pc->b);
  if (YLObjectProperty* property = member_property(pc, target);
      property != nullptr && property_untyped(property->type_name)) {
    assign_untyped_property(property, value);
    NEXT();
  }
  YLValue failure = member_set_value(yl_vm_core_stack(core), target, member_name(pc), value, LOC());
  if (failure.kind != YL_VALUE_NULL) RAISE(failure);
  NEXT();
}
op_CALL_DIRECT : {
  /* a target is cached once it is known to be enterable; direct registers are read without a check */
  if (pc->imm.target != nullptr && direct) CALL(pc->imm.target, nullptr, nullptr, FROM_REGISTERS());
  COLLECT();
  if (pc->imm.target == nullptr) {
    const YLIrFunction* target = pc->prepared->target_function;
    if (target == nullptr)
      RAISE(vm_session_error(s, "YLR3017", LOC(), "call.direct references invalid function @%u", pc->a));
    if ((target->flags & YL_IR_FUNCTION_FLAG_ASYNC) != 0) { /* never cached: it never enters a frame */
      SYNC();
      ACCEPT(start_async_function(s, target, nullptr, argv_, argc_, LOC()));
      NEXT();
    }
    pc->imm.target = function_code(s, target);
  }
  CALL(pc->imm.target, nullptr, nullptr, FROM_ARRAY());
}
op_CALL_BUILTIN : {
  const YLIrInstruction* instruction = pc->prepared->instruction;
  const uint64_t count = instruction->operand_count;
  const char* name = or_empty(instruction->text);
  /* Direct registers are read without a check, and no built-in keeps or changes the argument records it
   * is given: a few arguments go in a copy on the native stack, which code the built-in runs cannot
   * reuse as it reuses the scratch array, and their registers are released here (what NEXT does). */
  if (__builtin_expect(direct && count <= kStackArguments && pc->prepared->builtin_id != 0, 1)) {
    const uint32_t* operands = instruction->operands;
    if (pc->prepared->builtin_id == kLenBuiltin && count == 1) {
      bool measured = false;
      const size_t length = yl_value_length(&values[operands[0]], &measured);
      if (measured) {
        DEFINE(yl_value_integer(static_cast<int64_t>(length)));
        release_read(&values[operands[0]], code->loaded_from[operands[0]], f->slot_cells);
        ++pc;
        DISPATCH_DIRECT();
      }
    }
    if (pc->prepared->builtin_id == kAaddBuiltin && count == 2 &&
        yl_array_append_in_room(&values[operands[0]], &values[operands[1]])) {
      DEFINE(copy_value(&values[operands[1]])); /* AADD answers the value it appended */
      release_read(&values[operands[0]], code->loaded_from[operands[0]], f->slot_cells);
      release_read(&values[operands[1]], code->loaded_from[operands[1]], f->slot_cells);
      ++pc;
      DISPATCH_DIRECT();
    }
    YLValue arguments[kStackArguments];
    /* unrolled: most calls pass one or two arguments */
    if (count > 0) arguments[0] = read_fields(&values[operands[0]]);
    if (count > 1) arguments[1] = read_fields(&values[operands[1]]);
    if (count > 2) arguments[2] = read_fields(&values[operands[2]]);
    if (count > 3) arguments[3] = read_fields(&values[operands[3]]);
    SYNC();
    YLVmCompletion done;
    call_builtin_by_id(&done, &hooks, pc->prepared->builtin_id, name, arguments, count, LOC());
    if (done.status != YL_VM_COMPLETION_NORMAL) RAISE(done.value);
    DEFINE(done.value);
    const uint32_t* loaded_from = code->loaded_from.data();
    YLRuntimeCell* const* cells = f->slot_cells;
    if (count > 0) release_read(&values[operands[0]], loaded_from[operands[0]], cells);
    if (count > 1) release_read(&values[operands[1]], loaded_from[operands[1]], cells);
    if (count > 2) release_read(&values[operands[2]], loaded_from[operands[2]], cells);
    if (count > 3) release_read(&values[operands[3]], loaded_from[operands[3]], cells);
    ++pc;
    DISPATCH_DIRECT();
  }
  COLLECT();
  if (pc->prepared->builtin_id == 0)
    RAISE(vm_session_error(s, "YLR3023", LOC(), "prepared YVM built-in reference '%s' is unresolved", name));
  SYNC();
  YLVmCompletion done;
  call_builtin_by_id(&done, &hooks, pc->prepared->builtin_id, name, argv_, argc_, LOC());
  ACCEPT(done);
  NEXT();
}
op_CALL_DYNAMIC : {
  /* direct registers are read without a check, so the cached closure may be entered before collecting */
  if (const CallCache* hit = direct ? closure_hit(s, pc, &values[pc->a]) : nullptr)
    CALL(hit->target, nullptr, &values[pc->a], FROM_REGISTERS());
  COLLECT();
  READ(callee, pc->a);
  const YLCodeblock* block = yl_value_as_codeblock(callee);
  if (const CallCache* hit = closure_hit(s, pc, callee)) CALL(hit->target, nullptr, callee, FROM_ARRAY());
  YLVmModuleState* state = nullptr;
  const YLIrFunction* function = nullptr;
  if (!vm_resolve_codeblock(s, callee, &state, &function, &error, LOC())) RAISE(error);
  if (state == s->current_state) {
    CallCache* hit =
        pc->imm.call_cache != nullptr ? pc->imm.call_cache : (pc->imm.call_cache = code->new_call_cache());
    *hit = CallCache{nullptr,  block->module_id_high,     block->module_id_low, block->function_index, state,
                     function, function_code(s, function)};
    CALL(hit->target, nullptr, callee, FROM_ARRAY());
  }
  SYNC();
  ACCEPT(invoke_vm_function(s, state, function, nullptr, argv_, argc_, callee, LOC()));
  NEXT();
}
op_CALL_METHOD : {
  if (const CallCache* hit = direct ? method_hit(pc, &values[pc->a]) : nullptr)
    CALL(hit->target, &values[pc->a], nullptr, FROM_REGISTERS());
  COLLECT();
  READ(receiver, pc->a);
  const char* name = or_empty(ir_->text);
  if (receiver->kind == YL_VALUE_OBJECT) {
    const YLObject* object = yl_value_as_object(receiver);
    const CallCache* hit = method_hit(pc, receiver);
    if (hit == nullptr) {
      YLVmModuleState* state = nullptr;
      const YLIrFunction* function = nullptr;
      if (!vm_resolve_object_method(s, receiver, name, &state, &function, &error, LOC())) RAISE(error);
      if ((function->flags & YL_IR_FUNCTION_FLAG_ASYNC) != 0) {
        SYNC();
        ACCEPT(start_async_function(s, function, receiver, argv_, argc_, LOC()));
        NEXT();
      }
      if (!owns_class_metadata(s, state, object)) {
        /* metadata of another session could be freed and its address reused: no caching */
        if (state == s->current_state) CALL(function_code(s, function), receiver, nullptr, FROM_ARRAY());
        SYNC();
        ACCEPT(invoke_vm_function(s, state, function, receiver, argv_, argc_, nullptr, LOC()));
        NEXT();
      }
      CallCache* fresh =
          pc->imm.call_cache != nullptr ? pc->imm.call_cache : (pc->imm.call_cache = code->new_call_cache());
      fresh->key = object->class_metadata;
      fresh->module_high = object->module_id_high;
      fresh->module_low = object->module_id_low;
      fresh->function = function;
      fresh->target = function_code(s, function);
      hit = fresh;
    }
    CALL(hit->target, receiver, nullptr, FROM_ARRAY());
  }
  if (receiver->kind == YL_VALUE_MAP) {
    /* a callable member runs like call.dynamic; the frame keeps what it needs of the stored block */
    const YLValue* callee = nullptr;
    YLVmCompletion answer;
    if (!vm_map_callable_member(s, receiver, name, argv_, argc_, &callee, &answer, LOC())) {
      ACCEPT(answer);
      NEXT();
    }
    YLVmModuleState* state = nullptr;
    const YLIrFunction* function = nullptr;
    if (!vm_resolve_codeblock(s, callee, &state, &function, &error, LOC())) RAISE(error);
    if (state == s->current_state) CALL(function_code(s, function), nullptr, callee, FROM_ARRAY());
    SYNC();
    /* the block runs natively in another module state, where it may change the MAP: keep a reference */
    YLValue kept = yl_value_copy(*callee);
    YLVmCompletion done = invoke_vm_function(s, state, function, nullptr, argv_, argc_, &kept, LOC());
    yl_value_release(&kept);
    ACCEPT(done);
    NEXT();
  }
  SYNC();
  ACCEPT(invoke_method(s, receiver, name, argv_, argc_, LOC()));
  NEXT();
}
op_NEW_OBJECT : {
  COLLECT();
  const YLIrClass* class_record = pc->prepared->target_class;
  if (class_record == nullptr)
    RAISE(vm_session_error(s, "YLR3017", LOC(), "new.object references invalid class @%u", pc->a));
  SYNC();
  YLVmCompletion made = vm_object_prepare(s, class_record, LOC());
  if (made.status != YL_VM_COMPLETION_NORMAL) RAISE(made.value);
  /* property initializers ran other code, which reuses the scratch array: point it at the operands
   * again (their registers still hold the values read above, released only by this frame's sweep) */
  argv_ = refill_operands(cache, f, ir_);
  CallCache* init = pc->imm.call_cache;
  if (init == nullptr) {
    init = pc->imm.call_cache = code->new_call_cache();
    init->function =
        yl_bytecode_find_method(vm_session_running_module(s), class_record->name, "Init", nullptr);
    if (init->function != nullptr) init->target = function_code(s, init->function);
  }
  if (init->target == nullptr) {
    if (argc_ > 0) {
      yl_value_release(&made.value);
      RAISE(vm_object_no_init_error(s, class_record, LOC()));
    }
    DEFINE(made.value);
    NEXT();
  }
  CONSTRUCT(made.value, init->target, &made.value, nullptr, FROM_ARRAY());
}
op_MAKE_CLOSURE : {
  const YLIrFunction* target = pc->prepared->target_function;
  if (target == nullptr || target->kind != YL_IR_FUNCTION_KIND_CLOSURE)
    RAISE(vm_session_error(s, "YLR3017", LOC(), "IR closure target @%u is invalid", pc->a));
  YLValue closure = yl_value_null();
  if (!make_closure_value(s, f, pc->prepared->instruction, target, pc->a, LOC(), &closure)) RAISE(closure);
  DEFINE(closure);
  NEXT();
}
op_ITER_INIT : {
  if (pc->a >= code->function->iterator_count)
    RAISE(vm_session_error(s, "YLR3017", LOC(), "iter.init references invalid iterator %u", pc->a));
  READ(collection, pc->b);
  if (!iterator_initialize(core, &f->iterators[pc->a], collection, pc->prepared->instruction->logical_value,
                           &error, LOC()))
    RAISE(error);
  NEXT();
}
op_ITER_NEXT : {
  const uint32_t it = pc->a;
  /* past the iterators the frame holds, no iter.init can have filled one (see frame_held_counts) */
  if (it >= f->held_iterators || !f->iterators[it].active)
    RAISE(vm_session_error(s, "YLR3017", LOC(), "iter.next references uninitialized iterator %u", it));
  YLVmIterator* iterator = &f->iterators[it];
  if (iterator->position >= iterator->count) {
    DEFINE(logical_value(false));
    NEXT();
  }
  const bool pairs = iterator->with_keys != 0;
  const YLIrFunction* function = code->function;
  if (pc->b >= function->slot_count || f->slot_cells[pc->b] == nullptr)
    RAISE(vm_session_error(s, "YLR3017", LOC(), "iter.next references invalid destination slot $%u", pc->b));
  const uint64_t position = iterator->position;
  const YLValue first = pairs ? iterator->keys[position] : iterator->values[position];
  if (!cell_assign(yl_vm_core_stack(core), f->slot_cells[pc->b], yl_value_copy(first),
                   function->slots[pc->b].name, &error, LOC()))
    RAISE(error);
  if (pairs) {
    if (pc->c >= function->slot_count || f->slot_cells[pc->c] == nullptr)
      RAISE(vm_session_error(s, "YLR3017", LOC(), "iter.next references invalid second slot $%u", pc->c));
    if (!cell_assign(yl_vm_core_stack(core), f->slot_cells[pc->c], yl_value_copy(iterator->values[position]),
                     function->slots[pc->c].name, &error, LOC()))
      RAISE(error);
  }
  iterator->position = position + 1;
  DEFINE(logical_value(true));
  NEXT();
}
op_PRINT : {
  COLLECT();
  FILE* out = config.output_stream != nullptr ? config.output_stream : stdout;
  if (!vm_print_line(out, argv_, argc_))
    RAISE(vm_session_error(s, "YLR3013", LOC(), "console output failed"));
  NEXT();
}
op_TRY_ENTER:
  RESUME(try_enter_execute(core, f, pc->a, pc->b, pc->c, LOC(), &completion));
op_TRY_LEAVE:
  RESUME(try_leave_execute(core, f, pc->a, pc->b, &completion));
op_CATCH_BIND:
  RESUME(catch_bind_execute(core, f, pc->a, LOC(), &completion));
op_FINALLY_END:
  RESUME(finally_end_execute(core, f, &completion));
op_JUMP : {
  if (pc->a >= code->function->block_count)
    RAISE(vm_session_error(s, "YLR3017", LOC(), "IR branch target bb%u is invalid in function '%s'", pc->a,
                           code->function->qualified_name));
  f->current_block = pc->a;
  pc = ops + code->block_start[pc->a];
  DISPATCH();
}
op_BRANCH : {
  READ(condition, pc->a);
  if (condition->kind != YL_VALUE_LOGICAL)
    RAISE(vm_session_error(s, "YLR3004", LOC(), "branch condition must be LOGICAL, received %s",
                           yl_value_kind_name(condition->kind)));
  const uint32_t target = condition->as.logical ? pc->b : pc->c;
  if (target >= code->function->block_count)
    RAISE(vm_session_error(s, "YLR3017", LOC(), "IR branch target bb%u is invalid in function '%s'", target,
                           code->function->qualified_name));
  f->current_block = target;
  pc = ops + code->block_start[target];
  DISPATCH();
}
op_RETURN : {
  READ(value, pc->a);
  if (f->handler_count == 0) {
    if (direct && plain_exits && !fs->raised) {
      /* every other register was released after its one read: the value moves out, and the frame's
       * release has no register left to look at */
      returned = read_fields(value);
      values[pc->a] = YLValue{}; /* a kept storage block reuses the registers as they are left */
      f->registers = nullptr;
      goto plain_return;
    }
    SYNC();
    completion.status = YL_VM_COMPLETION_NORMAL; /* field by field, see store_fields */
    completion.reserved = 0;
    store_fields(&completion.value, copy_value(value));
    goto frame_end;
  }
  /* The value waits for the FINALLY blocks, one of which may leave by EXIT or LOOP and let the frame go
   * on. With direct registers the register's one reader is done, so its reference moves into the
   * pending return: a later plain return then finds every register released, as it takes for granted. */
  YLValue pending = direct ? read_fields(value) : copy_value(value);
  if (direct) values[pc->a] = YLValue{};
  RESUME(frame_return(core, f, pending, &completion));
}
op_THROW : {
  READ(value, pc->a);
  RAISE(yl_value_copy(*value));
}
op_UNREACHABLE:
  RAISE(vm_session_error(s, "YLR3011", LOC(), "function '%s' completed without returning a value",
                         code->function->qualified_name));
op_CALL_IMPORT:
op_NEW_IMPORT_OBJECT : {
  COLLECT();
  (void)argv_;
  const char* name = ir_->text != nullptr ? ir_->text : "<import>";
  RAISE(vm_session_error(s, "YLR3024", LOC(), "import '%s' requires execution through a linked module set",
                         name));
}
op_CALL_NATIVE : {
  COLLECT();
  YLValue result = yl_value_null();
  YLValue raised = yl_value_null();
  const YLRuntimeStatus status =
      yl_runtime_invoke_native(s->execution_context, ir_->text, ir_->text2, argv_, argc_, &result, &raised);
  if (raised.kind != YL_VALUE_NULL) {
    yl_value_release(&result);
    RAISE(raised);
  }
  if (status != YL_RUNTIME_OK) {
    yl_value_release(&result);
    RAISE(vm_session_error(
        s, "YLR3025", LOC(), "native call %s::%s failed: %s", ir_->text != nullptr ? ir_->text : "<module>",
        ir_->text2 != nullptr ? ir_->text2 : "<function>", yl_runtime_status_name(status)));
  }
  DEFINE(result);
  NEXT();
}
op_MISSING_IMPORT : {
  COLLECT();
  (void)argv_;
  RAISE(vm_session_error(s, "YLR3024", LOC(), "optional import '%s' is not available",
                         ir_->text != nullptr ? ir_->text : "<import>"));
}
op_CALL_ASYNC_DIRECT : {
  COLLECT();
  if (pc->prepared->target_function == nullptr)
    RAISE(vm_session_error(s, "YLR3017", LOC(), "call.direct references invalid function @%u", pc->a));
  SYNC();
  ACCEPT(start_async_function(s, pc->prepared->target_function, nullptr, argv_, argc_, LOC()));
  NEXT();
}
op_AWAIT : {
  READ(task, pc->a);
  SYNC();
  ACCEPT(vm_await_task(s, task, LOC()));
  NEXT();
}
/* the fused groups, one file per family (fused_groups.def) */
#include "vm/dispatch_fused_access.inc"
#include "vm/dispatch_fused_arithmetic.inc"
#include "vm/dispatch_fused_branch.inc"
#include "vm/dispatch_fused_call.inc"
#include "vm/dispatch_fused_loop.inc"
#include "vm/dispatch_fused_text.inc"
op_UnknownOpcode:
  RAISE(vm_session_error(s, "YLR3017", LOC(), "unknown YVM opcode %u", static_cast<unsigned>(pc->imm.raw)));

op_FellThrough : {
  --s->steps;
  f->instruction_index = pc->index;
  const YLIrBlock& block = code->function->blocks[pc->a];
  completion = yl_vm_completion_error(vm_session_error(
      s, "YLR3017", function_location(code->function),
      "YVM block bb%u ('%s') fell through without a terminator", pc->a, or_empty(block.name)));
  goto frame_end;
}
op_MissingBlock:
  --s->steps;
  completion = yl_vm_completion_error(vm_session_error(s, "YLR3023", function_location(code->function),
                                                       "prepared YVM block bb%u is missing in function '%s'",
                                                       pc->a, code->function->qualified_name));
  goto frame_end;
op_MissingInstruction:
  --s->steps;
  completion = yl_vm_completion_error(vm_session_error(s, "YLR3023", function_location(code->function),
                                                       "prepared YVM instruction is missing in function '%s'",
                                                       code->function->qualified_name));
  goto frame_end;

#undef SWITCH_FRAME
#undef BACK_TO_CALLER
#undef LOC
#undef SYNC
#undef DISPATCH
#undef DISPATCH_DIRECT
#undef NEXT
#undef RAISE
#undef READ
#undef DEFINE
#undef ACCEPT
#undef RESUME
#undef FALL_BACK
#undef GROUP_RAN
#undef COLLECT
#undef CALL
#undef CONSTRUCT
#undef RUN_ENTERED
#undef FROM_REGISTERS
#undef FROM_ARRAY
}

}  // namespace qarvi::vm
