// The loader's refusals: every header and payload check with its status, code, offset and message.
#include "program/bytecode_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "program/bytecode_module.h"
#include "program/support/bytecode_fixtures.h"

namespace {

using namespace bctest;

// One row of the refusal table: a recipe for a faulty image and the error record the loader must
// return for it. The test loop gives each row its own image, options and error record, so the rows
// do not depend on one another and can be added or reordered freely.
struct Refusal {
  const char* name;
  // Runs only when the row is tested. Header rows expect an offset counted from the start of the
  // image, payload rows one counted from the start of the payload, which is why the empty payload
  // expects 0 and not 64.
  std::function<Bytes(size_t& offset)> image;  // sets `offset` for payload errors
  uint32_t status;
  const char* code;
  // Left empty where the text contains a computed number, such as the image size or a checksum.
  // The loop then skips the text comparison, and MessagesWithComputedValues checks those two
  // messages instead.
  std::string message;
  // Applied after the defaults have been filled in, so a row lowers one limit and keeps the
  // others. Rows that need only the defaults leave it empty.
  std::function<void(YLBytecodeLoadOptions&)> options = nullptr;
};

// The common starting point of the patched header rows. It must load as it stands, or a row could
// be refused for something other than its own patch.
Bytes valid() {
  return raw_image(one_function_payload());
}

// A header field patched after the image was built (the CRC covers the payload only).
std::function<Bytes(size_t&)> patched(std::function<void(Bytes&)> patch, size_t offset) {
  // Captured by value because the lambda is kept in the table and runs long after patched() has
  // returned.
  return [patch, offset](size_t& out) {
    Bytes image = valid();
    patch(image);
    // The offset is passed in by hand because the loader reports some faults at the start of a
    // group of fields. The format minor sits at byte 10 but is reported at 8, and the ABI minor
    // sits at byte 58 but is reported at 56.
    out = offset;
    return image;
  };
}

// A payload whose fault sits where the builder was when `mark` ran.
std::function<Bytes(size_t&)> payload(std::function<void(RawPayload&, size_t&)> build, uint16_t minor = 3,
                                      uint16_t abi = 4) {
  return [build, minor, abi](size_t& offset) {
    RawPayload p;
    // The payload must be complete before raw_image() wraps it, so that the header agrees with it
    // and the loader gets past the header checks to the fault in the payload.
    build(p, offset);
    return raw_image(p, minor, 1, abi);
  };
}

// As payload(), with zero bytes after the fault so that the bytes left can hold the declared records.
std::function<Bytes(size_t&)> padded(std::function<void(RawPayload&, size_t&)> build, uint16_t minor = 3) {
  return payload(
      [build](RawPayload& p, size_t& offset) {
        // The inner builder marks its offset before the padding is added, so the mark still points
        // at the fault and not at the end of the zero bytes.
        build(p, offset);
        // The loader compares a record count with the bytes left before it reads the records.
        // Without this padding a short table could be refused as truncated, with YLB5006, before
        // the bad ID, kind or flag in it is looked at.
        p.bytes(Bytes(128, 0));
      },
      minor);
}

// Writes one function whose first instruction is replaced by `bad` bytes.
void function_with_instruction(RawPayload& p, size_t& offset, std::function<void(RawPayload&, size_t&)> bad) {
  // Everything up to the instruction is valid: no globals, no classes, one function with no slots,
  // one block and one value, then block 0 with its label and an instruction count of 1. The next
  // byte the loader reads therefore belongs to `bad`.
  p.prologue(3).u32(0).u32(0).u32(1).function_header(0, 0, 0, 0, 1, 1).u32(0).text("entry.0").u32(1);
  // The callback sets the offset itself, because the loader may stop part of the way through the
  // instruction.
  bad(p, offset);
}

std::vector<Refusal> refusals() {
  // The header rows come first, then the payload rows, roughly in the order the payload is read.
  // Five layout faults (header size, payload offset, layout version, reserved byte, byte-order
  // mark) share offset 12 and one message, and both size fields share offset 24. Header flags 3
  // are reported as 0x00000002 because bit 0 is supported and only the unknown bits are printed.
  std::vector<Refusal> cases = {
      {"63-byte image",
       [](size_t& o) {
         o = 0;
         // One byte short of a header. The zero bytes are no valid magic either, so status 6
         // instead of 4 shows that the size is checked first.
         return Bytes(63, 0);
       },
       6, "YLB5006", "bytecode image is smaller than the 64-byte header"},
      {"image above the size limit",
       [](size_t& o) {
         o = 0;
         // The image itself is valid; only the limit of 100 bytes below makes it too large.
         return valid();
       },
       8, "YLB5008", "", [](YLBytecodeLoadOptions& options) { options.limits.max_image_bytes = 100; }},
      {"bad magic", patched([](Bytes& i) { i[0] = 'X'; }, 0), 4, "YLB5004",
       "file is not a Qarvi bytecode module"},
      {"magic without its zero byte", patched([](Bytes& i) { i[7] = '!'; }, 0), 4, "YLB5004",
       "file is not a Qarvi bytecode module"},
      {"format major 2", patched([](Bytes& i) { put_u16(i, 8, 2); }, 8), 5, "YLB5005",
       "bytecode format 2.3 is not supported by YVM 1.3"},
      {"format minor 4", patched([](Bytes& i) { put_u16(i, 10, 4); }, 8), 5, "YLB5005",
       "bytecode format 1.4 is not supported by YVM 1.3"},
      {"ABI major 2", patched([](Bytes& i) { put_u16(i, 56, 2); }, 56), 5, "YLB5005",
       "bytecode requires YVM ABI 2.4, but this runtime provides 1.12"},
      {"ABI minor 13", patched([](Bytes& i) { put_u16(i, 58, 13); }, 56), 5, "YLB5005",
       "bytecode requires YVM ABI 1.13, but this runtime provides 1.12"},
      {"header size 65", patched([](Bytes& i) { put_u32(i, 12, 65); }, 12), 7, "YLB5007",
       "bytecode header contains unsupported layout fields"},
      {"payload offset 0", patched([](Bytes& i) { put_u64(i, 32, 0); }, 12), 7, "YLB5007",
       "bytecode header contains unsupported layout fields"},
      {"layout version 2", patched([](Bytes& i) { put_u32(i, 52, 2); }, 12), 7, "YLB5007",
       "bytecode header contains unsupported layout fields"},
      {"reserved header byte", patched([](Bytes& i) { i[62] = 1; }, 12), 7, "YLB5007",
       "bytecode header contains unsupported layout fields"},
      {"byte-order mark reversed", patched([](Bytes& i) { put_u32(i, 20, 0x04030201u); }, 12), 7, "YLB5007",
       "bytecode header contains unsupported layout fields"},
      {"flags 3", patched([](Bytes& i) { put_u32(i, 16, 3); }, 16), 5, "YLB5005",
       "bytecode module uses unsupported flags 0x00000002"},
      {"image size field", patched([](Bytes& i) { put_u64(i, 24, i.size() + 1); }, 24), 6, "YLB5006",
       "bytecode size fields do not match the supplied image"},
      {"payload size field", patched([](Bytes& i) { put_u64(i, 40, i.size()); }, 24), 6, "YLB5006",
       "bytecode size fields do not match the supplied image"},
      {"payload CRC-32", patched([](Bytes& i) { put_u32(i, 48, 0x12345678u); }, 48), 9, "YLB5009", ""},
      {"empty payload", payload([](RawPayload&, size_t& o) { o = 0; }), 6, "YLB5006",
       "bytecode ends while reading 4 bytes"},
      {"IR format 2", payload([](RawPayload& p, size_t& o) {
         p.u32(2);
         // A value that was read but is not acceptable is reported at the position after it, here
         // 4. A read that runs out of bytes is reported where that read began.
         o = p.here();
       }),
       5, "YLB5005", "bytecode requires canonical IR format 2, but this runtime supports 1"},
      {"truncated text", payload([](RawPayload& p, size_t& o) {
         // The length promises 10 bytes and only one follows. The failing read begins after the
         // length, at 4 + 4 = 8, and the message names the 10 bytes wanted, not the 9 that are
         // absent.
         p.u32(1).u32(10);
         o = p.here();
         p.u8('a');
       }),
       6, "YLB5006", "bytecode ends while reading 10 bytes"},
      {"truncated byte", payload([](RawPayload& p, size_t& o) {
         // Stops just before the import's optional flag, a single byte. The four-letter name
         // brings the bytes after the import count to 26, more than the 24 that an import with
         // four empty texts takes, so a check of the count against the bytes left cannot fire
         // first.
         p.u32(1).text("s").identity().u32(1).text("mmmm").text("").text("s").text("l").u32(6);
         o = p.here();
       }),
       6, "YLB5006", "bytecode ends while reading 1 byte"},
      {"text above the limit", payload([](RawPayload& p, size_t& o) {
         p.u32(1).text("abc");
         // Written by hand because here() would already be past the letters. The limit is applied
         // as soon as the length is known, after the 4-byte IR format and the 4-byte length.
         o = 8;
       }),
       8, "YLB5008", "string length 3 exceeds loader limit 2",
       [](YLBytecodeLoadOptions& options) { options.limits.max_text_bytes = 2; }},
      {"embedded NUL", payload([](RawPayload& p, size_t& o) {
         // The explicit length of 5 is needed: built from the literal alone, the string would end
         // at the NUL and hold only "ab". The text is read whole before it is searched, so the
         // offset is 4 + 4 + 5 = 13.
         p.u32(1).text(std::string("ab\0cd", 5));
         o = p.here();
       }),
       7, "YLB5007", "bytecode string contains an embedded NUL byte"},
      {"empty module name", payload([](RawPayload& p, size_t& o) {
         p.u32(1).text("s").identity("", "1.0.0");
         // The name is judged only after the whole identity block has been read, so the mark comes
         // after it and not after the empty name.
         o = p.here();
       }),
       7, "YLB5201", "module name or version is invalid"},
      {"import reserved bytes", payload([](RawPayload& p, size_t& o) {
         p.u32(1)
             .text("s")
             .identity()
             .u32(1)
             .text("m")
             .text("")
             .text("s")
             .text("l")
             .u32(1)
             .u8(0)
             .u8(0)
             .u8(1)
             .u8(0);
         // The first of the four single bytes is the optional flag and the other three are
         // reserved. All three are read before the nonzero one is refused.
         o = p.here();
       }),
       7, "YLB5007", "reserved bytecode field is not zero"},
      {"import optional flag 2", payload([](RawPayload& p, size_t& o) {
         p.u32(1)
             .text("s")
             .identity()
             .u32(1)
             .text("m")
             .text("")
             .text("s")
             .text("l")
             .u32(1)
             .u8(2)
             .u8(0)
             .u8(0)
             .u8(0);
         // The flag is the first of the four bytes, yet the mark is at the end of the record: the
         // loader reads a whole import before it judges its fields, and names the record by its
         // index.
         o = p.here();
       }),
       7, "YLB5202", "import record 0 is invalid"},
      {"export kind 7", payload([](RawPayload& p, size_t& o) {
         // No imports and one export, whose kind 7 is followed by a target ID. The ID is needed
         // because the record is judged after its last field.
         p.u32(1).text("s").identity().u32(0).u32(1).text("e").text("e").u32(7).u32(0);
         o = p.here();
       }),
       7, "YLB5203", "export record 0 is invalid"},
      {"signature above the limit", payload([](RawPayload& p, size_t& o) {
         // None of the 5 announced bytes follow. Status 8 instead of 6 shows that the limit is
         // applied before the loader looks for the bytes.
         p.u32(1).text("s").identity().u32(0).u32(0).text("a").text("b").u32(5);
         o = p.here();
       }),
       8, "YLB5008", "binary blob length 5 exceeds loader limit 4",
       [](YLBytecodeLoadOptions& options) { options.limits.max_signature_bytes = 4; }},
      {"signature without signer", payload([](RawPayload& p, size_t& o) {
         // Signature bytes are present and the algorithm is named, but the signer is empty. The
         // check needs all three fields, so it reports the position after the signature.
         p.u32(1).text("s").identity().u32(0).u32(0).text("ed25519").text("").u32(2).u8(1).u8(2);
         o = p.here();
       }),
       7, "YLB5204", "signature bytes require algorithm and signer metadata"},
      {"global count above the limit", payload([](RawPayload& p, size_t& o) {
         // One more than the default limit, with nothing after it. The limit is tested before the
         // bytes left, or this would be reported as truncated.
         p.prologue(3).u32(100001);
         o = p.here();
       }),
       8, "YLB5008", "global count 100001 exceeds loader limit 100000"},
      {"global count larger than the bytes left", payload([](RawPayload& p, size_t& o) {
         // Within the limit of 100000, so the next check decides: a global is two texts with a
         // 4-byte length each, at least 8 bytes, and 50000 x 8 = 400000.
         p.prologue(3).u32(50000);
         o = p.here();
       }),
       6, "YLB5006", "bytecode ends while reading 400000 bytes"},
      {"record total above the limit", payload([](RawPayload& p, size_t& o) {
         // The total runs across tables. Two globals and the two announced classes make 4, above
         // the limit of 3, so the refusal comes at the class count, before a class is read.
         p.prologue(3).u32(2).text("a").text("A").text("b").text("B").u32(2);
         o = p.here();
       }),
       8, "YLB5008", "bytecode record count exceeds loader limit of 3",
       [](YLBytecodeLoadOptions& options) { options.limits.max_total_records = 3; }},
      {"class ID", padded([](RawPayload& p, size_t& o) {
         // Classes, functions, slots and blocks each store their own ID, which must equal their
         // position in the table. The first class therefore has to carry 0.
         p.prologue(3).u32(0).u32(1).u32(1);
         o = p.here();
       }),
       7, "YLB5106", "class ID 1 does not match table index 0"},
      {"function ID", padded([](RawPayload& p, size_t& o) {
         // The kind and flags are written although the ID is the fault, because the loader reads
         // all three before it checks the ID.
         p.prologue(3).u32(0).u32(0).u32(1).u32(5).u16(0).u16(0);
         o = p.here();
       }),
       7, "YLB5103", "function ID 5 does not match table index 0"},
      {"function kind 5", padded([](RawPayload& p, size_t& o) {
         p.prologue(3).u32(0).u32(0).u32(1).u32(0).u16(5).u16(0);
         o = p.here();
       }),
       7, "YLB5103", "invalid function kind 5"},
      {"ASYNC flag in minor 2",
       padded(
           [](RawPayload& p, size_t& o) {
             // The same flag loads in minor 3, as AsyncFlagLoadsInMinor3 shows. The minor has to
             // be 2 both here and in the argument to padded(), so that the payload and the header
             // agree.
             p.prologue(2).u32(0).u32(0).u32(1).u32(0).u16(0).u16(1);
             o = p.here();
           },
           2),
       7, "YLB5007", "function flags contain unsupported bits 0x0001"},
      {"unknown function flag in minor 3", padded([](RawPayload& p, size_t& o) {
         // The message prints the whole flag word, 0x0003, although bit 0 on its own is accepted
         // in minor 3. The header flags check prints only the unknown bits.
         p.prologue(3).u32(0).u32(0).u32(1).u32(0).u16(0).u16(3);
         o = p.here();
       }),
       7, "YLB5007", "function flags contain unsupported bits 0x0003"},
      {"function slots above the limit", payload([](RawPayload& p, size_t& o) {
         // The fourth argument of function_header() is the slot count, followed by the block and
         // value counts. The limit is applied after the header, before a slot is read.
         p.prologue(3).u32(0).u32(0).u32(1).function_header(0, 0, 0, 3, 0, 0);
         o = p.here();
       }),
       8, "YLB5008", "function slot count 3 exceeds loader limit 2",
       [](YLBytecodeLoadOptions& options) { options.limits.max_slots_per_function = 2; }},
      {"value count larger than the bytes left", payload([](RawPayload& p, size_t& o) {
         // No limit is exceeded here, so the bytes left decide: each value needs at least 80
         // bytes, and 1000 x 80 = 80000.
         p.prologue(3).u32(0).u32(0).u32(1).function_header(0, 0, 0, 0, 0, 1000);
         o = p.here();
       }),
       6, "YLB5006", "bytecode ends while reading 80000 bytes"},
      {"slot ID", padded([](RawPayload& p, size_t& o) {
         // A slot opens with a 4-byte ID, a 2-byte storage class and a 2-byte reserved field. The
         // three slot rows each spoil one of them, and all are reported after the reserved field.
         p.prologue(3).u32(0).u32(0).u32(1).function_header(0, 0, 0, 1, 0, 0).u32(1).u16(1).u16(0);
         o = p.here();
       }),
       7, "YLB5104", "slot ID 1 does not match table index 0"},
      {"slot storage 9", padded([](RawPayload& p, size_t& o) {
         p.prologue(3).u32(0).u32(0).u32(1).function_header(0, 0, 0, 1, 0, 0).u32(0).u16(9).u16(0);
         o = p.here();
       }),
       7, "YLB5104", "invalid slot storage class 9"},
      {"slot reserved field", padded([](RawPayload& p, size_t& o) {
         p.prologue(3).u32(0).u32(0).u32(1).function_header(0, 0, 0, 1, 0, 0).u32(0).u16(1).u16(1);
         o = p.here();
       }),
       7, "YLB5007", "slot reserved field is not zero"},
      {"block ID", padded([](RawPayload& p, size_t& o) {
         // Unlike a slot, a block is refused right after its ID, before its label is read.
         p.prologue(3).u32(0).u32(0).u32(1).function_header(0, 0, 0, 0, 1, 0).u32(1);
         o = p.here();
       }),
       7, "YLB5105", "block ID 1 does not match table index 0"},
      {"block instructions above the limit", payload([](RawPayload& p, size_t& o) {
         // The second instruction is one too many for the limit of 1. No instruction bytes follow,
         // so the limit must be tested before the bytes left.
         p.prologue(3).u32(0).u32(0).u32(1).function_header(0, 0, 0, 0, 1, 0).u32(0).text("b.0").u32(2);
         o = p.here();
       }),
       8, "YLB5008", "block instruction count 2 exceeds loader limit 1",
       [](YLBytecodeLoadOptions& options) { options.limits.max_instructions_per_block = 1; }},
      {"instruction reserved field", padded([](RawPayload& p, size_t& o) {
         function_with_instruction(p, o, [](RawPayload& q, size_t& at) {
           q.u16(1).u16(1);
           at = q.here();
         });
       }),
       7, "YLB5007", "instruction reserved field is not zero"},
      {"opcode 47", padded([](RawPayload& p, size_t& o) {
         function_with_instruction(p, o, [](RawPayload& q, size_t& at) {
           // The reserved field after the opcode is valid and already read when the opcode is
           // refused, so the mark is 4 bytes into the instruction.
           q.u16(47).u16(0);
           at = q.here();
         });
       }),
       7, "YLB5102", "unknown bytecode opcode 47"},
      {"logical byte 2", padded([](RawPayload& p, size_t& o) {
         function_with_instruction(p, o, [](RawPayload& q, size_t& at) {
           // The logical byte follows 2 + 2 + 16 + 16 = 36 bytes of opcode, reserved field, four
           // 32-bit and two 64-bit fields. A value of 2 is refused instead of being taken as true.
           q.u16(2).u16(0).u32(0).u32(0).u32(0).u32(0).u64(0).u64(0).u8(2);
           at = q.here();
         });
       }),
       7, "YLB5007", "logical instruction field must be zero or one"},
      {"instruction reserved bytes", padded([](RawPayload& p, size_t& o) {
         function_with_instruction(p, o, [](RawPayload& q, size_t& at) {
           // The logical byte is a valid 1, so the loader goes on to the seven reserved bytes
           // after it. The 9 is the fourth of them, but all seven are read first, which puts the
           // mark 44 bytes into the instruction.
           q.u16(2)
               .u16(0)
               .u32(0)
               .u32(0)
               .u32(0)
               .u32(0)
               .u64(0)
               .u64(0)
               .u8(1)
               .u8(0)
               .u8(0)
               .u8(0)
               .u8(9)
               .u8(0)
               .u8(0)
               .u8(0);
           at = q.here();
         });
       }),
       7, "YLB5007", "reserved bytecode field is not zero"},
      {"operands above the limit", padded([](RawPayload& p, size_t& o) {
         function_with_instruction(p, o, [](RawPayload& q, size_t& at) {
           q.u16(31).u16(0).u32(0).u32(0).u32(0).u32(0).u64(0).u64(0).u8(0);
           for (int i = 0; i < 7; ++i) q.u8(0);
           // Two empty texts stand between the reserved bytes and the operand count. The count is
           // refused before any operand is read.
           q.text("").text("").u32(3);
           at = q.here();
         });
       }),
       8, "YLB5008", "instruction operand count 3 exceeds loader limit 2",
       [](YLBytecodeLoadOptions& options) { options.limits.max_operands_per_instruction = 2; }},
      {"one trailing byte", payload([](RawPayload& p, size_t& o) {
         p = one_function_payload();
         // Marked before the extra byte is added: trailing bytes are reported where the module's
         // own data ends. This row and the next also pin the singular and plural wording.
         o = p.here();
         p.u8(0);
       }),
       7, "YLB5007", "bytecode payload has 1 trailing byte"},
      {"two trailing bytes", payload([](RawPayload& p, size_t& o) {
         p = one_function_payload();
         o = p.here();
         p.u8(0).u8(0);
       }),
       7, "YLB5007", "bytecode payload has 2 trailing bytes"},
  };
  return cases;
}

TEST(BytecodeLoaderRefusals, EveryCheckReportsStatusCodeOffsetAndMessage) {
  for (const Refusal& refusal : refusals()) {
    SCOPED_TRACE(refusal.name);
    size_t offset = 0;
    // Has to run before the comparisons, since building the image is what fills in the expected
    // offset.
    Bytes image = refusal.image(offset);
    YLBytecodeLoadOptions options;
    yl_bytecode_load_options_init(&options);
    if (refusal.options) refusal.options(options);
    Error error;
    YLBytecodeModule* module = yl_bytecode_load_memory(image.data(), image.size(), nullptr, &options, &error);
    EXPECT_EQ(module, nullptr);
    // EXPECT does not stop the test, so this line is also reached when a module was loaded against
    // expectation, and then releases it.
    yl_bytecode_module_free(module);
    EXPECT_EQ(error.status, refusal.status);
    EXPECT_STREQ(error.code, refusal.code);
    EXPECT_EQ(error.offset, offset);
    if (!refusal.message.empty()) {
      EXPECT_EQ(error.text(), refusal.message);
    }
  }
}

TEST(BytecodeLoaderRefusals, MessagesWithComputedValues) {
  Bytes image = valid();
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  options.limits.max_image_bytes = 100;
  Error error;
  EXPECT_EQ(yl_bytecode_load_memory(image.data(), image.size(), nullptr, &options, &error), nullptr);
  EXPECT_EQ(error.text(),
            "bytecode image size " + std::to_string(image.size()) + " exceeds loader limit of 100");

  // Flipping the lowest bit of the stored checksum guarantees a mismatch. The payload is
  // untouched, so the loader must compute the original value again, which gives both numbers of
  // the message without a second CRC routine.
  uint32_t stored = get_u32(image, 48);
  put_u32(image, 48, stored ^ 1u);
  EXPECT_EQ(yl_bytecode_load_memory(image.data(), image.size(), nullptr, nullptr, &error), nullptr);
  // The text takes 61 characters with its two 8-digit numbers, so 80 leaves room for it and the
  // terminating zero.
  char expected[80];
  std::snprintf(expected, sizeof expected, "payload CRC-32 mismatch: expected %08x, computed %08x",
                stored ^ 1u, stored);
  EXPECT_EQ(error.text(), expected);
}

TEST(BytecodeLoader, FlippedPayloadByteFailsTheChecksumUnlessCheckingIsOff) {
  Bytes image = raw_image(one_function_payload());
  Error error;
  ModulePtr original(yl_bytecode_load_memory(image.data(), image.size(), nullptr, nullptr, &error));
  // The comparison of IDs at the end needs this module, so the test stops here if it did not load.
  ASSERT_TRUE(original) << error.text();
  // Flip a byte of the function's name: the structure stays valid.
  Bytes flipped = image;
  // The string is built from the whole range because the image contains zero bytes, at which a
  // C-string search would stop. The name must be present, or the index on the next line would be
  // out of range.
  size_t name_at = std::string(flipped.begin(), flipped.end()).find("Main");
  flipped[name_at] = 'X';
  EXPECT_EQ(yl_bytecode_load_memory(flipped.data(), flipped.size(), nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(error.status, 9u);
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  options.verify_checksum = 0;
  ModulePtr relaxed(yl_bytecode_load_memory(flipped.data(), flipped.size(), nullptr, &options, &error));
  ASSERT_TRUE(relaxed) << error.text();
  // Both images have the same header, including the now stale checksum. Different IDs therefore
  // show that the 32-byte ID depends on the payload itself.
  EXPECT_NE(0, std::memcmp(yl_bytecode_module_id(original.get()), yl_bytecode_module_id(relaxed.get()), 32));
}

// The accepting counterpart of the "ASYNC flag in minor 2" row: the bit survives decoding and
// appears in the function's flags.
TEST(BytecodeLoader, AsyncFlagLoadsInMinor3) {
  Bytes image = raw_image(one_function_payload(3, 1));
  Error error;
  ModulePtr module(yl_bytecode_load_memory(image.data(), image.size(), nullptr, nullptr, &error));
  ASSERT_TRUE(module) << error.text();
  EXPECT_EQ(yl_bytecode_ir_module(module.get())->functions[0].flags, 1u);
}

TEST(BytecodeLoader, MinorZeroGetsDerivedMetadataAndTheDefaultExports) {
  RawPayload p;
  // Minor 0 carries no module metadata, so the loader has to derive it from the source name given
  // here: the directory and the last extension go, and "lib/math.core.src" becomes "math.core".
  p.prologue(0, "lib/math.core.src").u32(0).u32(1).u32(0).text("Shape").text("").span().u32(0).u32(0).u32(1);
  p.function_header(0, YL_IR_FUNCTION_KIND_PROCEDURE, 0, 0, 1, 1).u32(0).text("entry.0").u32(2);
  // The function's single value, number 0, is defined by the first instruction and returned by the
  // second.
  p.instruction(YL_IR_OP_CONST_NULL, 0, YL_IR_NONE).instruction(YL_IR_OP_RETURN, YL_IR_NONE, 0);
  Bytes image = raw_image(p, 0, 1, 0);
  Error error;
  ModulePtr module(yl_bytecode_load_memory(image.data(), image.size(), nullptr, nullptr, &error));
  ASSERT_TRUE(module) << error.code << " " << error.text();
  EXPECT_STREQ(yl_bytecode_module_name(module.get()), "math.core");
  EXPECT_STREQ(yl_bytecode_module_version(module.get()), "0.0.0");
  EXPECT_EQ(yl_bytecode_module_import_count(module.get()), 0u);
  ASSERT_EQ(yl_bytecode_module_export_count(module.get()), 2u);
  YLBytecodeExport first{}, second{};
  yl_bytecode_module_export_at(module.get(), 0, &first);
  yl_bytecode_module_export_at(module.get(), 1, &second);
  // The default table lists the routine before the class, although the class table comes first in
  // the payload.
  EXPECT_STREQ(first.symbol, "Main");
  EXPECT_EQ(first.kind, 2u);
  EXPECT_STREQ(second.symbol, "Shape");
  EXPECT_EQ(second.kind, 3u);
  EXPECT_EQ(yl_bytecode_module_vm_abi_minor(module.get()), 0u);  // below 4 is fine without new built-ins
}

TEST(BytecodeLoader, UnderstatedInterfaceFloorIsRefused) {
  IrPtr ir = make_tiny_module("floor.qv", "SQLITEOPEN");
  Bytes image = encode(ir.get());
  // Pins the true requirement, so that the 8 written next is exactly one below it.
  ASSERT_EQ(image[58], 9u);
  // The checksum covers only the payload, so this header field can be changed without updating it,
  // and the refusal can only come from the comparison with the built-ins used.
  put_u16(image, 58, 8);
  Error error;
  EXPECT_EQ(yl_bytecode_load_memory(image.data(), image.size(), nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(error.status, 5u);
  EXPECT_STREQ(error.code, "YLB5005");
  EXPECT_EQ(error.offset, 58u);
  EXPECT_EQ(error.text(), "new builtin requires YVM ABI 1.9; module understates its requirement");

  IrPtr plain = make_tiny_module("plain.qv", "LEN");
  Bytes any_minor = encode(plain.get());
  // LEN sets no floor of its own, so each ABI minor the runtime provides is accepted, from 0 up to
  // 12. The refusal table covers 13.
  for (uint16_t minor = 0; minor <= 12; ++minor) {
    put_u16(any_minor, 58, minor);
    ModulePtr module(yl_bytecode_load_memory(any_minor.data(), any_minor.size(), nullptr, nullptr, &error));
    EXPECT_TRUE(module) << "ABI minor " << minor;
  }
}

TEST(BytecodeLoader, ErrorRecordIsInitialisedAndReplaced) {
  // A plain zeroed record instead of the Error wrapper, so that the test sees what the loader
  // fills in and has to free it itself.
  YLBytecodeError error{};
  Bytes tiny(10, 0);
  EXPECT_EQ(yl_bytecode_load_memory(tiny.data(), tiny.size(), nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(error.struct_size, 40u);
  EXPECT_STREQ(error.code, "YLB5006");
  EXPECT_EQ(yl_bytecode_load_memory(nullptr, 0, nullptr, nullptr, &error), nullptr);  // replaces, no leak
  EXPECT_STREQ(error.message, "bytecode image is smaller than the 64-byte header");
  char* buffer = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&buffer, &length);
  yl_bytecode_error_print(&error, stream);
  // Closing the stream flushes it and makes `buffer` final; before that the pointer may not be
  // valid.
  std::fclose(stream);
  EXPECT_STREQ(buffer, "bytecode:0: error YLB5006: bytecode image is smaller than the 64-byte header\n");
  // open_memstream allocates the buffer, and the caller has to release it with free().
  std::free(buffer);
  yl_bytecode_error_free(&error);
  // Freeing also resets the record, so it keeps no pointer to the released message.
  EXPECT_EQ(error.struct_size, 0u);
  EXPECT_EQ(error.message, nullptr);
}

}  // namespace
