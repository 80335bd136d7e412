/*
 * Supplies bytecode tests with modules, images and a comparison. One path builds IR with the
 * builder and turns it into image bytes through the real encoder; the other appends payload fields
 * by hand with RawPayload and wraps them in a header with raw_image, so that a test controls every
 * byte. Finished images can be patched in place with the put functions, and refresh_crc must then
 * run after the last change to the payload. At the other end, expect_same_ir walks an original and
 * a decoded module side by side, with or without source spans.
 */
#include "program/support/bytecode_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "program/bytecode_internal.h"
#include "program/crc32.h"
#include "program/ir_builder.h"

namespace bctest {

// The single entry pairs with make_sample_module, which sets import_count to 1 and calls import 0
// as "Greet". Changing the number or order of entries here means changing that module too. The
// strings are literals, so the returned vector owns no text.
std::vector<YLBytecodeImportSpec> sample_imports() {
  YLBytecodeImportSpec greet{};
  greet.struct_size = YL_BYTECODE_IMPORT_SPEC_STRUCT_SIZE;
  greet.module_name = "util";
  greet.version_constraint = "^1.2";
  greet.symbol = "Greet";
  greet.local_name = "Greet";
  greet.kind = YL_MODULE_SYMBOL_FUNCTION;
  return {greet};
}

// Functions, classes and methods are declared before any body is filled, because Main refers to
// the ids of closure, helper and circle. The bodies then cover many instruction kinds, so that a
// round trip exercises many field layouts at once.
IrPtr make_sample_module() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "app.qv");
  // The IR carries just the number of imports; their names and constraints come separately,
  // through the write options.
  b.module->import_count = 1;
  yl_ir_add_global(&b, "Counter", "INTEGER");

  uint32_t shape = yl_ir_add_class(&b, "Shape", nullptr);
  uint32_t circle = yl_ir_add_class(&b, "Circle", "Shape");

  yl_ir_builder_at(&b, "app.qv", 3, 5);
  uint32_t main_fn = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_PROCEDURE, "Main", nullptr);
  uint32_t helper = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Helper", "INTEGER");
  yl_ir_set_async(&b, helper, true);
  uint32_t closure = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_CLOSURE, "<closure>", "ANY");
  uint32_t shape_area = yl_ir_add_method(&b, shape, "Area", "NUMBER");
  uint32_t circle_area = yl_ir_add_method(&b, circle, "Area", "NUMBER");
  // The initializer is a function of its own and has to exist first, since the property stores its
  // id. Radius below passes YL_IR_NONE and so covers the case without one.
  uint32_t name_init = yl_ir_add_property_initializer(&b, shape, "Name", "STRING");
  yl_ir_add_property(&b, shape, "Name", "STRING", name_init);
  yl_ir_add_property(&b, circle, "Radius", "NUMBER", YL_IR_NONE);

  // Main: a closure over a local, an import call, built-ins, an async call, and a TRY region.
  uint32_t total = yl_ir_add_slot(&b, main_fn, "total", "INTEGER", YL_IR_STORAGE_LOCAL);
  uint32_t caught = yl_ir_add_slot(&b, main_fn, "err", "ANY", YL_IR_STORAGE_CATCH);
  uint32_t item = yl_ir_add_slot(&b, main_fn, "item", "ANY", YL_IR_STORAGE_LOCAL);
  uint32_t iterator = yl_ir_add_iterator(&b, main_fn);
  // All four blocks are created before the first instruction, as the try and jump instructions in
  // entry need the ids of blocks that are filled later.
  uint32_t entry = yl_ir_add_block(&b, main_fn, "entry");
  uint32_t body = yl_ir_add_block(&b, main_fn, "try.body");
  uint32_t handler = yl_ir_add_block(&b, main_fn, "try.catch");
  uint32_t after = yl_ir_add_block(&b, main_fn, "try.after");
  yl_ir_builder_at(&b, "app.qv", 4, 3);
  uint32_t two = yl_ir_emit_const_integer(&b, main_fn, entry, 2);
  yl_ir_emit_store_slot(&b, main_fn, entry, total, two);
  // The closure receives the slot total, and the matching capture is declared on the closure
  // function further down. The two lists must agree in number and order.
  uint32_t fn = yl_ir_emit_make_closure(&b, main_fn, entry, closure, {total});
  uint32_t greeting = yl_ir_emit_call_import(&b, main_fn, entry, 0, "Greet", {two});
  uint32_t length = yl_ir_emit_call_builtin(&b, main_fn, entry, "LEN", {greeting});
  uint32_t trimmed = yl_ir_emit_call_builtin(&b, main_fn, entry, "TRIM", {greeting});
  uint32_t list = yl_ir_emit_make_array(&b, main_fn, entry, {length, trimmed, fn});
  yl_ir_emit_iter_init(&b, main_fn, entry, iterator, list, false);
  uint32_t task = yl_ir_emit_call_async_direct(&b, main_fn, entry, helper, {two});
  uint32_t done = yl_ir_emit_await(&b, main_fn, entry, task);
  uint32_t tab = yl_ir_emit_const_string(&b, main_fn, entry, "tab\there \"q\"");
  uint32_t pi = yl_ir_emit_const_number(&b, main_fn, entry, 3.25);
  yl_ir_emit_print(&b, main_fn, entry, {done, tab, pi});
  // Both ways out of the region meet in after: body leaves for it when it finishes, and handler
  // leaves for it once the error is bound to caught.
  yl_ir_emit_try_enter(&b, main_fn, entry, handler, YL_IR_NONE, after);
  yl_ir_emit_jump(&b, main_fn, entry, body);
  yl_ir_builder_at(&b, "app.qv", 5, 3);
  uint32_t radius = yl_ir_emit_const_number(&b, main_fn, body, 1.5);
  uint32_t object = yl_ir_emit_new_object(&b, main_fn, body, circle, "Circle", {radius});
  uint32_t area = yl_ir_emit_call_method(&b, main_fn, body, object, "Area", {});
  yl_ir_emit_member_set(&b, main_fn, body, object, "Radius", area);
  uint32_t more = yl_ir_emit_iter_next(&b, main_fn, body, iterator, item, YL_IR_NONE);
  yl_ir_emit_print(&b, main_fn, body, {more});
  yl_ir_emit_try_leave(&b, main_fn, body, after, 0);
  yl_ir_emit_catch_bind(&b, main_fn, handler, caught);
  yl_ir_emit_try_leave(&b, main_fn, handler, after, 0);
  uint32_t result = yl_ir_emit_load_slot(&b, main_fn, after, total);
  uint32_t counter = yl_ir_emit_load_global(&b, main_fn, after, "Counter");
  uint32_t sum = yl_ir_emit_binary(&b, main_fn, after, "+", result, counter);
  yl_ir_emit_store_global(&b, main_fn, after, "Counter", sum);
  yl_ir_emit_return(&b, main_fn, after, sum);

  // Helper(x) returns x.
  uint32_t x = yl_ir_add_parameter(&b, helper, "x", "INTEGER");
  uint32_t helper_entry = yl_ir_add_block(&b, helper, "entry");
  // The nested call runs before the outer one, so the load is appended to the block ahead of the
  // return that uses its register. The other returns built this way rely on the same order.
  yl_ir_emit_return(&b, helper, helper_entry, yl_ir_emit_load_slot(&b, helper, helper_entry, x));

  // The closure returns its capture.
  uint32_t captured = yl_ir_add_capture(&b, closure, "total", "INTEGER");
  uint32_t closure_entry = yl_ir_add_block(&b, closure, "entry");
  yl_ir_emit_return(&b, closure, closure_entry, yl_ir_emit_load_slot(&b, closure, closure_entry, captured));

  // Shape.Area returns 0.0; Circle.Area squares the radius.
  yl_ir_add_receiver(&b, shape_area, "self", "Shape");
  uint32_t shape_entry = yl_ir_add_block(&b, shape_area, "entry");
  yl_ir_emit_return(&b, shape_area, shape_entry, yl_ir_emit_const_number(&b, shape_area, shape_entry, 0.0));
  uint32_t self = yl_ir_add_receiver(&b, circle_area, "self", "Circle");
  uint32_t circle_entry = yl_ir_add_block(&b, circle_area, "entry");
  uint32_t receiver = yl_ir_emit_load_slot(&b, circle_area, circle_entry, self);
  uint32_t r = yl_ir_emit_member_get(&b, circle_area, circle_entry, receiver, "Radius");
  // Register r serves as both operands, so a radius of 1.5 would give 2.25.
  yl_ir_emit_return(&b, circle_area, circle_entry,
                    yl_ir_emit_binary(&b, circle_area, circle_entry, "*", r, r));

  uint32_t init_entry = yl_ir_add_block(&b, name_init, "entry");
  yl_ir_emit_return(&b, name_init, init_entry, yl_ir_emit_const_string(&b, name_init, init_entry, "shape"));

  // The builder records a failure in error instead of stopping, so one check after all the calls
  // is enough. The streamed message is evaluated only when the check fails, when error is not
  // null.
  EXPECT_EQ(b.error, nullptr) << b.error;
  return IrPtr(yl_ir_builder_finish(&b));
}

