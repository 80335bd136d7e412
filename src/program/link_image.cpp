// The linked-image builder: merges a linked module set into one IR module and encodes it.
#include "program/link_image.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/ir.h"
#include "program/ir_roles.h"
#include "program/prepared_module.h"
#include "runtime/platform.h"

namespace {

// Merges the modules of a linker into one IR module and turns that into a single bytecode module.
// Both entry points at the end run the same sequence: collect a record per module, build the
// merged IR, encode it. The function, class and global tables are laid end to end in linker order,
// so an ID moves by the number of entries that earlier modules contributed, and module-prefixed
// names keep equal names from different modules apart. Import instructions become direct
// operations on the merged tables, on builtins or on natives. Collecting must come first, because
// it computes the bases and table sizes that building relies on.
constexpr uint64_t kIdLimit = UINT32_MAX;

// Borrows the module and its IR from the linker, so a record is usable only while the linked
// modules live.
struct WorkRecord {
  const YLBytecodeModule* module;
  const YLIrModule* ir;
  std::string name;  // declared name, "<module>" when empty
  // The bases count the entries of the modules before this one. With modules of 3 and 2 functions
  // the bases are 0 and 3, so function 1 of the second module becomes function 4. They are 64 bits
  // wide so that sums with a 32-bit ID can be compared with kIdLimit before narrowing.
  uint64_t function_base;
  uint64_t class_base;
  uint64_t global_base;
};

// Lets an early return drop a half-filled image: the deleter releases whatever the copy steps had
// already attached to it.
struct IrDeleter {
  void operator()(YLIrModule* m) const { yl_ir_module_free(m); }
};
using IrPtr = std::unique_ptr<YLIrModule, IrDeleter>;

// A build failure: the text that ends up in the caller's error slot.
struct Failure {
  std::string text;
};

// Formats into a stack buffer first and goes to the heap only for long text. A length of 639 still
// fits beside the terminator; 640 or more takes the second pass, so long module names are not cut
// off.
__attribute__((format(printf, 1, 2))) Failure failure(const char* format, ...) {
  char buffer[640];
  va_list args;
  va_start(args, format);
  // A va_list cannot be read again after vsnprintf has walked it. The first pass therefore uses
  // the copy and leaves args fresh for a possible second pass.
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  Failure result;
  if (length < 0) {
    result.text = "cannot build linked YVM image";
  } else if (static_cast<size_t>(length) < sizeof buffer) {
    result.text.assign(buffer, static_cast<size_t>(length));
  } else {
    // One extra character gives vsnprintf room for its terminator; the second resize removes it
    // from the string's length again.
    result.text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(result.text.data(), result.text.size(), format, args);
    result.text.resize(static_cast<size_t>(length));
  }
  va_end(args);
  return result;
}

// Maps NULL to an empty string, so copied text fields are never NULL. The result is a new
// allocation that the image owns.
char* copy_text(const char* text) {
  return yl_xstrdup(text != nullptr ? text : "");
}

// Here an empty string counts as missing too, unlike in copy_text.
char* copy_text_or(const char* text, const char* fallback) {
  return yl_xstrdup(text != nullptr && text[0] != '\0' ? text : fallback);
}

// Joins module and name with "::", so "Shape" in module "geo" gives "geo::Shape". Definitions and
// references must both be built this way, since a differing prefix would stop them from matching.
char* qualify(const std::string& module, const char* name) {
  return yl_xstrdup((module + "::" + (name != nullptr ? name : "")).c_str());
}

// The path is the part that needs its own allocation; the other fields come over with the plain
// assignment.
YLSourceSpan copy_span(const YLSourceSpan& span) {
  YLSourceSpan copy = span;
  copy.location.path = copy_text_or(span.location.path, "<source>");
  return copy;
}

// Zeroed memory matters here: an entry that a failed copy never reached holds null pointers. An
// empty table is NULL rather than a zero-size allocation.
template <typename T>
T* allocate_table(uint64_t count) {
  return count == 0 ? nullptr : static_cast<T*>(yl_xcalloc(count, sizeof(T)));
}

bool is_routine(uint32_t kind) {
  return kind == YL_IR_FUNCTION_KIND_FUNCTION || kind == YL_IR_FUNCTION_KIND_PROCEDURE;
}

// One linked module set being merged into one IR module.
class ImageBuilder {
 public:
  ImageBuilder(const YLVmLinker* linker, const YLBytecodeModule* entry_module)
      : linker_(linker), entry_(entry_module) {}

