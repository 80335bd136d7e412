/* Decoding of bytecode images. The header is checked field by field in a fixed order; the payload is
 * walked in place by a Reader whose first error sticks, so decoding stops at the first fault with the
 * position where it was found. Every table is allocated at its final size only after its count has
 * passed the loader limits and the bytes left were shown to be able to hold that many records. */
#include "program/bytecode_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "program/bytecode_internal.h"
#include "program/bytecode_module.h"
#include "program/crc32.h"
#include "runtime/platform.h"
#include "runtime/sha256.h"

using namespace qarvi::program;

namespace {

/* Smallest encoded size of each record, so a declared count can be checked against the bytes left
 * before anything is allocated for it. A span is a text (4) plus 8 + 4 + 4 + 4 bytes. */
constexpr size_t kMinSpan = 24;
// Four text lengths, the kind, the optional byte and three reserved bytes: 16 + 4 + 1 + 3 = 24. An
// empty text still costs its length prefix. These sums must follow the read functions below: a
// value above the true minimum would refuse well-formed images, one below it only loosens the
// bound.
constexpr size_t kMinImport = 4 * 4 + 4 + 1 + 3;
constexpr size_t kMinExport = 4 + 4 + 4 + 4;
constexpr size_t kMinGlobal = 4 + 4;
// A class without properties or methods: id, name and base name (12), the span (24) and the two
// table counts (8) make 44 bytes.
constexpr size_t kMinClass = 4 + 4 + 4 + kMinSpan + 4 + 4;
constexpr size_t kMinProperty = 4 + 4 + 4 + kMinSpan;
constexpr size_t kMinMethod = 4 + 4 + kMinSpan;
// Id, kind and flags (8), four texts (16), the span (24) and the eight 32-bit fields from slot
// count to iterator count (32) make 80 bytes.
constexpr size_t kMinFunction = 4 + 2 + 2 + 4 * 4 + kMinSpan + 8 * 4;
constexpr size_t kMinSlot = 4 + 2 + 2 + 4 + 4 + kMinSpan;
constexpr size_t kMinBlock = 4 + 4 + 4;
// Comes to 80 bytes with empty texts and no operands. The 1 + 7 is the logical byte with its
// reserved bytes, and the last 4 before the span is the operand count. read_function also uses
// this size to bound the register count.
constexpr size_t kMinInstruction = 2 + 2 + 4 * 4 + 8 + 8 + 1 + 7 + 4 + 4 + 4 + kMinSpan;
constexpr size_t kOperand = 4;

// Little-endian and byte by byte, so neither the alignment of `p` nor the byte order of the host
// matters: the bytes 34 12 give 0x1234.
uint16_t load_u16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
uint32_t load_u32(const uint8_t* p) {
  // Each byte is widened before its shift. A bare uint8_t would be promoted to int, where a byte
  // of 0x80 or more shifted by 24 no longer fits.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t load_u64(const uint8_t* p) {
  return uint64_t(load_u32(p)) | uint64_t(load_u32(p + 4)) << 32;
}

// Zeroed memory matters here: when decoding stops midway, the records not reached hold null
// pointers and zero counts as the module is freed. A count of zero still asks for one element, so
// an empty table is never a zero-byte request.
template <typename T>
T* allocate_table(uint64_t count) {
  return static_cast<T*>(yl_xcalloc(count == 0 ? 1 : count, sizeof(T)));
}

/* Walks the payload in place. Once a read fails every later read answers zero or NULL and reports
 * nothing, so the first error is the one the caller sees. */
class Reader {
 public:
  // `data` is borrowed and must outlive the reader, while the limits are copied. `error` is only
  // written by fail.
  Reader(const uint8_t* data, size_t size, const YLBytecodeLimits& limits, bool bound_registers,
         YLBytecodeError* error)
      : data_(data), size_(size), limits_(limits), error_(error), bound_registers_(bound_registers) {}

  bool failed() const { return failed_; }
  size_t position() const { return position_; }
  // Cannot wrap, because position_ moves only in take, and only after the count was compared with
  // this value.
  size_t remaining() const { return size_ - position_; }
  const YLBytecodeLimits& limits() const { return limits_; }
  /* True when the verifier will run: it allocates for every declared value of a function. */
  bool bound_registers() const { return bound_registers_; }

  // Records the current position. A refused read has not moved it, so it marks the start of the
  // missing bytes; a bad value is reported from just behind that value. Callers may keep reading
  // after a failure, but must test failed() before they judge a zero or NULL. The format attribute
  // counts the hidden `this`, which makes `format` argument 4.
  void fail(uint32_t status, const char* code, const char* format, ...)
      __attribute__((format(printf, 4, 5))) {
    if (failed_) return;
    failed_ = true;
    va_list arguments;
    va_start(arguments, format);
    ylb_set_error_v(error_, status, position_, code, format, arguments);
    va_end(arguments);
  }
  void corrupt(const char* code, const char* message) { fail(YL_BYTECODE_CORRUPT, code, "%s", message); }