// A minimal module that declares one import but never calls it; the function just returns 0. It is
// meant to be encoded with guard_import and guard_options, whose import count is also 1.
IrPtr make_guard_module() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "service_guard.qarvi");
  b.module->import_count = 1;
  uint32_t guard = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "ReservedServiceAbiGuard", "INTEGER");
  uint32_t entry = yl_ir_add_block(&b, guard, "entry");
  uint32_t zero = yl_ir_emit_const_integer(&b, guard, entry, 0);
  yl_ir_emit_return(&b, guard, entry, zero);
  EXPECT_EQ(b.error, nullptr) << b.error;
  return IrPtr(yl_ir_builder_finish(&b));
}

// Unlike the entry in sample_imports, this one leaves version_constraint null and names a
// built-in, not a function.
YLBytecodeImportSpec guard_import() {
  YLBytecodeImportSpec entry_spec{};
  entry_spec.struct_size = YL_BYTECODE_IMPORT_SPEC_STRUCT_SIZE;
  entry_spec.module_name = "qarvi.core";
  entry_spec.symbol = "APPARGUMENTS";
  entry_spec.local_name = "ReservedServiceAbiRequirement";
  entry_spec.kind = YL_MODULE_SYMBOL_BUILTIN;
  return entry_spec;
}

// The options keep the caller's pointer and do not copy the entry, so import_spec must stay alive
// until encoding is done. The count is fixed at 1, so the pointer has to lead to a real entry.
YLBytecodeWriteOptions guard_options(const YLBytecodeImportSpec* import_spec) {
  YLBytecodeWriteOptions options;
  yl_bytecode_write_options_init(&options);
  options.module_name = "qarvi.internal.service_abi_1_11";
  options.module_version = "1.11.0";
  options.imports = import_spec;
  options.import_count = 1;
  options.metadata_declared = 1;
  return options;
}