  // Collects the work records; fails when a module has no IR or the bases overflow.
  bool collect(Failure& error);
  // Builds the merged IR. `entry_function` names the entry module's function that takes the linked
  // entry name (executable image), or nullptr (session image).
  IrPtr build(const YLIrFunction* entry_function, Failure& error);

 private:
  // Finds a module by address, not by name, and returns NULL when it is not in the collected set.
  const WorkRecord* record_of(const YLBytecodeModule* module) const;
  bool copy_function(const WorkRecord& work, const YLIrFunction& source, YLIrFunction& target,
                     Failure& error);
  bool copy_instruction(const WorkRecord& work, const YLIrInstruction& source, YLIrInstruction& target,
                        Failure& error);
  bool rewrite_import(const WorkRecord& work, YLIrInstruction& target, Failure& error);
  bool copy_class(const WorkRecord& work, const YLIrClass& source, YLIrClass& target, Failure& error);

  const YLVmLinker* linker_;
  const YLBytecodeModule* entry_;
  // Compared by address with the functions being copied, so it must point into the IR that the
  // records refer to.
  const YLIrFunction* entry_function_ = nullptr;
  std::vector<WorkRecord> records_;
  // Running totals: during collect they are the bases for the next module, afterwards the sizes of
  // the merged tables.
  uint64_t functions_ = 0, classes_ = 0, globals_ = 0;
};

// Records follow the linker's module order, which thereby fixes the layout of the merged tables.
bool ImageBuilder::collect(Failure& error) {
  for (uint64_t i = 0; i < yl_vm_linker_module_count(linker_); ++i) {
    const YLBytecodeModule* module = yl_vm_linker_module_at(linker_, i);
    const YLIrModule* ir = yl_bytecode_ir_module(module);
    const char* declared = module != nullptr ? yl_bytecode_module_name(module) : "";
    std::string name = declared[0] != '\0' ? declared : "<module>";
    if (ir == nullptr) {
      error = failure("linked module '%s' is invalid or too large", name.c_str());
      return false;
    }
    // The record takes the totals before this module's own counts are added, which makes them its
    // bases.
    WorkRecord record{module, ir, name, functions_, classes_, globals_};
    if (__builtin_add_overflow(functions_, ir->function_count, &functions_) ||
        __builtin_add_overflow(classes_, ir->class_count, &classes_) ||
        __builtin_add_overflow(globals_, ir->global_count, &globals_)) {
      error = failure("linked module '%s' is invalid or too large", name.c_str());
      return false;
    }
    records_.push_back(std::move(record));
  }
  return true;
}

const WorkRecord* ImageBuilder::record_of(const YLBytecodeModule* module) const {
  for (const WorkRecord& record : records_) {
    if (record.module == module) return &record;
  }
  return nullptr;
}

// Needs a successful collect before it. On failure it returns null with the reason in error, and
// the partly built image is freed on the way out.
IrPtr ImageBuilder::build(const YLIrFunction* entry_function, Failure& error) {
  entry_function_ = entry_function;
  IrPtr image(static_cast<YLIrModule*>(yl_xcalloc(1, sizeof(YLIrModule))));
  image->format_version = YL_IR_FORMAT_VERSION;
  std::string entry_name = yl_bytecode_module_name(entry_);
  image->source_name = yl_xstrdup(("linked::" + entry_name).c_str());
  // Tables get their full sizes at once; records not reached yet stay zeroed, which frees cleanly.
  image->functions = allocate_table<YLIrFunction>(functions_);
  image->function_count = image->function_capacity = functions_;
  image->classes = allocate_table<YLIrClass>(classes_);
  image->class_count = image->class_capacity = classes_;
  image->global_names = allocate_table<char*>(globals_);
  image->global_types = allocate_table<char*>(globals_);
  image->global_count = image->global_capacity = globals_;

  for (const WorkRecord& work : records_) {
    const YLIrModule& ir = *work.ir;
    for (uint64_t g = 0; g < ir.global_count; ++g) {
      image->global_names[work.global_base + g] = qualify(work.name, ir.global_names[g]);
      image->global_types[work.global_base + g] = copy_text(ir.global_types[g]);
    }
    for (uint64_t f = 0; f < ir.function_count; ++f) {
      // Checks the merged position in 64 bits before copy_function narrows the ID to 32 bits,
      // where a larger value would wrap onto another function.
      if (work.function_base + f > kIdLimit) {
        error = failure("function ID overflow in module '%s'", work.name.c_str());
        return nullptr;
      }
      if (!copy_function(work, ir.functions[f], image->functions[work.function_base + f], error))
        return nullptr;
    }
    for (uint64_t c = 0; c < ir.class_count; ++c) {
      if (work.class_base + c > kIdLimit) {
        error = failure("class ID overflow in module '%s'", work.name.c_str());
        return nullptr;
      }
      if (!copy_class(work, ir.classes[c], image->classes[work.class_base + c], error)) return nullptr;
    }
  }
  return image;
}

bool ImageBuilder::copy_function(const WorkRecord& work, const YLIrFunction& source, YLIrFunction& target,
                                 Failure& error) {
  // The ID moves by the same base as the table position, so IDs that matched positions in the
  // source module still do so in the image.
  target.id = static_cast<uint32_t>(source.id + work.function_base);
  target.kind = source.kind;
  target.flags = source.flags;
  // The entry function gives up its own name for the fixed linked one. Its qualified name below
  // still shows where it came from.
  if (&source == entry_function_) {
    target.name = yl_xstrdup(YL_LINKED_ENTRY_NAME);
  } else if (is_routine(source.kind)) {
    // Functions and procedures of different modules may share a name, so these get the module
    // prefix; other kinds keep their plain name.
    target.name = qualify(work.name, source.name);
  } else {
    target.name = copy_text(source.name);
  }
  // Falls back to the plain name only when the qualified name is NULL, not when it is empty.
  target.qualified_name =
      qualify(work.name, source.qualified_name != nullptr ? source.qualified_name : source.name);
  // An absent owner must stay empty. Prefixing it would give a bare "geo::", which looks like a
  // class name.
  bool has_owner = source.owner_class != nullptr && source.owner_class[0] != '\0';
  target.owner_class = has_owner ? qualify(work.name, source.owner_class) : yl_xstrdup("");
  target.return_type = copy_text_or(source.return_type, "ANY");
  target.span = copy_span(source.span);
  target.receiver_slot = source.receiver_slot;
  target.parameter_count = source.parameter_count;
  target.capture_count = source.capture_count;
  // Block, slot and register numbers are local to their function, so merging leaves them
  // unchanged.
  target.entry_block = source.entry_block;
  target.register_count = source.register_count;
  target.iterator_count = source.iterator_count;

  target.slots = allocate_table<YLIrSlot>(source.slot_count);
  target.slot_count = target.slot_capacity = source.slot_count;
  for (uint64_t s = 0; s < source.slot_count; ++s) {
    const YLIrSlot& from = source.slots[s];
    target.slots[s] = YLIrSlot{from.id, from.storage, copy_text(from.name),
                               copy_text_or(from.type_name, "ANY"), copy_span(from.span)};
  }
  target.blocks = allocate_table<YLIrBlock>(source.block_count);
  target.block_count = target.block_capacity = source.block_count;
  for (uint64_t b = 0; b < source.block_count; ++b) {
    const YLIrBlock& from = source.blocks[b];
    YLIrBlock& to = target.blocks[b];
    to.id = from.id;
    to.name = copy_text(from.name);
    to.instructions = allocate_table<YLIrInstruction>(from.instruction_count);
    to.instruction_count = to.instruction_capacity = from.instruction_count;
    for (uint64_t i = 0; i < from.instruction_count; ++i) {
      // A failure leaves the remaining instructions zeroed; the caller then drops the whole image.
      if (!copy_instruction(work, from.instructions[i], to.instructions[i], error)) return false;
    }
  }
  return true;
}

bool ImageBuilder::copy_instruction(const WorkRecord& work, const YLIrInstruction& source,
                                    YLIrInstruction& target, Failure& error) {
  // The assignment also copies pointers owned by the source. Text, operands and span path are
  // replaced before any return, otherwise freeing the image would release the linked module's
  // memory.
  target = source;
  target.text = copy_text(source.text);
  target.text2 = copy_text(source.text2);
  target.operands = nullptr;
  if (source.operand_count > 0) {
    target.operands = static_cast<uint32_t*>(yl_xmalloc(source.operand_count * sizeof(uint32_t)));
    std::memcpy(target.operands, source.operands, source.operand_count * sizeof(uint32_t));
  }
  target.span = copy_span(source.span);
  // Globals are matched by name, so the text gets the same prefix that build gives the global
  // table, and field a is left alone.
  if (source.opcode == YL_IR_OP_LOAD_GLOBAL || source.opcode == YL_IR_OP_STORE_GLOBAL) {
    std::free(target.text);
    target.text = qualify(work.name, source.text);
    return true;
  }
  /* field a moves with the table it refers to by its operand role (ir_roles.h) */
  switch (qarvi::ir::opcode_roles(source.opcode).a.kind) {
    case qarvi::ir::Role::FUNCTION:
      // The sum is 64 bits wide because the base is. For a = 2 and base 5 the call goes to
      // function 7; a sum above the 32-bit limit fails instead of wrapping.
      if (source.a + work.function_base > kIdLimit) {
        error = failure("function ID overflow while linking module '%s'", work.name.c_str());
        return false;
      }
      target.a = static_cast<uint32_t>(source.a + work.function_base);
      return true;
    case qarvi::ir::Role::CLASS:
      if (source.a + work.class_base > kIdLimit) {
        error = failure("class ID overflow while linking module '%s'", work.name.c_str());
        return false;
      }
      target.a = static_cast<uint32_t>(source.a + work.class_base);
      std::free(target.text); /* the class's name, qualified as the class is */
      target.text = qualify(work.name, source.text);
      return true;
    case qarvi::ir::Role::IMPORT:
      // Field a still holds the module's own import number at this point, which is what the linker
      // lookup expects.
      return rewrite_import(work, target, error);
    default:
      return true;
  }
}

// Turns an import instruction into what its resolution stands for.
bool ImageBuilder::rewrite_import(const WorkRecord& work, YLIrInstruction& target, Failure& error) {
  // A separate copy is needed because become frees target.text, while the name is still used for
  // the replacement text and for error messages.
  std::string import_name = target.text;  // copied above, never NULL
  // Changes opcode, flags and texts together, since flags copied from the import would not suit
  // the new opcode. Operands and fields a, b and c are untouched; the branches below set what they
  // need.
  auto become = [&](uint32_t opcode, std::string text) {
    target.opcode = opcode;
    target.flags = yl_ir_opcode_flags(opcode);
    std::free(target.text);
    target.text = yl_xstrdup(text.c_str());
    std::free(target.text2);
    target.text2 = yl_xstrdup("");
  };
  YLVmResolvedImport resolved;
  // An unresolved import does not fail the link. It becomes an instruction that carries the
  // import's name, or "<optional-import>" when that is empty.
  if (!yl_vm_linker_resolve_import(linker_, work.module, target.a, &resolved)) {
    become(YL_IR_OP_MISSING_IMPORT, import_name.empty() ? "<optional-import>" : import_name);
    target.a = target.b = target.c = 0;
    return true;
  }
  switch (resolved.kind) {
    case YL_MODULE_SYMBOL_FUNCTION:
    case YL_MODULE_SYMBOL_PROCEDURE: {
      const WorkRecord* exporter = record_of(resolved.module);
      // The resolved ID counts within the exporting module, so the exporter's base is added, not
      // the importer's. A target module outside the collected set has no base and fails.
      if (exporter == nullptr || resolved.target_id + exporter->function_base > kIdLimit) {
        error = failure("cannot resolve linked function import '%s' from module '%s'", import_name.c_str(),
                        work.name.c_str());
        return false;
      }
      // The lookup uses the ID before rebasing, because it searches the exporter's own IR. The
      // async flag found there selects the call opcode.
      const YLIrFunction* callee = yl_ir_function_by_id(exporter->ir, resolved.target_id);
      bool async = callee != nullptr && (callee->flags & YL_IR_FUNCTION_FLAG_ASYNC) != 0;
      become(async ? YL_IR_OP_CALL_ASYNC_DIRECT : YL_IR_OP_CALL_DIRECT, resolved.symbol);
      target.a = static_cast<uint32_t>(resolved.target_id + exporter->function_base);
      return true;
    }
    case YL_MODULE_SYMBOL_CLASS: {
      const WorkRecord* exporter = record_of(resolved.module);
      if (exporter == nullptr || resolved.target_id + exporter->class_base > kIdLimit) {
        error = failure("cannot resolve linked class import '%s' from module '%s'", import_name.c_str(),
                        work.name.c_str());
        return false;
      }
      // Builds the class name in the form copy_class uses, so an import of "Shape" from "geo"
      // reads "geo::Shape".
      become(YL_IR_OP_NEW_OBJECT, exporter->name + "::" + resolved.local_name);
      target.a = static_cast<uint32_t>(resolved.target_id + exporter->class_base);
      return true;
    }
    case YL_MODULE_SYMBOL_BUILTIN:
      // The runtime symbol is preferred and the exported symbol is used when it is empty. Field a
      // is then cleared, because the import number has no meaning in the image.
      become(YL_IR_OP_CALL_BUILTIN, resolved.runtime_symbol[0] ? resolved.runtime_symbol : resolved.symbol);
      target.a = 0;
      return true;
    case YL_MODULE_SYMBOL_NATIVE: {
      // Natives need two names: the module goes into text and the symbol into text2. The symbol is
      // stored after become, which resets text2 to empty.
      std::string symbol = resolved.runtime_symbol[0] ? resolved.runtime_symbol : resolved.symbol;
      become(YL_IR_OP_CALL_NATIVE,
             resolved.runtime_module[0] ? resolved.runtime_module : resolved.module_name);
      std::free(target.text2);
      target.text2 = yl_xstrdup(symbol.c_str());
      target.a = 0;
      return true;
    }
    default:
      error = failure("unsupported executable import '%s' in module '%s'", import_name.c_str(),
                      work.name.c_str());
      return false;
  }
}

bool ImageBuilder::copy_class(const WorkRecord& work, const YLIrClass& source, YLIrClass& target,
                              Failure& error) {
  target.id = static_cast<uint32_t>(source.id + work.class_base);
  target.name = qualify(work.name, source.name);
  // A class without a base keeps an empty base name, as a prefix alone would look like a real one.
  bool has_base = source.base_name != nullptr && source.base_name[0] != '\0';
  target.base_name = has_base ? qualify(work.name, source.base_name) : yl_xstrdup("");
  target.span = copy_span(source.span);
  target.properties = allocate_table<YLIrProperty>(source.property_count);
  target.property_count = target.property_capacity = source.property_count;
  for (uint64_t p = 0; p < source.property_count; ++p) {
    const YLIrProperty& from = source.properties[p];
    YLIrProperty& to = target.properties[p];
    to.name = copy_text(from.name);
    to.type_name = copy_text(from.type_name);
    to.span = copy_span(from.span);
    to.initializer = from.initializer;
    // YL_IR_NONE marks a property without an initializer and must pass through unchanged; adding
    // the base would turn it into an ordinary function ID or trip the limit check.
    if (from.initializer != YL_IR_NONE) {
      if (from.initializer + work.function_base > kIdLimit) {
        error = failure("property initializer overflow in module '%s'", work.name.c_str());
        return false;
      }
      to.initializer = static_cast<uint32_t>(from.initializer + work.function_base);
    }
  }
  target.methods = allocate_table<YLIrMethod>(source.method_count);
  target.method_count = target.method_capacity = source.method_count;
  for (uint64_t m = 0; m < source.method_count; ++m) {
    const YLIrMethod& from = source.methods[m];
    // Methods refer to entries of the function table, so they move by the function base, not the
    // class base.
    if (from.function_id + work.function_base > kIdLimit) {
      error = failure("method ID overflow in module '%s'", work.name.c_str());
      return false;
    }
    target.methods[m] =
        YLIrMethod{copy_text(from.name), static_cast<uint32_t>(from.function_id + work.function_base),
                   copy_span(from.span)};
  }
  return true;
}

// Encodes the merged IR and loads it back as a verified, prepared module.
YLBytecodeModule* encode_image(const YLIrModule* image, const YLBytecodeModule* entry, Failure& error) {
  std::string name = std::string("linked::") + yl_bytecode_module_name(entry);
  YLBytecodeWriteOptions write_options;
  yl_bytecode_write_options_init(&write_options);
  write_options.module_name = name.c_str();
  write_options.module_version = yl_bytecode_module_version(entry);
  // The image exports nothing: sessions read the exports of the linked modules themselves, and a default
  // table could refuse a valid set (a class "Shape" beside a function "shape" of one module).
  write_options.metadata_declared = 1;
  YLBytecodeLoadOptions load_options;
  yl_bytecode_load_options_init(&load_options);
  YLBytecodeError bytecode_error;
  yl_bytecode_error_init(&bytecode_error);
  YLBytecodeModule* module = yl_bytecode_from_ir(image, &write_options, &load_options, &bytecode_error);
  if (module == nullptr) {
    // The message is copied into the failure text here, because the error record is freed before
    // returning.
    error = failure("cannot create linked image: %s",
                    bytecode_error.message ? bytecode_error.message : "bytecode error");
  } else {
    yl_bytecode_module_set_origin(module, yl_bytecode_module_origin(entry));
  }
  yl_bytecode_error_free(&bytecode_error);
  return module;
}

// Gives the caller its own copy of the text, and does nothing when the caller passed no slot.
void hand_out(char** slot, const std::string& text) {
  if (slot != nullptr) *slot = yl_xstrdup(text.c_str());
}

// Shared path of both entry points. An executable image needs a non-empty routine name; a session
// image has no entry function, so no function is renamed.
YLBytecodeModule* build_image(const YLVmLinker* linker, const YLBytecodeModule* module,
                              const char* entry_routine, bool executable, char** out_entry_name,
                              char** out_error) {
  // Both outputs are cleared before the first check, so a caller never reads a stale pointer after
  // an early return.
  if (out_entry_name != nullptr) *out_entry_name = nullptr;
  if (out_error != nullptr) *out_error = nullptr;
  Failure error;
  if (linker == nullptr || module == nullptr ||
      (executable && (entry_routine == nullptr || entry_routine[0] == '\0'))) {
    hand_out(out_error, "invalid linked-image arguments");
    return nullptr;
  }
  ImageBuilder builder(linker, module);
  if (!builder.collect(error)) {
    hand_out(out_error, error.text);
    return nullptr;
  }
  const YLIrFunction* entry_function = nullptr;
  if (executable) {
    // The name is looked up in the given module alone, so an equally named routine in another
    // linked module is not considered.
    entry_function = yl_bytecode_find_function(module, entry_routine);
    if (entry_function == nullptr) {
      hand_out(out_error, failure("entry routine '%s' was not found in module '%s'", entry_routine,
                                  yl_bytecode_module_name(module))
                              .text);
      return nullptr;
    }
  }
  IrPtr image = builder.build(entry_function, error);
  // When building has failed, encoding is skipped and error keeps the build's text, so one check
  // below reports both kinds of failure.
  YLBytecodeModule* result = image ? encode_image(image.get(), module, error) : nullptr;
  if (result == nullptr) {
    hand_out(out_error, error.text);
    return nullptr;
  }
  // The entry name is handed out only after success, so on failure it stays NULL.
  if (executable) hand_out(out_entry_name, YL_LINKED_ENTRY_NAME);
  return result;
}

}  // namespace

// On success the caller gets the image and, if asked for, the name under which to find its entry
// function; on failure it gets NULL and an error text.
extern "C" YLBytecodeModule* yl_link_image_build(const YLVmLinker* linker,
                                                 const YLBytecodeModule* entry_module,
                                                 const char* entry_routine, char** out_entry_name,
                                                 char** out_error) {
  return build_image(linker, entry_module, entry_routine, true, out_entry_name, out_error);
}

// Passes no entry routine, so functions keep their module-qualified names.
extern "C" YLBytecodeModule* yl_link_image_build_session(const YLVmLinker* linker,
                                                         const YLBytecodeModule* module, char** out_error) {
  return build_image(linker, module, nullptr, false, nullptr, out_error);
}