  // take advances first, so the value lies just behind the new position. A result of 0 may be a
  // real zero or a failed read.
  uint8_t u8() { return take(1) ? data_[position_ - 1] : 0; }
  uint16_t u16() { return take(2) ? load_u16(data_ + position_ - 2) : 0; }
  uint32_t u32() { return take(4) ? load_u32(data_ + position_ - 4) : 0; }
  uint64_t u64() { return take(8) ? load_u64(data_ + position_ - 8) : 0; }

  /* True when the next `count` bytes are all zero (consumes them). */
  bool zeros(size_t count) {
    // False here means that the bytes ran out, not that one was set, so callers test failed()
    // before they report a nonzero reserved field.
    if (!take(count)) return false;
    for (size_t i = position_ - count; i < position_; ++i) {
      if (data_[i] != 0) return false;
    }
    return true;
  }

  /* A length-prefixed text as a new NUL-terminated copy; NULL once failed. */
  char* text() {
    uint32_t length = u32();
    // A failed length read answers 0, which would otherwise pass for an empty text.
    if (failed_) return nullptr;
    // Tested before the bytes left, so an overlong length is reported as a limit error even when
    // the image also ends too early.
    if (length > limits_.max_text_bytes) {
      fail(YL_BYTECODE_LIMIT_EXCEEDED, "YLB5008", "string length %u exceeds loader limit %u", length,
           limits_.max_text_bytes);
      return nullptr;
    }
    if (!take(length)) return nullptr;
    const uint8_t* bytes = data_ + position_ - length;
    // The copy is used as a C string. An inner NUL would cut it short, and two different encoded
    // texts could then compare as equal.
    if (std::memchr(bytes, 0, length) != nullptr) {
      corrupt("YLB5007", "bytecode string contains an embedded NUL byte");
      return nullptr;
    }
    return yl_xstrndup(reinterpret_cast<const char*>(bytes), length);
  }

  /* `length` raw bytes as a new allocation; NULL once failed. */
  uint8_t* bytes(uint32_t length) {
    // Checks only the bytes left. The caller has to apply its own size limit first, as
    // read_metadata does for the signature.
    if (!take(length)) return nullptr;
    uint8_t* copy = static_cast<uint8_t*>(yl_xmalloc(length));
    std::memcpy(copy, data_ + position_ - length, length);
    return copy;
  }

  /* The loader-limit check of one table count, then the running total of records. */
  bool count_within(uint32_t count, uint64_t limit, const char* table) {
    // The count of a failed read is 0 and would pass any limit, so the failure has to be caught
    // first.
    if (failed_) return false;
    if (count > limit) {
      fail(YL_BYTECODE_LIMIT_EXCEEDED, "YLB5008", "%s count %u exceeds loader limit %u", table, count,
           static_cast<unsigned>(limit));
      return false;
    }
    // The total runs over the whole payload, nested tables included. With a total limit of 1000,
    // tables of 600 and 500 records fail at the second one, even if each is within its own limit.
    total_records_ += count;
    if (total_records_ > limits_.max_total_records) {
      fail(YL_BYTECODE_LIMIT_EXCEEDED, "YLB5008", "bytecode record count exceeds loader limit of %lu",
           static_cast<unsigned long>(limits_.max_total_records));
      return false;
    }
    return true;
  }

  /* The limit for tables without one of their own (class properties and methods). */
  uint64_t total_limit() const {
    // Capped at the 32-bit maximum because counts are 32 bits wide and count_within prints the
    // limit as unsigned; a larger value would be cut in the message.
    return limits_.max_total_records < 0xFFFFFFFFu ? limits_.max_total_records : 0xFFFFFFFFu;
  }

  /* Refuses a count whose smallest encoding is larger than the bytes left, before any allocation. */
  bool room_for(uint64_t count, size_t record_size) {
    if (failed_) return false;
    // Dividing avoids an overflowing product and rounds down. With 100 bytes left and 24 per
    // import, 4 records may fit; 5 are refused and reported as 120 bytes.
    if (count > remaining() / record_size) {
      report_short(count * record_size);
      return false;
    }
    return true;
  }

 private:
  // The only place that moves position_. Comparing with the remaining bytes avoids the sum
  // position_ + count, which could wrap for a huge count.
  bool take(size_t count) {
    if (failed_) return false;
    if (count > remaining()) {
      report_short(count);
      return false;
    }
    position_ += count;
    return true;
  }
  void report_short(uint64_t count) {
    fail(YL_BYTECODE_TRUNCATED, "YLB5006", "bytecode ends while reading %zu byte%s",
         static_cast<size_t>(count), count == 1 ? "" : "s");
  }