IrPtr make_tiny_module(const char* source_name, const char* builtin) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, source_name);
  uint32_t main_fn = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "INTEGER");
  uint32_t entry = yl_ir_add_block(&b, main_fn, "entry");
  uint32_t one = yl_ir_emit_const_integer(&b, main_fn, entry, 1);
  // With a built-in name, the constant 1 becomes its sole argument and the variable is reused for
  // the result, so the return below gives back the call's value. With null, Main returns 1 itself.
  if (builtin != nullptr) one = yl_ir_emit_call_builtin(&b, main_fn, entry, builtin, {one});
  yl_ir_emit_return(&b, main_fn, entry, one);
  EXPECT_EQ(b.error, nullptr) << b.error;
  return IrPtr(yl_ir_builder_finish(&b));
}

namespace {
// The encoder hands over a C buffer, which is copied into the vector and then released with free.
// A failed encode is reported but does not end the test; image and size start as null and 0, so if
// they are left untouched the caller gets empty Bytes.
Bytes encode_with(const YLIrModule* ir, const YLBytecodeWriteOptions* options, bool checked) {
  Error error;
  uint8_t* image = nullptr;
  size_t size = 0;
  bool ok = qarvi::program::ylb_encode_image(ir, options, checked, &image, &size, &error);
  EXPECT_TRUE(ok) << error.code << " " << error.text();
  Bytes bytes(image, image + size);
  std::free(image);
  return bytes;
}
}  // namespace

