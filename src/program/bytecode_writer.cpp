/* Encoding IR modules into bytecode images and writing images atomically. The metadata is validated
 * in full before the payload is written, with the same rules the loader and its verifier apply, so
 * every image handed out loads again. */
#include "program/bytecode_writer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "program/bytecode_internal.h"
#include "program/bytecode_module.h"
#include "program/crc32.h"
#include "program/ir_verify.h"
#include "runtime/diagnostics.h"
#include "runtime/platform.h"

using namespace qarvi::program;

namespace {

// Turns an IR module and its write options into one contiguous byte image, and puts images on disk
// through a temporary file that replaces the destination. ylb_encode_image drives the encoding: it
// settles names, imports and exports in a Metadata record, then has PayloadWriter append the
// payload to a Buffer that begins with a zeroed header. The header is patched last, because it
// holds the final size and the payload's CRC. Buffer remembers its first failure, so the writers
// append without testing each call and the encoder asks failed() once before patching. The extern
// "C" functions build on these steps for files and for loading an image straight back.
constexpr uint64_t kFormatLimit = 0xFFFFFFFFu;
// Size of the first allocation; later ones double from here.
constexpr size_t kInitialCapacity = 4096;
// Path written for every span when spans are dropped, and for a kept span whose path is NULL.
constexpr const char* kStrippedPath = "<stripped>";

// Fills `error` at offset 0 and returns false, so that a caller can report and leave with a single
// `return refuse(...)`. The attribute lets the compiler check the variadic arguments against
// `format`.
bool refuse(YLBytecodeError* error, uint32_t status, const char* code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
bool refuse(YLBytecodeError* error, uint32_t status, const char* code, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ylb_set_error_v(error, status, 0, code, format, arguments);
  va_end(arguments);
  return false;
}

// The same for bad caller input, with the status and code fixed.
bool refuse_argument(YLBytecodeError* error, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool refuse_argument(YLBytecodeError* error, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ylb_set_error_v(error, YL_BYTECODE_INVALID_ARGUMENT, 0, "YLB5001", format, arguments);
  va_end(arguments);
  return false;
}

/* The image under construction. After the first failure every write is ignored. */
class Buffer {
 public:
  // `error` is borrowed and must outlive the buffer, since a later write may still fill it.
  explicit Buffer(YLBytecodeError* error) : error_(error) {}
  ~Buffer() { std::free(bytes_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  bool failed() const { return failed_; }
  size_t length() const { return length_; }

  // All appends end up here. A zero count returns before memcpy, so `data` may be NULL then, as it
  // can be for an absent signature.
  void put(const void* data, size_t count) {
    if (failed_ || count == 0) return;
    // Rules out wraparound in the sum below; a wrapped length would make reserve() keep a block
    // too small for the copy.
    if (count > SIZE_MAX - length_) {
      fail(YL_BYTECODE_LIMIT_EXCEEDED, length_, "bytecode image size overflow");
      return;
    }
    reserve(length_ + count);
    std::memcpy(bytes_ + length_, data, count);
    length_ += count;
  }
  // Appends in chunks of up to 16 bytes: a count of 40 goes out as 16, 16 and 8. The loop also
  // ends as soon as a write fails.
  void zeros(size_t count) {
    static constexpr uint8_t kZeros[16] = {};
    while (count > 0 && !failed_) {
      size_t chunk = count < sizeof kZeros ? count : sizeof kZeros;
      put(kZeros, chunk);
      count -= chunk;
    }
  }
  void u8(uint8_t value) { put(&value, 1); }
  void u16(uint16_t value) { little_endian(value, 2); }
  void u32(uint32_t value) { little_endian(value, 4); }
  void u64(uint64_t value) { little_endian(value, 8); }

  // Writes a u32 byte length and then the bytes, without a terminator: "abc" becomes 03 00 00 00
  // 61 62 63. `value` must not be NULL, so optional texts pass through or_empty() or or_any()
  // first.
  void text(const char* value) {
    size_t length = std::strlen(value);
    if (length > kFormatLimit) return format_limit("string byte");
    u32(static_cast<uint32_t>(length));
    put(value, length);
  }
  /* A u32 count field; counts the format cannot hold fail with the table name. */
  void count(uint64_t value, const char* table) {
    if (value > kFormatLimit) return format_limit(table);
    u32(static_cast<uint32_t>(value));
  }
  void format_limit(const char* table) {
    fail(YL_BYTECODE_LIMIT_EXCEEDED, 0, "%s count exceeds the bytecode format limit", table);
  }

  // Overwrites bytes already appended, low byte first, and leaves the length alone: 0x1234 with
  // width 2 stores 34 12. There is no bounds test, so offset + width must lie within length().
  void patch(size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  const uint8_t* data() const { return bytes_; }
  // Hands the block to the caller, who frees it with std::free. The destructor then frees NULL,
  // which does nothing. length() keeps its value.
  uint8_t* release() {
    uint8_t* bytes = bytes_;
    bytes_ = nullptr;
    return bytes;
  }

 private:
  // Shifts instead of copying memory, so the image has the same byte order on every host. `width`
  // is at most 8, the size of the local array.
  void little_endian(uint64_t value, size_t width) {
    uint8_t bytes[8];
    for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    put(bytes, width);
  }
  // Grows by doubling to keep repeated small appends cheap: with 4096 bytes held and 10000 needed,
  // the capacity goes to 8192 and then 16384.
  void reserve(size_t needed) {
    if (needed <= capacity_) return;
    size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_;
    while (capacity < needed) {
      // Doubling past this point could overflow, so the exact size is taken instead.
      if (capacity > static_cast<size_t>(PTRDIFF_MAX) / 2) {
        capacity = needed;
        break;
      }
      capacity *= 2;
    }
    bytes_ = static_cast<uint8_t*>(yl_xrealloc(bytes_, capacity));
    capacity_ = capacity;
  }
  // Records only the first failure, so later ones can't replace the error that explains the cause.
  // The format is argument 4 for the attribute because the implicit `this` counts as argument 1.
  void fail(uint32_t status, uint64_t offset, const char* format, ...) __attribute__((format(printf, 4, 5))) {
    if (failed_) return;
    failed_ = true;
    va_list arguments;
    va_start(arguments, format);
    ylb_set_error_v(error_, status, offset, "YLB5008", format, arguments);
    va_end(arguments);
  }

  uint8_t* bytes_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  // Once set it is never cleared; put() and fail() then return at once.
  bool failed_ = false;
  YLBytecodeError* error_;
};

// Gives an absent text the same encoding as an empty one, a zero length.
const char* or_empty(const char* text) {
  return text != nullptr ? text : "";
}
// Only NULL becomes "ANY"; an empty type name stays empty.
const char* or_any(const char* text) {
  return text != nullptr ? text : "ANY";
}
bool nonempty(const char* text) {
  return text != nullptr && text[0] != '\0';
}
// The name an import is bound to: the given local name, or the symbol when that is NULL or empty.
// The check and the payload both call this, so the name tested is the name written. The result is
// NULL when both are absent.
const char* import_local_name(const YLBytecodeImportSpec& entry_spec) {
  return nonempty(entry_spec.local_name) ? entry_spec.local_name : entry_spec.symbol;
}
// The same fallback for exports: without a target name, a symbol exports the module item of its
// own name.
const char* export_target_name(const YLBytecodeExportSpec& entry_spec) {
  return nonempty(entry_spec.target_name) ? entry_spec.target_name : entry_spec.symbol;
}

/* Everything the payload's metadata block holds, validated and resolved. */
struct Metadata {
  // Both strings are copies, so they stay valid after the derived name is freed.
  std::string name;
  std::string version;
  std::vector<YLBytecodeExport> exports; /* texts borrowed from the options or the IR */
};

// Passes only if the verifier returns true and left no errors in the diagnostics. On failure the
// first diagnostic, if there is one, is added to the message.
bool verify_ir(const YLIrModule* ir, YLBytecodeError* error) {
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  bool passed = yl_ir_verify(ir, &diagnostics) && !yl_diag_has_errors(&diagnostics);
  if (!passed) {
    const YLDiagItem* first = diagnostics.count > 0 ? &diagnostics.items[0] : nullptr;
    refuse(error, YL_BYTECODE_VERIFICATION_FAILED, "YLB5101", "cannot encode invalid canonical IR%s%s%s%s",
           first ? ": " : "", first ? first->code : "", first ? " " : "",
           first && first->message ? first->message : "");
  }
  // Must come after refuse(), which formats texts owned by the diagnostics.
  yl_diag_free(&diagnostics);
  return passed;
}

// Checks each import record by itself first, then the local names against each other. Runs only in
// checked mode.
bool check_imports(const YLBytecodeWriteOptions& options, YLBytecodeError* error) {
  std::vector<const char*> local_names;
  for (uint64_t i = 0; i < options.import_count; ++i) {
    const YLBytecodeImportSpec& entry_spec = options.imports[i];
    if (entry_spec.struct_size < YL_BYTECODE_IMPORT_SPEC_STRUCT_SIZE ||
        !yl_bytecode_text_is_printable(entry_spec.module_name) ||
        !yl_bytecode_text_is_printable(entry_spec.symbol) || entry_spec.kind < 1 || entry_spec.kind > 6 ||
        entry_spec.optional > 1) {
      return refuse_argument(error, "invalid import specification at index %zu", static_cast<size_t>(i));
    }
    // The symbol has passed its test by now, so only an explicit local name can fail here.
    if (!yl_bytecode_text_is_printable(import_local_name(entry_spec))) {
      return refuse_argument(error, "import %zu has an invalid local name", static_cast<size_t>(i));
    }
    // Pointers into the caller's records, which outlive this list.
    local_names.push_back(import_local_name(entry_spec));
  }
  /* Named after the first of the pair, as the loader's verifier names it. */
  std::vector<bool> duplicated = ylb_later_duplicates(local_names);
  for (size_t i = 0; i < local_names.size(); ++i) {
    if (duplicated[i]) return refuse_argument(error, "duplicate import local name '%s'", local_names[i]);
  }
  return true;
}

// Resolves each requested export to a target index and appends it to `metadata`. Unchecked mode
// runs this too, because the payload needs the entries, but it skips the tests of names, kinds,
// resolution and duplicates.
bool check_export_specs(const YLBytecodeWriteOptions& options, const YlbExportIndex& targets, bool checked,
                        Metadata& metadata, YLBytecodeError* error) {
  std::vector<const char*> symbols;
  for (uint64_t i = 0; i < options.export_count; ++i) {
    const YLBytecodeExportSpec& entry_spec = options.exports[i];
    // Tested in both modes and before any other field is read, since a smaller record may not
    // contain them.
    if (entry_spec.struct_size < YL_BYTECODE_EXPORT_SPEC_STRUCT_SIZE) {
      return refuse_argument(error, "invalid or unresolved export specification at index %zu",
                             static_cast<size_t>(i));
    }
    const char* target = export_target_name(entry_spec);
    // Starts as "none", which is what an unchecked export carries if resolve() doesn't set an
    // index.
    uint32_t target_id = YL_IR_NONE;
    bool resolved = targets.resolve(entry_spec.kind, target, &target_id);
    if (checked &&
        (!yl_bytecode_text_is_printable(entry_spec.symbol) || !yl_bytecode_text_is_printable(target) ||
         entry_spec.kind < 1 || entry_spec.kind > 6 || !resolved)) {
      return refuse_argument(error, "invalid or unresolved export specification at index %zu",
                             static_cast<size_t>(i));
    }
    symbols.push_back(entry_spec.symbol);
    // The casts only fit the record's non-const fields; the texts are neither changed nor freed
    // here.
    metadata.exports.push_back({const_cast<char*>(or_empty(entry_spec.symbol)),
                                const_cast<char*>(or_empty(target)), entry_spec.kind, target_id});
  }
  std::vector<bool> duplicated = ylb_later_duplicates(symbols);
  for (size_t i = 0; checked && i < symbols.size(); ++i) {
    if (duplicated[i]) return refuse_argument(error, "duplicate export symbol '%s'", symbols[i]);
  }
  return true;
}

/* The default table: functions and procedures in function order, then classes. The loader verifies it
 * like any other table, so names that would not verify (unprintable, or equal ignoring case to an
 * earlier one) are refused here. */
bool build_default_exports(const YLIrModule& ir, const YlbExportIndex& targets, bool checked,
                           Metadata& metadata, YLBytecodeError* error) {
  for (uint64_t i = 0; i < ir.function_count; ++i) {
    const YLIrFunction& function = ir.functions[i];
    if (function.kind != YL_IR_FUNCTION_KIND_FUNCTION && function.kind != YL_IR_FUNCTION_KIND_PROCEDURE)
      continue;
    uint32_t kind = function.kind == YL_IR_FUNCTION_KIND_FUNCTION ? YL_MODULE_SYMBOL_FUNCTION
                                                                  : YL_MODULE_SYMBOL_PROCEDURE;
    char* name = const_cast<char*>(or_empty(function.name));
    metadata.exports.push_back({name, name, kind, static_cast<uint32_t>(i)});
  }
  for (uint64_t i = 0; i < ir.class_count; ++i) {
    char* name = const_cast<char*>(or_empty(ir.classes[i].name));
    metadata.exports.push_back({name, name, YL_MODULE_SYMBOL_CLASS, static_cast<uint32_t>(i)});
  }
  if (!checked) return true;
  std::vector<const char*> symbols;
  for (const YLBytecodeExport& entry : metadata.exports) symbols.push_back(entry.symbol);
  // Names are compared without regard to kind, so a function and a class of the same name are
  // refused as well.
  std::vector<bool> duplicated = ylb_later_duplicates(symbols);
  for (size_t i = 0; i < metadata.exports.size(); ++i) {
    const YLBytecodeExport& entry = metadata.exports[i];
    uint32_t resolved = YL_IR_NONE;
    // Each name must lead back to the very index it was taken from; otherwise an importer asking
    // by name would reach a different item.
    if (!yl_bytecode_text_is_printable(entry.symbol) ||
        !targets.resolve(entry.kind, entry.symbol, &resolved) || resolved != entry.target_id) {
      return refuse_argument(error, "default export '%s' is not a printable, unique module symbol",
                             entry.symbol);
    }
    if (duplicated[i]) return refuse_argument(error, "duplicate export symbol '%s'", entry.symbol);
  }
  return true;
}

/* Steps 6 to 11 of encoding: everything about the metadata that can be refused. */
bool prepare_metadata(const YLIrModule& ir, const YLBytecodeWriteOptions& options, bool checked,
                      Metadata& metadata, YLBytecodeError* error) {
  if (nonempty(options.module_name)) {
    metadata.name = options.module_name;
  } else {
    char* derived = yl_bytecode_default_module_name(yl_ir_module_source_name(&ir));
    metadata.name = derived;
    std::free(derived);
  }
  metadata.version = nonempty(options.module_version) ? options.module_version : "0.0.0";
  if (checked && (!yl_bytecode_text_is_printable(metadata.name.c_str()) ||
                  !yl_bytecode_text_is_printable(metadata.version.c_str()))) {
    return refuse_argument(error, "module name and version must be nonempty printable text");
  }
  // Comes before the loops that index these arrays. A NULL array is fine as long as its count is
  // zero.
  if ((options.import_count > 0 && options.imports == nullptr) ||
      (options.export_count > 0 && options.exports == nullptr) ||
      (options.signature_size > 0 && options.signature == nullptr)) {
    return refuse_argument(error, "module metadata count or size has no corresponding data");
  }
  if (checked && !check_imports(options, error)) return false;
  YlbExportIndex targets(&ir);
  if (!check_export_specs(options, targets, checked, metadata, error)) return false;
  // An unsigned module may leave both names out; they are then written as empty texts.
  if (checked && options.signature_size > 0 &&
      (!yl_bytecode_text_is_printable(options.signature_algorithm) ||
       !yl_bytecode_text_is_printable(options.signer_name))) {
    return refuse_argument(error, "signed module metadata requires algorithm and signer names");
  }
  /* The loader takes the IR's import count from the import table; a module whose call.import indexes
   * were checked against another count would not load. */
  if (checked && ir.import_count != options.import_count) {
    return refuse_argument(error, "IR import count %lu does not match the %lu import records",
                           static_cast<unsigned long>(ir.import_count),
                           static_cast<unsigned long>(options.import_count));
  }
  // An empty export list gets the default table only if the metadata was not declared. With
  // `metadata_declared` set, the module is written with no exports.
  if (options.export_count == 0 && !options.metadata_declared &&
      !build_default_exports(ir, targets, checked, metadata, error)) {
    return false;
  }
  if (options.import_count > kFormatLimit) {
    return refuse(error, YL_BYTECODE_LIMIT_EXCEEDED, "YLB5008", "%s count exceeds the bytecode format limit",
                  "import");
  }
  // The default table can exceed the limit even if each source table fits: 3,000,000,000 functions
  // and 2,000,000,000 classes give 5,000,000,000 entries, above 4,294,967,295.
  if (metadata.exports.size() > kFormatLimit) {
    return refuse(error, YL_BYTECODE_LIMIT_EXCEEDED, "YLB5008", "%s count exceeds the bytecode format limit",
                  "export");
  }
  return true;
}

class PayloadWriter {
 public:
  // Holds a reference to `out`, which must outlive the writer.
  PayloadWriter(Buffer& out, bool keep_spans) : out_(out), keep_spans_(keep_spans) {}

  // Writes the block in the fixed order the reader must follow, with each count ahead of its
  // records. Adding or moving a field here changes the format.
  void metadata(const Metadata& metadata, const YLBytecodeWriteOptions& options) {
    out_.text(metadata.name.c_str());
    out_.text(metadata.version.c_str());
    out_.u64(options.required_capabilities);
    out_.count(options.import_count, "import");
    for (uint64_t i = 0; i < options.import_count; ++i) {
      const YLBytecodeImportSpec& entry_spec = options.imports[i];
      out_.text(or_empty(entry_spec.module_name));
      out_.text(or_empty(entry_spec.version_constraint));
      out_.text(or_empty(entry_spec.symbol));
      out_.text(or_empty(import_local_name(entry_spec)));
      out_.u32(entry_spec.kind);
      out_.u8(entry_spec.optional);
      // Pads the one-byte flag to four bytes.
      out_.zeros(3);
    }
    out_.count(metadata.exports.size(), "export");
    for (const YLBytecodeExport& entry : metadata.exports) {
      out_.text(entry.symbol);
      out_.text(entry.target_name);
      out_.u32(entry.kind);
      out_.u32(entry.target_id);
    }
    out_.text(or_empty(options.signature_algorithm));
    out_.text(or_empty(options.signer_name));
    out_.count(options.signature_size, "binary blob byte");
    // When the size is over the limit, count() has already failed the buffer; the test keeps the
    // oversized value away from the cast to size_t.
    if (options.signature_size <= kFormatLimit)
      out_.put(options.signature, static_cast<size_t>(options.signature_size));
  }

  // Globals, then classes, then functions. The failed() tests stop long loops early; without them
  // the remaining writes would merely be ignored.
  void tables(const YLIrModule& ir) {
    out_.count(ir.global_count, "global");
    for (uint64_t i = 0; i < ir.global_count; ++i) {
      out_.text(or_empty(ir.global_names[i]));
      out_.text(or_empty(ir.global_types[i]));
    }
    out_.count(ir.class_count, "class");
    for (uint64_t i = 0; i < ir.class_count && !out_.failed(); ++i) write_class(ir.classes[i]);
    out_.count(ir.function_count, "function");
    for (uint64_t i = 0; i < ir.function_count && !out_.failed(); ++i) write_function(ir.functions[i]);
  }

 private:
  // A dropped span is replaced, not left out, so records keep the same fields whichever flag is
  // set. The placeholder takes 34 bytes: 4 for the length, 10 for the path, 8 for the offset and
  // 12 for line, column and length, each 1.
  void span(const YLSourceSpan& span) {
    if (!keep_spans_) {
      out_.text(kStrippedPath);
      out_.u64(0);
      out_.u32(1);
      out_.u32(1);
      out_.u32(1);
      return;
    }
    out_.text(span.location.path != nullptr ? span.location.path : kStrippedPath);
    out_.u64(span.location.offset);
    out_.u32(static_cast<uint32_t>(span.location.line));
    out_.u32(static_cast<uint32_t>(span.location.column));
    out_.u32(static_cast<uint32_t>(span.length));
  }

  // Properties and methods follow the class's own fields, each list behind its count. A method
  // stores only a function id; its body is in the function table.
  void write_class(const YLIrClass& record) {
    out_.u32(record.id);
    out_.text(or_empty(record.name));
    out_.text(or_empty(record.base_name));
    span(record.span);
    out_.count(record.property_count, "class property");
    for (uint64_t i = 0; i < record.property_count; ++i) {
      const YLIrProperty& property = record.properties[i];
      out_.text(or_empty(property.name));
      out_.text(or_any(property.type_name));
      out_.u32(property.initializer);
      span(property.span);
    }
    out_.count(record.method_count, "class method");
    for (uint64_t i = 0; i < record.method_count; ++i) {
      const YLIrMethod& method = record.methods[i];
      out_.text(or_empty(method.name));
      out_.u32(method.function_id);
      span(method.span);
    }
  }

  // The slot and block counts sit in the fixed part of the record, ahead of both lists, so the
  // lists themselves carry no count of their own.
  void write_function(const YLIrFunction& function) {
    out_.u32(function.id);
    out_.u16(static_cast<uint16_t>(function.kind));
    out_.u16(static_cast<uint16_t>(function.flags));
    out_.text(or_empty(function.name));
    out_.text(or_empty(function.qualified_name));
    out_.text(or_empty(function.owner_class));
    out_.text(or_any(function.return_type));
    span(function.span);
    out_.count(function.slot_count, "function slot");
    out_.u32(static_cast<uint32_t>(function.parameter_count));
    out_.u32(static_cast<uint32_t>(function.capture_count));
    out_.u32(function.receiver_slot);
    out_.count(function.block_count, "function block");
    out_.u32(function.entry_block);
    out_.u32(function.register_count);
    out_.u32(function.iterator_count);
    for (uint64_t i = 0; i < function.slot_count; ++i) {
      const YLIrSlot& slot = function.slots[i];
      out_.u32(slot.id);
      out_.u16(static_cast<uint16_t>(slot.storage));
      // Fills the 16-bit storage field up to four bytes.
      out_.u16(0);
      out_.text(or_empty(slot.name));
      out_.text(or_any(slot.type_name));
      span(slot.span);
    }
    for (uint64_t i = 0; i < function.block_count && !out_.failed(); ++i) write_block(function.blocks[i]);
  }

  void write_block(const YLIrBlock& block) {
    out_.u32(block.id);
    out_.text(or_empty(block.name));
    out_.count(block.instruction_count, "block instruction");
    for (uint64_t i = 0; i < block.instruction_count && !out_.failed(); ++i)
      write_instruction(block.instructions[i]);
  }

  // The part before the texts is always 44 bytes: 4 for opcode and padding, 16 for result, a, b
  // and c, 16 for the two 64-bit values, and 8 for the logical value and padding. All fields are
  // written whatever the opcode, so a reader needs no table per opcode.
  void write_instruction(const YLIrInstruction& instruction) {
    out_.u16(static_cast<uint16_t>(instruction.opcode));
    out_.u16(0);
    out_.u32(instruction.result);
    out_.u32(instruction.a);
    out_.u32(instruction.b);
    out_.u32(instruction.c);
    // The cast keeps the two's complement bits: -1 is written as eight FF bytes.
    out_.u64(static_cast<uint64_t>(instruction.integer_value));
    uint64_t number_bits;
    // Copies the bits instead of converting, so fractions and the sign of zero are kept.
    std::memcpy(&number_bits, &instruction.number_value, sizeof number_bits);
    out_.u64(number_bits);
    out_.u8(instruction.logical_value ? 1 : 0);
    out_.zeros(7);
    out_.text(or_empty(instruction.text));
    out_.text(or_empty(instruction.text2));
    out_.count(instruction.operand_count, "instruction operand");
    for (uint64_t i = 0; i < instruction.operand_count && !out_.failed(); ++i)
      out_.u32(instruction.operands[i]);
    span(instruction.span);
  }

  Buffer& out_;
  bool keep_spans_;
};

// Lowest VM ABI minor for this module, worked out from the IR and the symbols of its builtin
// imports. Imports of other kinds are not passed on.
uint32_t abi_floor(const YLIrModule& ir, const YLBytecodeWriteOptions& options) {
  std::vector<const char*> builtin_imports;
  for (uint64_t i = 0; i < options.import_count; ++i) {
    if (options.imports[i].kind == YL_MODULE_SYMBOL_BUILTIN)
      builtin_imports.push_back(options.imports[i].symbol);
  }
  return yl_bytecode_module_abi_floor(&ir, builtin_imports.data(), builtin_imports.size());
}

// Runs once the payload is complete and on a buffer that hasn't failed. Its length must be at
// least the header size, or the subtraction below would wrap.
void fill_header(Buffer& out, const YLIrModule& ir, const YLBytecodeWriteOptions& options) {
  size_t size = out.length();
  // Covers the payload only, so patching the header afterwards doesn't change the checksum.
  uint32_t crc = yl_crc32(out.data() + YL_BYTECODE_HEADER_SIZE, size - YL_BYTECODE_HEADER_SIZE);
  uint8_t magic[8] = {};
  // Copies seven characters; the eighth byte stays zero from the initialiser.
  std::memcpy(magic, YL_BYTECODE_MAGIC, 7);
  for (size_t i = 0; i < 8; ++i) out.patch(i, magic[i], 1);
  out.patch(YL_BYTECODE_OFFSET_FORMAT_MAJOR, YL_BYTECODE_FORMAT_MAJOR, 2);
  out.patch(YL_BYTECODE_OFFSET_FORMAT_MINOR, YL_BYTECODE_FORMAT_MINOR, 2);
  out.patch(YL_BYTECODE_OFFSET_HEADER_SIZE, YL_BYTECODE_HEADER_SIZE, 4);
  out.patch(YL_BYTECODE_OFFSET_FLAGS, options.flags, 4);
  out.patch(YL_BYTECODE_OFFSET_BYTE_ORDER, YL_BYTECODE_BYTE_ORDER_MARK, 4);
  out.patch(YL_BYTECODE_OFFSET_IMAGE_SIZE, size, 8);
  out.patch(YL_BYTECODE_OFFSET_PAYLOAD_OFFSET, YL_BYTECODE_HEADER_SIZE, 8);
  out.patch(YL_BYTECODE_OFFSET_PAYLOAD_SIZE, size - YL_BYTECODE_HEADER_SIZE, 8);
  out.patch(YL_BYTECODE_OFFSET_PAYLOAD_CRC32, crc, 4);
  out.patch(YL_BYTECODE_OFFSET_LAYOUT_VERSION, YL_BYTECODE_LAYOUT_VERSION, 4);
  out.patch(YL_BYTECODE_OFFSET_VM_ABI_MAJOR, YL_BYTECODE_VM_ABI_MAJOR, 2);
  // Takes the floor computed for this module, while the major number is a constant.
  out.patch(YL_BYTECODE_OFFSET_VM_ABI_MINOR, abi_floor(ir, options), 2);
  out.patch(YL_BYTECODE_OFFSET_RESERVED, 0, 4);
}

// NULL, or a record smaller than the current struct, yields the defaults as a whole; no other
// field of a smaller record is read. The copy is shallow, so its pointers still refer to the
// caller's data.
YLBytecodeWriteOptions effective_write_options(const YLBytecodeWriteOptions* options) {
  if (options != nullptr && options->struct_size >= YL_BYTECODE_WRITE_OPTIONS_STRUCT_SIZE) return *options;
  YLBytecodeWriteOptions defaults;
  yl_bytecode_write_options_init(&defaults);
  return defaults;
}

}  // namespace

namespace qarvi::program {

// On success the caller owns `*out_image` and frees it with std::free. On failure the outputs are
// NULL and 0, unless a required pointer was missing, in which case they are not touched. With
// `checked` false, IR verification and the name, import and duplicate checks are skipped, but
// limits and missing arrays are still refused.
bool ylb_encode_image(const YLIrModule* ir, const YLBytecodeWriteOptions* write_options, bool checked,
                      uint8_t** out_image, size_t* out_size, YLBytecodeError* error) {
  ylb_prepare_error(error);
  if (ir == nullptr || out_image == nullptr || out_size == nullptr) {
    return refuse_argument(error, "bytecode encoding requires an IR module and output pointers");
  }
  *out_image = nullptr;
  *out_size = 0;
  if (checked && !verify_ir(ir, error)) return false;
  YLBytecodeWriteOptions options = effective_write_options(write_options);
  if (options.flags > YL_BYTECODE_FLAG_SOURCE_SPANS) {
    return refuse_argument(error, "unsupported bytecode writer flags 0x%08x",
                           options.flags & ~YL_BYTECODE_FLAG_SOURCE_SPANS);
  }
  // Must precede prepare_metadata(), which narrows function and class indexes to 32 bits for the
  // default exports.
  const char* oversized = ir->global_count > kFormatLimit     ? "global"
                          : ir->class_count > kFormatLimit    ? "class"
                          : ir->function_count > kFormatLimit ? "function"
                                                              : nullptr;
  if (oversized != nullptr) {
    return refuse(error, YL_BYTECODE_LIMIT_EXCEEDED, "YLB5008", "%s count exceeds the bytecode format limit",
                  oversized);
  }
  Metadata metadata;
  if (!prepare_metadata(*ir, options, checked, metadata, error)) return false;

  Buffer out(error);
  // Reserves the header's place so that fill_header() can patch it.
  out.zeros(YL_BYTECODE_HEADER_SIZE);
  out.u32(YL_IR_FORMAT_VERSION);
  out.text(yl_ir_module_source_name(ir));
  PayloadWriter payload(out, (options.flags & YL_BYTECODE_FLAG_SOURCE_SPANS) != 0);
  payload.metadata(metadata, options);
  payload.tables(*ir);
  // The buffer has already filled `error`, and its destructor frees the partial image.
  if (out.failed()) return false;
  if (out.length() < YL_BYTECODE_HEADER_SIZE) {
    return refuse(error, YL_BYTECODE_CORRUPT, "YLB5007",
                  "internal bytecode encoder produced an invalid image");
  }
  fill_header(out, *ir, options);
  *out_size = out.length();
  *out_image = out.release();
  return true;
}

}  // namespace qarvi::program

extern "C" {

// Zeroed fields mean no imports, exports or signature and undeclared metadata, so an untouched
// record yields the default exports. struct_size must be set, or effective_write_options() would
// discard whatever the caller changes afterwards.
void yl_bytecode_write_options_init(YLBytecodeWriteOptions* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->struct_size = YL_BYTECODE_WRITE_OPTIONS_STRUCT_SIZE;
  options->flags = YL_BYTECODE_FLAG_SOURCE_SPANS;
  options->module_version = "0.0.0";
}

// Public entry, always in checked mode.
bool yl_bytecode_encode_ir(const YLIrModule* ir, const YLBytecodeWriteOptions* write_options,
                           uint8_t** out_image, size_t* out_size, YLBytecodeError* error) {
  return ylb_encode_image(ir, write_options, true, out_image, out_size, error);
}

// Writes a sibling of `path` first and renames it after a complete write, so a failed write leaves
// the old destination as it was. The image is written as given, without looking at its contents.
bool yl_bytecode_write_image_file(const void* image, size_t size, const char* path, YLBytecodeError* error) {
  ylb_prepare_error(error);
  if (image == nullptr || path == nullptr || path[0] == '\0') {
    return refuse_argument(error, "bytecode writer requires image data and a destination path");
  }
  // Large enough for any value: 5 characters of prefix, up to 20 digits and the terminator make
  // 26.
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp.%lu",
                static_cast<unsigned long>(yl_platform_monotonic_time_ns()));
  // Appending to the full path keeps the temporary file in the destination's directory, and so
  // normally on the same file system, which an atomic rename needs.
  std::string temporary = std::string(path) + suffix;
  /* Exclusive creation: never write through a file or link that someone else placed at that name. */
  FILE* file = yl_platform_fopen(temporary.c_str(), "wbx");
  if (file == nullptr) {
    return refuse(error, YL_BYTECODE_IO_ERROR, "YLB5003", "cannot create temporary bytecode file '%s': %s",
                  temporary.c_str(), std::strerror(errno));
  }
  size_t written = std::fwrite(image, 1, size, file);
  // Buffered data may fail to reach the disk only at flush or close, so both results count. The
  // file is closed on every path, before it is removed or renamed.
  bool flushed = std::fflush(file) == 0;
  bool closed = std::fclose(file) == 0;
  if (written != size || !flushed || !closed) {
    yl_platform_remove_file(temporary.c_str());
    // Gives the number of bytes accepted by fwrite as the error offset.
    ylb_set_error(error, YL_BYTECODE_IO_ERROR, written, "YLB5003", "cannot write complete bytecode file '%s'",
                  temporary.c_str());
    return false;
  }
  if (!yl_platform_atomic_replace(temporary.c_str(), path)) {
    yl_platform_remove_file(temporary.c_str());
    return refuse(error, YL_BYTECODE_IO_ERROR, "YLB5003", "cannot atomically replace '%s' with '%s'", path,
                  temporary.c_str());
  }
  return true;
}

// The image is needed only for the write and is freed whether or not that succeeds.
bool yl_bytecode_write_ir_file(const YLIrModule* ir, const char* path,
                               const YLBytecodeWriteOptions* write_options, YLBytecodeError* error) {
  uint8_t* image = nullptr;
  size_t size = 0;
  if (!yl_bytecode_encode_ir(ir, write_options, &image, &size, error)) return false;
  bool written = yl_bytecode_write_image_file(image, size, path, error);
  std::free(image);
  return written;
}

// Writes the image kept in the module byte for byte; nothing is encoded again, so spans and
// metadata stay as they were loaded.
bool yl_bytecode_write_file(const YLBytecodeModule* module, const char* path, YLBytecodeError* error) {
  ylb_prepare_error(error);
  if (module == nullptr || module->image == nullptr) {
    return refuse_argument(error, "bytecode writer requires a loaded module");
  }
  return yl_bytecode_write_image_file(module->image, static_cast<size_t>(module->image_size), path, error);
}

// Goes through a real image, so the result passes the same loading steps as a module read from
// elsewhere, under `load_options`. The IR's source name serves as the origin.
YLBytecodeModule* yl_bytecode_from_ir(const YLIrModule* ir, const YLBytecodeWriteOptions* write_options,
                                      const YLBytecodeLoadOptions* load_options, YLBytecodeError* error) {
  uint8_t* image = nullptr;
  size_t size = 0;
  if (!yl_bytecode_encode_ir(ir, write_options, &image, &size, error)) return nullptr;
  YLBytecodeModule* module =
      yl_bytecode_load_memory(image, size, yl_ir_module_source_name(ir), load_options, error);
  // Can be freed even on success, since the module holds its own copy.
  std::free(image);
  return module;
}

}  // extern "C"