  const uint8_t* data_;
  size_t size_;
  // Counts from the first payload byte, since the reader is handed the image past its header.
  size_t position_ = 0;
  YLBytecodeLimits limits_;
  YLBytecodeError* error_;
  bool failed_ = false;
  bool bound_registers_;
  // Counts declared records, not decoded ones: count_within adds a table's count before its first
  // record is read.
  uint64_t total_records_ = 0;
};

// Needs no failure test of its own: after an error the path is NULL and the numbers are zero, and
// the caller's next test stops the decode. Line and column are stored as unsigned bits and read as
// signed, so 0xFFFFFFFF becomes -1.
void read_span(Reader& reader, YLSourceSpan& span) {
  span.location.path = reader.text();
  span.location.offset = reader.u64();
  span.location.line = static_cast<int32_t>(reader.u32());
  span.location.column = static_cast<int32_t>(reader.u32());
  span.length = reader.u32();
}

/* Reads the metadata block of minors 1 and later into the module. */
void read_metadata(Reader& reader, YLBytecodeModule& module) {
  module.name = reader.text();
  module.version = reader.text();
  module.required_capabilities = reader.u64();
  if (reader.failed()) return;
  // Reached only with the reader still good, because text() answers NULL after a failure and these
  // checks expect real texts.
  if (!yl_bytecode_text_is_printable(module.name) || !yl_bytecode_text_is_printable(module.version)) {
    return reader.corrupt("YLB5201", "module name or version is invalid");
  }

  uint32_t import_count = reader.u32();
  // The order used for tables here: limit, then bytes left, then allocation. Both checks report
  // through the reader, so a plain return is enough.
  if (!reader.count_within(import_count, reader.limits().max_imports, "import") ||
      !reader.room_for(import_count, kMinImport)) {
    return;
  }
  module.imports = allocate_table<YLBytecodeImport>(import_count);
  // Table and count belong to the module before any record is read, so texts already copied are
  // released with it when a later record fails.
  module.import_count = import_count;
  for (uint32_t i = 0; i < import_count && !reader.failed(); ++i) {
    YLBytecodeImport& record = module.imports[i];
    record.module_name = reader.text();
    record.version_constraint = reader.text();
    record.symbol = reader.text();
    record.local_name = reader.text();
    record.kind = reader.u32();
    record.optional = reader.u8();
    bool reserved_clear = reader.zeros(3);
    if (reader.failed()) return;
    if (!reserved_clear) return reader.corrupt("YLB5007", "reserved bytecode field is not zero");
    // Kinds run from 1 to 6 and `optional` is a strict 0 or 1. The index in the message counts
    // from zero.
    if (record.optional > 1 || record.kind < 1 || record.kind > 6 ||
        !yl_bytecode_text_is_printable(record.module_name) || !yl_bytecode_text_is_printable(record.symbol) ||
        !yl_bytecode_text_is_printable(record.local_name)) {
      return reader.fail(YL_BYTECODE_CORRUPT, "YLB5202", "import record %u is invalid", i);
    }
  }

  uint32_t export_count = reader.u32();
  if (!reader.count_within(export_count, reader.limits().max_exports, "export") ||
      !reader.room_for(export_count, kMinExport)) {
    return;
  }
  module.exports = allocate_table<YLBytecodeExport>(export_count);
  module.export_count = export_count;
  for (uint32_t i = 0; i < export_count && !reader.failed(); ++i) {
    YLBytecodeExport& record = module.exports[i];
    record.symbol = reader.text();
    record.target_name = reader.text();
    record.kind = reader.u32();
    record.target_id = reader.u32();
    if (reader.failed()) return;
    // The target id cannot be compared with the functions and classes yet, because those tables
    // come later in the payload.
    if (record.kind < 1 || record.kind > 6 || !yl_bytecode_text_is_printable(record.symbol) ||
        !yl_bytecode_text_is_printable(record.target_name)) {
      return reader.fail(YL_BYTECODE_CORRUPT, "YLB5203", "export record %u is invalid", i);
    }
  }

  module.signature_algorithm = reader.text();
  module.signer_name = reader.text();
  uint32_t signature_size = reader.u32();
  if (reader.failed()) return;
  // The signature is raw bytes and does not pass through text(), so it needs its own limit check
  // before the copy.
  if (signature_size > reader.limits().max_signature_bytes) {
    return reader.fail(YL_BYTECODE_LIMIT_EXCEEDED, "YLB5008", "binary blob length %u exceeds loader limit %u",
                       signature_size, reader.limits().max_signature_bytes);
  }
  // Without signature bytes the pointer stays null and the size zero, and the algorithm and signer
  // texts are not checked.
  if (signature_size > 0) {
    module.signature = reader.bytes(signature_size);
    if (reader.failed()) return;
    // Set only once the copy exists, so a nonzero size goes with a valid pointer even when
    // decoding fails.
    module.signature_size = signature_size;
    if (!yl_bytecode_text_is_printable(module.signature_algorithm) ||
        !yl_bytecode_text_is_printable(module.signer_name)) {
      return reader.corrupt("YLB5204", "signature bytes require algorithm and signer metadata");
    }
  }
}

// Fills two parallel arrays: entry i of the names and entry i of the types describe the same
// global.
void read_globals(Reader& reader, YLIrModule& ir) {
  uint32_t count = reader.u32();
  if (!reader.count_within(count, reader.limits().max_globals, "global") ||
      !reader.room_for(count, kMinGlobal)) {
    return;
  }
  ir.global_names = allocate_table<char*>(count);
  ir.global_types = allocate_table<char*>(count);
  ir.global_count = ir.global_capacity = count;
  for (uint32_t i = 0; i < count && !reader.failed(); ++i) {
    ir.global_names[i] = reader.text();
    ir.global_types[i] = reader.text();
  }
}

void read_class(Reader& reader, YLIrClass& record, uint32_t index) {
  record.id = reader.u32();
  if (reader.failed()) return;
  // The stored id has to repeat the table position, so an id can be used directly as an index into
  // the class table. Functions, slots and blocks follow the same rule.
  if (record.id != index) {
    return reader.fail(YL_BYTECODE_CORRUPT, "YLB5106", "class ID %u does not match table index %u", record.id,
                       index);
  }
  record.name = reader.text();
  record.base_name = reader.text();
  read_span(reader, record.span);

  uint32_t property_count = reader.u32();
  // Properties have no limit of their own, so only the running total and the bytes left bound
  // them. The same holds for methods below.
  if (!reader.count_within(property_count, reader.total_limit(), "class property") ||
      !reader.room_for(property_count, kMinProperty)) {
    return;
  }
  record.properties = allocate_table<YLIrProperty>(property_count);
  record.property_count = record.property_capacity = property_count;
  for (uint32_t i = 0; i < property_count && !reader.failed(); ++i) {
    YLIrProperty& property = record.properties[i];
    property.name = reader.text();
    property.type_name = reader.text();
    property.initializer = reader.u32();
    read_span(reader, property.span);
  }

  uint32_t method_count = reader.u32();
  if (!reader.count_within(method_count, reader.total_limit(), "class method") ||
      !reader.room_for(method_count, kMinMethod)) {
    return;
  }
  record.methods = allocate_table<YLIrMethod>(method_count);
  record.method_count = record.method_capacity = method_count;
  for (uint32_t i = 0; i < method_count && !reader.failed(); ++i) {
    YLIrMethod& method = record.methods[i];
    method.name = reader.text();
    // Kept as read: the functions follow the classes in the payload, so the id cannot be resolved
    // here.
    method.function_id = reader.u32();
    read_span(reader, method.span);
  }
}

void read_classes(Reader& reader, YLIrModule& ir) {
  uint32_t count = reader.u32();
  if (!reader.count_within(count, reader.limits().max_classes, "class") || !reader.room_for(count, kMinClass))
    return;
  ir.classes = allocate_table<YLIrClass>(count);
  ir.class_count = ir.class_capacity = count;
  for (uint32_t i = 0; i < count && !reader.failed(); ++i) read_class(reader, ir.classes[i], i);
}

void read_instruction(Reader& reader, YLIrInstruction& instruction) {
  uint16_t opcode = reader.u16();
  uint16_t reserved = reader.u16();
  if (reader.failed()) return;
  if (reserved != 0) return reader.corrupt("YLB5007", "instruction reserved field is not zero");
  // Has to precede the flag lookup below, so that only known opcodes reach yl_ir_opcode_flags.
  if (opcode >= YL_IR_OPCODE_COUNT) {
    return reader.fail(YL_BYTECODE_CORRUPT, "YLB5102", "unknown bytecode opcode %u", opcode);
  }
  instruction.opcode = opcode;
  // The flags are not encoded in the image; they are derived from the opcode, so the two cannot
  // disagree.
  instruction.flags = yl_ir_opcode_flags(opcode);
  instruction.result = reader.u32();
  instruction.a = reader.u32();
  instruction.b = reader.u32();
  instruction.c = reader.u32();
  instruction.integer_value = static_cast<int64_t>(reader.u64());
  uint64_t number_bits = reader.u64();
  // Copies the bit pattern. A cast would convert the integer's value instead: the bits
  // 0x3FF0000000000000 must give 1.0, not a number near 4.6e18.
  std::memcpy(&instruction.number_value, &number_bits, sizeof number_bits);
  uint8_t logical = reader.u8();
  if (reader.failed()) return;
  if (logical > 1) return reader.corrupt("YLB5007", "logical instruction field must be zero or one");
  instruction.logical_value = logical != 0;
  bool reserved_clear = reader.zeros(7);
  if (reader.failed()) return;
  if (!reserved_clear) return reader.corrupt("YLB5007", "reserved bytecode field is not zero");
  instruction.text = reader.text();
  instruction.text2 = reader.text();

  uint32_t operand_count = reader.u32();
  if (!reader.count_within(operand_count, reader.limits().max_operands_per_instruction,
                           "instruction operand") ||
      !reader.room_for(operand_count, kOperand)) {
    return;
  }
  // Unlike the other tables, an empty operand list gets no allocation and its pointer stays null,
  // so readers have to go by operand_count.
  if (operand_count > 0) {
    instruction.operands = allocate_table<uint32_t>(operand_count);
    instruction.operand_count = operand_count;
    // room_for has shown that four bytes per operand are present, so these reads cannot fail and
    // the loop needs no failure test.
    for (uint32_t i = 0; i < operand_count; ++i) instruction.operands[i] = reader.u32();
  }
  read_span(reader, instruction.span);
}

void read_block(Reader& reader, YLIrBlock& block, uint32_t index) {
  block.id = reader.u32();
  if (reader.failed()) return;
  if (block.id != index) {
    return reader.fail(YL_BYTECODE_CORRUPT, "YLB5105", "block ID %u does not match table index %u", block.id,
                       index);
  }
  block.name = reader.text();
  uint32_t count = reader.u32();
  // This limit holds for a single block; the instructions of all blocks together are bounded by
  // the running total.
  if (!reader.count_within(count, reader.limits().max_instructions_per_block, "block instruction") ||
      !reader.room_for(count, kMinInstruction)) {
    return;
  }
  block.instructions = allocate_table<YLIrInstruction>(count);
  block.instruction_count = block.instruction_capacity = count;
  for (uint32_t i = 0; i < count && !reader.failed(); ++i) read_instruction(reader, block.instructions[i]);
}

void read_slot(Reader& reader, YLIrSlot& slot, uint32_t index) {
  slot.id = reader.u32();
  uint16_t storage = reader.u16();
  uint16_t reserved = reader.u16();
  // One test covers the three reads above, because after a failure the later ones just answer
  // zero.
  if (reader.failed()) return;
  if (slot.id != index) {
    return reader.fail(YL_BYTECODE_CORRUPT, "YLB5104", "slot ID %u does not match table index %u", slot.id,
                       index);
  }
  if (storage > YL_IR_STORAGE_TEMPORARY) {
    return reader.fail(YL_BYTECODE_CORRUPT, "YLB5104", "invalid slot storage class %u", storage);
  }
  if (reserved != 0) return reader.corrupt("YLB5007", "slot reserved field is not zero");
  slot.storage = storage;
  slot.name = reader.text();
  slot.type_name = reader.text();
  read_span(reader, slot.span);
}

void read_function(Reader& reader, YLIrFunction& function, uint32_t index, uint32_t allowed_flags) {
  function.id = reader.u32();
  uint16_t kind = reader.u16();
  uint16_t flags = reader.u16();
  if (reader.failed()) return;
  if (function.id != index) {
    return reader.fail(YL_BYTECODE_CORRUPT, "YLB5103", "function ID %u does not match table index %u",
                       function.id, index);
  }
  if (kind > YL_IR_FUNCTION_KIND_PROPERTY_INITIALIZER) {
    return reader.fail(YL_BYTECODE_CORRUPT, "YLB5103", "invalid function kind %u", kind);
  }
  // Unknown bits are refused, not ignored. With an allowed mask of 0, any set bit fails.
  if ((flags & ~allowed_flags) != 0) {
    return reader.fail(YL_BYTECODE_CORRUPT, "YLB5007", "function flags contain unsupported bits 0x%04x",
                       flags);
  }
  function.kind = kind;
  function.flags = flags;
  function.name = reader.text();
  function.qualified_name = reader.text();
  function.owner_class = reader.text();
  function.return_type = reader.text();
  read_span(reader, function.span);
  uint32_t slot_count = reader.u32();
  function.parameter_count = reader.u32();
  function.capture_count = reader.u32();
  function.receiver_slot = reader.u32();
  uint32_t block_count = reader.u32();
  function.entry_block = reader.u32();
  function.register_count = reader.u32();
  function.iterator_count = reader.u32();
  // Both table limits are applied before either table is allocated. When the verifier will run,
  // the register count must also fit: with 800 bytes left and at least 80 per instruction, 10
  // registers pass and 11 are refused as truncated.
  if (!reader.count_within(slot_count, reader.limits().max_slots_per_function, "function slot") ||
      !reader.count_within(block_count, reader.limits().max_blocks_per_function, "function block") ||
      (reader.bound_registers() && !reader.room_for(function.register_count, kMinInstruction)) ||
      !reader.room_for(slot_count, kMinSlot)) {
    return;
  }
  function.slots = allocate_table<YLIrSlot>(slot_count);
  function.slot_count = function.slot_capacity = slot_count;
  for (uint32_t i = 0; i < slot_count && !reader.failed(); ++i) read_slot(reader, function.slots[i], i);
  // Checked only now because the slots lie between the counts and the blocks; earlier, the slot
  // bytes would have counted as room for blocks.
  if (!reader.room_for(block_count, kMinBlock)) return;
  function.blocks = allocate_table<YLIrBlock>(block_count);
  function.block_count = function.block_capacity = block_count;
  for (uint32_t i = 0; i < block_count && !reader.failed(); ++i) read_block(reader, function.blocks[i], i);
}

void read_functions(Reader& reader, YLIrModule& ir, uint32_t format_minor) {
  uint32_t count = reader.u32();
  if (!reader.count_within(count, reader.limits().max_functions, "function") ||
      !reader.room_for(count, kMinFunction)) {
    return;
  }
  ir.functions = allocate_table<YLIrFunction>(count);
  ir.function_count = ir.function_capacity = count;
  // The async flag is accepted from minor 3 on; in an older image it is an unsupported bit and
  // fails the decode.
  uint32_t allowed_flags = format_minor >= 3 ? YL_IR_FUNCTION_FLAG_ASYNC : 0u;
  for (uint32_t i = 0; i < count && !reader.failed(); ++i)
    read_function(reader, ir.functions[i], i, allowed_flags);
}

/* Minor 0 carries no metadata: name from the source, version "0.0.0", the default export table. */
void synthesise_metadata(YLBytecodeModule& module) {
  const YLIrModule& ir = *module.ir;
  module.name = yl_bytecode_default_module_name(ir.source_name);
  module.version = yl_xstrdup("0.0.0");
  module.signature_algorithm = yl_xstrdup("");
  module.signer_name = yl_xstrdup("");
  std::vector<YLBytecodeExport> exports;
  for (uint64_t i = 0; i < ir.function_count; ++i) {
    const YLIrFunction& function = ir.functions[i];
    // Only plain functions and procedures are exported; functions of other kinds, such as property
    // initializers, are skipped.
    if (function.kind != YL_IR_FUNCTION_KIND_FUNCTION && function.kind != YL_IR_FUNCTION_KIND_PROCEDURE)
      continue;
    uint32_t kind = function.kind == YL_IR_FUNCTION_KIND_FUNCTION ? YL_MODULE_SYMBOL_FUNCTION
                                                                  : YL_MODULE_SYMBOL_PROCEDURE;
    // Symbol and target name get separate copies, so the two fields share no storage. The index
    // serves as target id because read_function made sure that id and index agree.
    exports.push_back({ylb_strdup_or_empty(function.name), ylb_strdup_or_empty(function.name), kind,
                       static_cast<uint32_t>(i)});
  }
  // Class ids count from 0 just as function ids do, so two exports may carry the same target id;
  // the kind tells which table it refers to.
  for (uint64_t i = 0; i < ir.class_count; ++i) {
    const char* name = ir.classes[i].name;
    exports.push_back({ylb_strdup_or_empty(name), ylb_strdup_or_empty(name), YL_MODULE_SYMBOL_CLASS,
                       static_cast<uint32_t>(i)});
  }
  module.exports = allocate_table<YLBytecodeExport>(exports.size());
  // Copies the records but not their texts. The vector frees only its own array, so the strings
  // now belong to the module.
  std::copy(exports.begin(), exports.end(), module.exports);
  module.export_count = exports.size();
}

void read_payload(Reader& reader, YLBytecodeModule& module) {
  YLIrModule& ir = *module.ir;
  ir.format_version = reader.u32();
  if (reader.failed()) return;
  // Must match exactly, with no range of older formats, and is tested before anything else in the
  // payload is decoded.
  if (ir.format_version != YL_IR_FORMAT_VERSION) {
    return reader.fail(YL_BYTECODE_UNSUPPORTED_VERSION, "YLB5005",
                       "bytecode requires canonical IR format %u, but this runtime supports %u",
                       ir.format_version, YL_IR_FORMAT_VERSION);
  }
  ir.source_name = reader.text();
  if (module.format_minor >= 1) read_metadata(reader, module);
  // For minor 0 this is zero, since the module was allocated zeroed and read_metadata did not run.
  ir.import_count = module.import_count;
  // These calls run even if the metadata failed. Each then reads a zero count, is turned away by
  // count_within and allocates nothing.
  read_globals(reader, ir);
  read_classes(reader, ir);
  read_functions(reader, ir, module.format_minor);
  if (reader.failed()) return;
  // Leftover bytes mean that the encoder and this decoder disagree about the layout, so the image
  // is refused even though each table was read.
  if (reader.remaining() != 0) {
    reader.fail(YL_BYTECODE_CORRUPT, "YLB5007", "bytecode payload has %zu trailing byte%s",
                reader.remaining(), reader.remaining() == 1 ? "" : "s");
  }
}

/* The header checks 2 to 9, in their fixed order; false with the error set on the first failure. */
bool check_header(const uint8_t* image, size_t size, const YLBytecodeLoadOptions& options,
                  YLBytecodeError* error) {
  // The caller has already shown that `size` covers the header, so the fixed-offset loads and the
  // subtractions below stay in range. Testing the limit first also avoids a checksum over an
  // oversized image.
  if (size > options.limits.max_image_bytes) {
    ylb_set_error(error, YL_BYTECODE_LIMIT_EXCEEDED, 0, "YLB5008",
                  "bytecode image size %zu exceeds loader limit of %lu", size,
                  static_cast<unsigned long>(options.limits.max_image_bytes));
    return false;
  }
  if (std::memcmp(image, YL_BYTECODE_MAGIC, 8) != 0) {
    ylb_set_error(error, YL_BYTECODE_BAD_MAGIC, 0, "YLB5004", "file is not a Qarvi bytecode module");
    return false;
  }
  uint16_t major = load_u16(image + YL_BYTECODE_OFFSET_FORMAT_MAJOR);
  uint16_t minor = load_u16(image + YL_BYTECODE_OFFSET_FORMAT_MINOR);
  // The major must be equal, while an older minor is accepted. A runtime at 1.3 would take 1.0 and
  // refuse both 1.4 and 2.0.
  if (major != YL_BYTECODE_FORMAT_MAJOR || minor > YL_BYTECODE_FORMAT_MINOR) {
    ylb_set_error(error, YL_BYTECODE_UNSUPPORTED_VERSION, YL_BYTECODE_OFFSET_FORMAT_MAJOR, "YLB5005",
                  "bytecode format %u.%u is not supported by YVM %u.%u", major, minor,
                  YL_BYTECODE_FORMAT_MAJOR, YL_BYTECODE_FORMAT_MINOR);
    return false;
  }
  uint16_t abi_major = load_u16(image + YL_BYTECODE_OFFSET_VM_ABI_MAJOR);
  uint16_t abi_minor = load_u16(image + YL_BYTECODE_OFFSET_VM_ABI_MINOR);
  if (abi_major != YL_BYTECODE_VM_ABI_MAJOR || abi_minor > YL_BYTECODE_VM_ABI_MINOR) {
    ylb_set_error(error, YL_BYTECODE_UNSUPPORTED_VERSION, YL_BYTECODE_OFFSET_VM_ABI_MAJOR, "YLB5005",
                  "bytecode requires YVM ABI %u.%u, but this runtime provides %u.%u", abi_major, abi_minor,
                  YL_BYTECODE_VM_ABI_MAJOR, YL_BYTECODE_VM_ABI_MINOR);
    return false;
  }
  // The payload offset must equal the header size, because the reader starts at that fixed place
  // and does not follow the stored offset.
  if (load_u32(image + YL_BYTECODE_OFFSET_HEADER_SIZE) != YL_BYTECODE_HEADER_SIZE ||
      load_u64(image + YL_BYTECODE_OFFSET_PAYLOAD_OFFSET) != YL_BYTECODE_HEADER_SIZE ||
      load_u32(image + YL_BYTECODE_OFFSET_LAYOUT_VERSION) != YL_BYTECODE_LAYOUT_VERSION ||
      load_u32(image + YL_BYTECODE_OFFSET_RESERVED) != 0 ||
      load_u32(image + YL_BYTECODE_OFFSET_BYTE_ORDER) != YL_BYTECODE_BYTE_ORDER_MARK) {
    ylb_set_error(error, YL_BYTECODE_CORRUPT, YL_BYTECODE_OFFSET_HEADER_SIZE, "YLB5007",
                  "bytecode header contains unsupported layout fields");
    return false;
  }
  uint32_t flags = load_u32(image + YL_BYTECODE_OFFSET_FLAGS);
  if (flags > YL_BYTECODE_FLAG_SOURCE_SPANS) {
    ylb_set_error(error, YL_BYTECODE_UNSUPPORTED_VERSION, YL_BYTECODE_OFFSET_FLAGS, "YLB5005",
                  "bytecode module uses unsupported flags 0x%08x", flags & ~YL_BYTECODE_FLAG_SOURCE_SPANS);
    return false;
  }
  // Both sizes must match exactly, so an image with extra bytes at its end is refused here too,
  // under the same truncated status.
  if (load_u64(image + YL_BYTECODE_OFFSET_IMAGE_SIZE) != size ||
      load_u64(image + YL_BYTECODE_OFFSET_PAYLOAD_SIZE) != size - YL_BYTECODE_HEADER_SIZE) {
    ylb_set_error(error, YL_BYTECODE_TRUNCATED, YL_BYTECODE_OFFSET_IMAGE_SIZE, "YLB5006",
                  "bytecode size fields do not match the supplied image");
    return false;
  }
  if (options.verify_checksum) {
    uint32_t stored = load_u32(image + YL_BYTECODE_OFFSET_PAYLOAD_CRC32);
    // Covers the payload only, so a changed header byte does not show up here. The stored value is
    // kept in the module even when this check is turned off.
    uint32_t computed = yl_crc32(image + YL_BYTECODE_HEADER_SIZE, size - YL_BYTECODE_HEADER_SIZE);
    if (stored != computed) {
      ylb_set_error(error, YL_BYTECODE_CHECKSUM_MISMATCH, YL_BYTECODE_OFFSET_PAYLOAD_CRC32, "YLB5009",
                    "payload CRC-32 mismatch: expected %08x, computed %08x", stored, computed);
      return false;
    }
  }
  return true;
}

// Expects an image that passed check_header, which is why the two major versions can come from
// constants. The single reference set here is the one the loader's caller receives.
YLBytecodeModule* create_module(const uint8_t* image, size_t size, const char* origin) {
  YLBytecodeModule* module = static_cast<YLBytecodeModule*>(yl_xcalloc(1, sizeof(YLBytecodeModule)));
  module->reference_count = 1;
  module->format_major = YL_BYTECODE_FORMAT_MAJOR;
  module->format_minor = load_u16(image + YL_BYTECODE_OFFSET_FORMAT_MINOR);
  module->vm_abi_major = YL_BYTECODE_VM_ABI_MAJOR;
  module->vm_abi_minor = load_u16(image + YL_BYTECODE_OFFSET_VM_ABI_MINOR);
  module->flags = load_u32(image + YL_BYTECODE_OFFSET_FLAGS);
  module->checksum = load_u32(image + YL_BYTECODE_OFFSET_PAYLOAD_CRC32);
  module->image = static_cast<uint8_t*>(yl_xmalloc(size));
  // The module keeps its own copy of the image. The reader still walks the caller's buffer, but it
  // copies texts and bytes out, so no decoded record points into either one.
  std::memcpy(module->image, image, size);
  module->image_size = size;
  module->origin = yl_xstrdup(origin != nullptr && origin[0] != '\0' ? origin : "<memory>");
  // Hashes the whole image, header included, so any changed byte gives another id, while the same
  // bytes loaded under another origin keep theirs.
  yl_sha256(image, size, module->module_id);
  module->ir = static_cast<YLIrModule*>(yl_xcalloc(1, sizeof(YLIrModule)));
  return module;
}

bool check_abi_floor(const YLBytecodeModule& module, YLBytecodeError* error) {
  // Holds borrowed symbol texts for the one call below; the module keeps owning them.
  std::vector<const char*> builtin_imports;
  for (uint64_t i = 0; i < module.import_count; ++i) {
    if (module.imports[i].kind == YL_MODULE_SYMBOL_BUILTIN)
      builtin_imports.push_back(module.imports[i].symbol);
  }
  uint32_t floor = yl_bytecode_module_abi_floor(module.ir, builtin_imports.data(), builtin_imports.size());
  // A floor at or below the base minor passes whatever the module declares. With a base of 2 and a
  // floor of 5, a module declaring 4 is refused and one declaring 5 passes.
  if (floor > YL_BYTECODE_VM_ABI_BASE_MINOR && floor > module.vm_abi_minor) {
    ylb_set_error(error, YL_BYTECODE_UNSUPPORTED_VERSION, YL_BYTECODE_OFFSET_VM_ABI_MINOR, "YLB5005",
                  "new builtin requires YVM ABI 1.%u; module understates its requirement", floor);
    return false;
  }
  return true;
}

}  // namespace