Bytes encode(const YLIrModule* ir, const YLBytecodeWriteOptions* options) {
  return encode_with(ir, options, true);
}
Bytes encode_unverified(const YLIrModule* ir, const YLBytecodeWriteOptions* options) {
  return encode_with(ir, options, false);
}

// Numbers are stored lowest byte first, whatever the host's byte order: 0x0102 becomes 02 01.
// These setters overwrite and never grow the image, and at() throws if the field would run past
// the end.
void put_u16(Bytes& image, size_t offset, uint16_t value) {
  for (size_t i = 0; i < 2; ++i) image.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}
void put_u32(Bytes& image, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) image.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}
void put_u64(Bytes& image, size_t offset, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) image.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t get_u32(const Bytes& image, size_t offset) {
  uint32_t value = 0;
  // The byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
  // shifted by 24 would not fit.
  for (size_t i = 0; i < 4; ++i) value |= uint32_t(image.at(offset + i)) << (8 * i);
  return value;
}
// The checksum at offset 48 covers everything from offset 64 on and none of the header, so
// patching a header field does not call for a refresh. The image must hold at least the 64 header
// bytes, because the subtraction is unsigned.
void refresh_crc(Bytes& image) {
  put_u32(image, 48, yl_crc32(image.data() + 64, image.size() - 64));
}

// Each append returns the object itself, so a record can be written as one chain in the order of
// its bytes.
RawPayload& RawPayload::u8(uint8_t value) {
  data_.push_back(value);
  return *this;
}
RawPayload& RawPayload::u16(uint16_t value) {
  for (int i = 0; i < 2; ++i) data_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return *this;
}
RawPayload& RawPayload::u32(uint32_t value) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return *this;
}
RawPayload& RawPayload::u64(uint64_t value) {
  for (int i = 0; i < 8; ++i) data_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return *this;
}
// Text is a 32-bit byte count followed by the bytes, with no terminator: "f" becomes 01 00 00 00
// 66, and an empty text is four zero bytes.
RawPayload& RawPayload::text(const std::string& value) {
  u32(static_cast<uint32_t>(value.size()));
  data_.insert(data_.end(), value.begin(), value.end());
  return *this;
}
// No length goes in front, so the caller must write one where the format wants it.
RawPayload& RawPayload::bytes(const Bytes& value) {
  data_.insert(data_.end(), value.begin(), value.end());
  return *this;
}
// A fixed span of 25 bytes: 5 for the text, 8 for the 64-bit zero and 12 for the three ones.
RawPayload& RawPayload::span() {
  return text("f").u64(0).u32(1).u32(1).u32(1);
}
RawPayload& RawPayload::identity(const std::string& name, const std::string& version) {
  return text(name).text(version).u64(0);
}
RawPayload& RawPayload::empty_signature() {
  return text("").text("").u32(0);
}
RawPayload& RawPayload::prologue(uint16_t minor, const std::string& source) {
  u32(1).text(source);
  // Minor 0 ends after the source name. From minor 1 on, further fields follow, so the same minor
  // must be given to the payload and to raw_image unless a mismatch is wanted.
  if (minor >= 1) identity().u32(0).u32(0).empty_signature();
  return *this;
}
// The header only announces slots and blocks. The caller must append that many records after it,
// as one_function_payload does for its single block.
RawPayload& RawPayload::function_header(uint32_t id, uint16_t kind, uint16_t flags, uint32_t slots,
                                        uint32_t blocks, uint32_t registers) {
  u32(id).u16(kind).u16(flags).text("Main").text("Main").text("").text("ANY").span();
  return u32(slots).u32(0).u32(0).u32(YL_IR_NONE).u32(blocks).u32(0).u32(registers).u32(0);
}
// The fixed part takes 44 bytes, the last seven being zeros that fill the logical byte up to
// eight. Two empty texts, a zero count and a span add 37, giving 81 bytes. Since logical is a raw
// byte, values other than 0 and 1 can be written as well.
RawPayload& RawPayload::instruction(uint16_t opcode, uint32_t result, uint32_t a, uint8_t logical) {
  u16(opcode).u16(0).u32(result).u32(a).u32(YL_IR_NONE).u32(YL_IR_NONE).u64(0).u64(0).u8(logical);
  for (int i = 0; i < 7; ++i) u8(0);
  return text("").text("").u32(0).span();
}

Bytes raw_image(const RawPayload& payload, uint16_t minor, uint32_t flags, uint16_t abi_minor) {
  const Bytes& body = payload.data();
  Bytes image(64 + body.size(), 0);
  // Eight bytes are copied from a seven-letter literal, so its terminating zero is part of the
  // signature.
  std::memcpy(image.data(), "YLANGBC", 8);
  put_u16(image, 8, 1);
  put_u16(image, 10, minor);
  put_u32(image, 12, 64);
  put_u32(image, 16, flags);
  put_u32(image, 20, 0x01020304u);
  // The sizes come from the real payload, so they agree by default: a payload of 10 bytes gives 74
  // here, 64 as its offset and 10 as its length. A test that wants a wrong size patches it
  // afterwards.
  put_u64(image, 24, image.size());
  put_u64(image, 32, 64);
  put_u64(image, 40, body.size());
  put_u32(image, 52, 1);
  put_u16(image, 56, 1);
  put_u16(image, 58, abi_minor);
  for (size_t i = 0; i < body.size(); ++i) image[64 + i] = body[i];
  // This has to follow the copy of the payload, or the checksum would describe zeros.
  refresh_crc(image);
  return image;
}

// The three zeros are counts, the last of them the number of functions, which one_function_payload
// sets to 1 in the same place.
RawPayload empty_module_payload(uint16_t minor) {
  RawPayload payload;
  payload.prologue(minor).u32(0).u32(0).u32(0);
  return payload;
}

RawPayload one_function_payload(uint16_t minor, uint16_t flags) {
  RawPayload payload;
  payload.prologue(minor).u32(0).u32(0).u32(1);
  payload.function_header(0, YL_IR_FUNCTION_KIND_FUNCTION, flags, 0, 1, 1);
  // The block record is its id, its name and the number of instructions; the 2 must match the pair
  // appended next.
  payload.u32(0).text("entry.0").u32(2);
  // The first instruction puts null in register 0 and the second returns that register, which is
  // why the header asks for one register.
  payload.instruction(YL_IR_OP_CONST_NULL, 0, YL_IR_NONE).instruction(YL_IR_OP_RETURN, YL_IR_NONE, 0);
  return payload;
}

}  // namespace bctest