namespace qarvi::program {

// Runs the size check, the header checks, the payload decode, the metadata for minor 0 and the ABI
// check, in that order. Before create_module a failure has nothing to release; after it, each
// failure path drops the only reference. The structural verifier is not run here: verify_structure
// only turns on the register bound.
YLBytecodeModule* ylb_decode_image(const uint8_t* image, size_t size, const char* origin,
                                   const YLBytecodeLoadOptions& options, YLBytecodeError* error) {
  ylb_prepare_error(error);
  if (image == nullptr || size < YL_BYTECODE_HEADER_SIZE) {
    ylb_set_error(error, YL_BYTECODE_TRUNCATED, 0, "YLB5006",
                  "bytecode image is smaller than the %u-byte header", YL_BYTECODE_HEADER_SIZE);
    return nullptr;
  }
  if (!check_header(image, size, options, error)) return nullptr;

  YLBytecodeModule* module = create_module(image, size, origin);
  /* Every value of a function is defined by one of its instructions, which follow in the payload; a
   * value count the bytes left cannot hold is refused before the verifier allocates for it. */
  Reader reader(image + YL_BYTECODE_HEADER_SIZE, size - YL_BYTECODE_HEADER_SIZE, options.limits,
                options.verify_structure != 0, error);
  read_payload(reader, *module);
  if (reader.failed()) {
    yl_bytecode_module_free(module);
    return nullptr;
  }
  // Has to follow the payload, because the default name and exports are built from the decoded
  // source name, functions and classes.
  if (module->format_minor == 0) synthesise_metadata(*module);
  if (!check_abi_floor(*module, error)) {
    yl_bytecode_module_free(module);
    return nullptr;
  }
  return module;
}

}  // namespace qarvi::program