namespace bctest {
namespace {

// Callers pass a different fallback for each side. An original null becomes "" or another default,
// a decoded null becomes "?", so the check passes when the decoder turned a missing text into the
// default and fails if it left a null.
std::string text_or(const char* text, const char* fallback) {
  return text != nullptr ? text : fallback;
}

void expect_span(const YLSourceSpan& original, const YLSourceSpan& decoded, bool kept,
                 const std::string& where) {
  SCOPED_TRACE(where);
  // When spans were stripped, the original is ignored and each decoded span must be the same
  // placeholder.
  if (!kept) {
    EXPECT_STREQ(decoded.location.path, "<stripped>");
    EXPECT_EQ(decoded.location.offset, 0u);
    EXPECT_EQ(decoded.location.line, 1);
    EXPECT_EQ(decoded.location.column, 1);
    EXPECT_EQ(decoded.length, 1u);
    return;
  }
  EXPECT_EQ(text_or(original.location.path, "<stripped>"), text_or(decoded.location.path, "?"));
  EXPECT_EQ(original.location.offset, decoded.location.offset);
  EXPECT_EQ(original.location.line, decoded.location.line);
  EXPECT_EQ(original.location.column, decoded.location.column);
  // The decoded length is compared with the low 32 bits of the original, so 0x100000005 is
  // expected back as 5.
  EXPECT_EQ(original.length & 0xFFFFFFFFu, decoded.length);
}

void expect_instruction(const YLIrInstruction& a, const YLIrInstruction& b, bool kept,
                        const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(a.opcode, b.opcode);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.a, b.a);
  EXPECT_EQ(a.b, b.b);
  EXPECT_EQ(a.c, b.c);
  EXPECT_EQ(a.integer_value, b.integer_value);
  // Comparing bytes instead of values lets a NaN equal itself and tells 0.0 from -0.0, so the
  // number must survive bit for bit.
  EXPECT_EQ(0, std::memcmp(&a.number_value, &b.number_value, sizeof(double)));
  EXPECT_EQ(a.logical_value, b.logical_value);
  EXPECT_EQ(text_or(a.text, ""), text_or(b.text, "?"));
  EXPECT_EQ(text_or(a.text2, ""), text_or(b.text2, "?"));
  // A fatal check guards the loop, as unequal counts would lead to reads past the shorter array.
  // It leaves only this helper, and the caller carries on with the next instruction.
  ASSERT_EQ(a.operand_count, b.operand_count);
  for (uint64_t i = 0; i < a.operand_count; ++i) EXPECT_EQ(a.operands[i], b.operands[i]);
  expect_span(a.span, b.span, kept, where + " span");
}

void expect_function(const YLIrFunction& a, const YLIrFunction& b, bool kept) {
  std::string where = "function " + text_or(a.qualified_name, "");
  SCOPED_TRACE(where);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(text_or(a.name, ""), text_or(b.name, "?"));
  EXPECT_EQ(text_or(a.qualified_name, ""), text_or(b.qualified_name, "?"));
  EXPECT_EQ(text_or(a.owner_class, ""), text_or(b.owner_class, "?"));
  // The default is "ANY" here, and also for slot and property types, so a type left null in the
  // original must come back as that word.
  EXPECT_EQ(text_or(a.return_type, "ANY"), text_or(b.return_type, "?"));
  expect_span(a.span, b.span, kept, where);
  EXPECT_EQ(a.parameter_count, b.parameter_count);
  EXPECT_EQ(a.capture_count, b.capture_count);
  EXPECT_EQ(a.receiver_slot, b.receiver_slot);
  EXPECT_EQ(a.entry_block, b.entry_block);
  EXPECT_EQ(a.register_count, b.register_count);
  EXPECT_EQ(a.iterator_count, b.iterator_count);
  ASSERT_EQ(a.slot_count, b.slot_count);
  for (uint64_t i = 0; i < a.slot_count; ++i) {
    EXPECT_EQ(a.slots[i].id, b.slots[i].id);
    EXPECT_EQ(a.slots[i].storage, b.slots[i].storage);
    EXPECT_EQ(text_or(a.slots[i].name, ""), text_or(b.slots[i].name, "?"));
    EXPECT_EQ(text_or(a.slots[i].type_name, "ANY"), text_or(b.slots[i].type_name, "?"));
    expect_span(a.slots[i].span, b.slots[i].span, kept, "slot");
  }
  ASSERT_EQ(a.block_count, b.block_count);
  for (uint64_t i = 0; i < a.block_count; ++i) {
    EXPECT_EQ(a.blocks[i].id, b.blocks[i].id);
    EXPECT_EQ(text_or(a.blocks[i].name, ""), text_or(b.blocks[i].name, "?"));
    ASSERT_EQ(a.blocks[i].instruction_count, b.blocks[i].instruction_count);
    for (uint64_t j = 0; j < a.blocks[i].instruction_count; ++j) {
      // The label gives block and position, for example "bb1 #3", which a failure deep in the
      // loops would otherwise not show.
      expect_instruction(a.blocks[i].instructions[j], b.blocks[i].instructions[j], kept,
                         "bb" + std::to_string(i) + " #" + std::to_string(j));
    }
  }
}

}  // namespace

// Pass the original as a and the decoded module as b. The order matters, because the fallbacks for
// missing text and the handling of stripped spans differ between the two sides.
void expect_same_ir(const YLIrModule& a, const YLIrModule& b, bool kept) {
  EXPECT_EQ(a.format_version, b.format_version);
  EXPECT_EQ(text_or(a.source_name, "<source>"), text_or(b.source_name, "?"));
  EXPECT_EQ(a.import_count, b.import_count);
  ASSERT_EQ(a.global_count, b.global_count);
  for (uint64_t i = 0; i < a.global_count; ++i) {
    EXPECT_EQ(text_or(a.global_names[i], ""), text_or(b.global_names[i], "?"));
    // Global types fall back to "" and not to "ANY", unlike the other types compared here.
    EXPECT_EQ(text_or(a.global_types[i], ""), text_or(b.global_types[i], "?"));
  }
  ASSERT_EQ(a.class_count, b.class_count);
  for (uint64_t i = 0; i < a.class_count; ++i) {
    const YLIrClass& x = a.classes[i];
    const YLIrClass& y = b.classes[i];
    SCOPED_TRACE("class " + text_or(x.name, ""));
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(text_or(x.name, ""), text_or(y.name, "?"));
    EXPECT_EQ(text_or(x.base_name, ""), text_or(y.base_name, "?"));
    expect_span(x.span, y.span, kept, "class");
    ASSERT_EQ(x.property_count, y.property_count);
    for (uint64_t p = 0; p < x.property_count; ++p) {
      EXPECT_EQ(text_or(x.properties[p].name, ""), text_or(y.properties[p].name, "?"));
      EXPECT_EQ(text_or(x.properties[p].type_name, "ANY"), text_or(y.properties[p].type_name, "?"));
      EXPECT_EQ(x.properties[p].initializer, y.properties[p].initializer);
      expect_span(x.properties[p].span, y.properties[p].span, kept, "property");
    }
    ASSERT_EQ(x.method_count, y.method_count);
    for (uint64_t m = 0; m < x.method_count; ++m) {
      EXPECT_EQ(text_or(x.methods[m].name, ""), text_or(y.methods[m].name, "?"));
      EXPECT_EQ(x.methods[m].function_id, y.methods[m].function_id);
      expect_span(x.methods[m].span, y.methods[m].span, kept, "method");
    }
  }
  // Functions are paired by position, so a decoder that kept them all but changed their order
  // would fail on the ids.
  ASSERT_EQ(a.function_count, b.function_count);
  for (uint64_t i = 0; i < a.function_count; ++i) expect_function(a.functions[i], b.functions[i], kept);
}

}  // namespace bctest
