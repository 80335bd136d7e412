// The qasm text form: parse, assemble, print, and the round trip between text and images.
#include "program/qasm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program/bytecode_module.h"
#include "program/ir_builder.h"
#include "program/support/bytecode_fixtures.h"
#include "support/process_runner.h"

namespace {

using namespace bctest;

// Lets the smart pointer release a document through the library's own free function.
struct DocumentDeleter {
  void operator()(YLQasmDocument* document) const { yl_qasm_document_free(document); }
};
using DocumentPtr = std::unique_ptr<YLQasmDocument, DocumentDeleter>;

// Adds scope to the C diagnostics record: it is initialised and freed with the object, even when a
// failed assertion leaves the test early. As a derived type it can be passed wherever the C
// functions expect a YLDiag.
struct Diagnostics : YLDiag {
  Diagnostics() { yl_diag_init(this); }
  ~Diagnostics() { yl_diag_free(this); }
  // Formats the first finding as "line:column: message". An empty list gives empty text, so it can
  // be streamed into an assertion that did not fail.
  std::string first() const {
    if (count == 0) return "";
    return std::to_string(items[0].location.line) + ":" + std::to_string(items[0].location.column) + ": " +
           items[0].message;
  }
};

// Returns null on a syntax error, with the reason in the diagnostics. The length is passed
// separately, and the given file name is the path that diagnostics carry.
DocumentPtr parse(const std::string& text, Diagnostics& diagnostics) {
  return DocumentPtr(yl_qasm_parse(text.data(), text.size(), "test.qasm", &diagnostics));
}

std::string print(const YLBytecodeModule* module) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&buffer, &length);
  EXPECT_TRUE(yl_qasm_print(module, stream));
  // As in any memory stream, the text and its length are complete only after the close.
  std::fclose(stream);
  std::string text(buffer, length);
  std::free(buffer);
  return text;
}

// Text -> image through the writer; fails the test on refusal.
Bytes assemble(const std::string& text, bool checked = true) {
  Diagnostics diagnostics;
  DocumentPtr document = parse(text, diagnostics);
  EXPECT_TRUE(document) << diagnostics.first();
  if (!document) return {};
  // The IR and the options are borrowed from the document, which therefore has to live until the
  // encoding is done.
  const YLIrModule* ir = yl_qasm_document_ir(document.get());
  const YLBytecodeWriteOptions* options = yl_qasm_document_write_options(document.get());
  // The unchecked path lets tests carry IR that the writer would refuse.
  return checked ? encode(ir, options) : encode_unverified(ir, options);
}

// Verification is turned off for images built without the writer's checks; otherwise the loader
// would refuse them before they could be printed.
ModulePtr load(const Bytes& image, bool verify = true) {
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  options.verify_structure = verify ? 1 : 0;
  Error error;
  ModulePtr module(yl_bytecode_load_memory(image.data(), image.size(), nullptr, &options, &error));
  EXPECT_TRUE(module) << error.code << " " << error.text();
  return module;
}

// Image -> text -> image must give the same bytes.
void expect_text_round_trip(const Bytes& image, bool verified = true) {
  ModulePtr module = load(image, verified);
  ASSERT_TRUE(module);
  std::string text = print(module.get());
  Bytes again = assemble(text, verified);
  EXPECT_EQ(again, image) << text;
  // Printing the re-assembled module gives the same text.
  ModulePtr reloaded = load(again, verified);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(print(reloaded.get()), text);
}

// Leaves out what the assembler can fill in: there is no export line, no entry block or parameter
// count, and the LEN call has no source position.
const char* kExample = R"(; A hand-written module.
.name "demo"
.version "1.0.0"
.import function "util" "Greet" as "Hello" version "^1.2"
module "demo.qv" ir-version 1 imports 1

globals {
  global "Total" : INTEGER
}

function @0 Main -> INTEGER {
  slots {
    $0 n : INTEGER [parameter]
  }
  registers 3
  iterators 0
  bb0.entry.0:
    %0 = load.slot $0    ; demo.qv:2:5
    %1 = call.import import@0 "Hello"(%0)    ; demo.qv:3:5 offset 12 length 9
    %2 = call.builtin "LEN"(%1)
    return %2    ; demo.qv:4:5
}
)";

// Checks each default in turn, then proves that filling them in is stable by sending the finished
// image through the text once more.
TEST(BytecodeQasm, HandWrittenTextAssemblesWithDefaultsFilledIn) {
  Bytes image = assemble(kExample);
  ModulePtr module = load(image);
  ASSERT_TRUE(module);
  EXPECT_STREQ(yl_bytecode_module_name(module.get()), "demo");
  EXPECT_EQ(yl_bytecode_module_import_count(module.get()), 1u);
  EXPECT_EQ(yl_bytecode_module_export_count(module.get()), 1u);  // the default export table
  const YLIrModule* ir = yl_bytecode_ir_module(module.get());
  const YLIrFunction& main_fn = ir->functions[0];
  EXPECT_STREQ(main_fn.name, "Main");
  // The count is inferred from the one slot marked [parameter].
  EXPECT_EQ(main_fn.parameter_count, 1u);
  EXPECT_EQ(main_fn.entry_block, 0u);
  const YLIrInstruction& call = main_fn.blocks[0].instructions[1];
  // The text after the semicolon is not just a remark here: "demo.qv:3:5 offset 12 length 9" is
  // read back as the instruction's span.
  EXPECT_EQ(call.span.location.line, 3);
  EXPECT_EQ(call.span.location.offset, 12u);
  EXPECT_EQ(call.span.length, 9u);
  const YLIrInstruction& builtin = main_fn.blocks[0].instructions[2];
  EXPECT_STREQ(builtin.span.location.path, "demo.qv");  // default span: the source name, 1:1
  EXPECT_EQ(builtin.span.location.line, 1);
  expect_text_round_trip(image);
}

TEST(BytecodeQasm, SampleModuleRoundTripsThroughText) {
  IrPtr ir = make_sample_module();
  std::vector<YLBytecodeImportSpec> imports = sample_imports();
  // The flags must come from the text and not from a default, so both a set and a cleared value
  // have to survive.
  for (uint32_t flags : {1u, 0u}) {
    SCOPED_TRACE(flags);
    YLBytecodeWriteOptions options;
    yl_bytecode_write_options_init(&options);
    options.flags = flags;
    // The space in the name is only preserved if the text form quotes it.
    options.module_name = "sample app";
    // Two separate bits, 0x100 and 0x4, so a printer that stopped after the first would be caught.
    options.required_capabilities = 0x104;
    options.imports = imports.data();
    options.import_count = 1;
    static const uint8_t kSignature[4] = {0xde, 0xad, 0xbe, 0xef};
    options.signature = kSignature;
    options.signature_size = 4;
    options.signature_algorithm = "ed25519";
    // The inner quotes have to be escaped by the printer and restored by the parser.
    options.signer_name = "CI \"release\" key";
    expect_text_round_trip(encode(ir.get(), &options));
  }
}

TEST(BytecodeQasm, GuardModuleRoundTripsThroughText) {
  IrPtr ir = make_guard_module();
  YLBytecodeImportSpec entry_spec = guard_import();
  YLBytecodeWriteOptions options = guard_options(&entry_spec);
  Bytes image = encode(ir.get(), &options);
  expect_text_round_trip(image);
  ModulePtr module = load(image);
  std::string text = print(module.get());
  // A text without an export line gets the default table, so a deliberately empty one must be
  // written out, or reassembly would add exports.
  EXPECT_NE(text.find(".exports none\n"), std::string::npos);
  EXPECT_NE(
      text.find(".import builtin \"qarvi.core\" \"APPARGUMENTS\" as \"ReservedServiceAbiRequirement\"\n"),
      std::string::npos);
}

// Fields the listing never shows, names that need quotes, and numbers %.17g cannot carry.
TEST(BytecodeQasm, UnusualFieldsSurviveTheText) {
  // Builds one function in which nearly every field is unusual, then relies on the byte comparison
  // to find whatever the text loses.
  YLIrBuilder b;
  yl_ir_builder_init(&b, "odd file.qv");
  uint32_t fn = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "odd name", "ANY");
  uint32_t bb = yl_ir_add_block(&b, fn, "has space");
  // A NOP uses none of these fields, so the ordinary listing would drop them and the text has to
  // carry them as extras.
  YLIrInstruction* nop = yl_ir_emit(&b, fn, bb, YL_IR_OP_NOP);
  nop->a = 5;
  nop->integer_value = -7;
  nop->text = strdup("extra\ttext");
  // A decimal rendering of a NaN says only that it is one. The payload bits 0x123 need another
  // notation to come back unchanged.
  uint32_t nan = yl_ir_emit_const_number(&b, fn, bb, std::nan("0x123"));
  // The parentheses in the method name would read as the start of the argument list if the name
  // were not quoted.
  uint32_t method = yl_ir_emit_call_method(&b, fn, bb, nan, "weird(name)", {nan});
  yl_ir_emit_return(&b, fn, bb, method);
  IrPtr ir(yl_ir_builder_finish(&b));
  // A function has a span as well, with its own offset and length to be kept.
  ir->functions[0].span.length = 40;
  ir->functions[0].span.location.offset = 3;
  Bytes image = encode_unverified(ir.get());
  expect_text_round_trip(image, false);
}

// The column is mostly the place the parser had reached, just after the token it read: ".bogus"
// takes columns 1 to 6 and is reported at 7. An unclosed function is reported at 2:23, behind its
// opening brace, and not at the end of the text. Empty input has no line yet, hence 0:1.
TEST(BytecodeQasm, ParseErrorsNameLineAndColumn) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "0:1: missing 'module' line"},
      {".bogus 1\nmodule \"m\"\n", "1:7: unknown directive '.bogus'"},
      {"module \"m\nfunction", "1:10: unterminated quoted text"},
      {"module \"m\"\nfunction @0 F -> ANY {\n  slots {\n  }\n  registers 1\n  iterators 0\n  bb0.entry.0:\n "
       "   frobnicate %0\n}\n",
       "8:15: unknown opcode 'frobnicate'"},
      {"module \"m\"\nfunction @0 F -> ANY {\n  slots {\n  }\n  registers 1\n  iterators 0\n  bb0.entry.0:\n "
       "   return 5\n}\n",
       "8:12: expected a reference %N or <none>"},
      {"module \"m\"\nfunction @0 F -> ANY {\n  slots {\n    $0 x : ANY [nowhere]\n",
       "4:24: unknown slot storage 'nowhere'"},
      {"module \"m\"\nfunction @0 F -> ANY {\n  slots {\n  }\n  registers 99999999999\n",
       "5:24: number does not fit 32 bits"},
      {"module \"m\"\nclass @0 A {\n  property x\n", "3:13: expected ':'"},
      {"module \"m\"\nfunction @0 F -> ANY {\n  slots {\n  }\n  registers 1\n  iterators 0\n",
       "2:23: function is not closed with '}'"},
      {"module \"m\"\nstray\n", "2:6: expected globals, a class or a function"},
      {"module \"bad \\q\"\n", "1:15: unknown escape in quoted text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Diagnostics diagnostics;
    EXPECT_EQ(parse(c.text, diagnostics), nullptr);
    // Parsing stops at the first error, so one mistake never produces follow-up findings.
    ASSERT_EQ(diagnostics.count, 1u);
    EXPECT_STREQ(diagnostics.items[0].location.path, "test.qasm");
    EXPECT_EQ(diagnostics.first(), c.expected);
  }
}

// The parser checks only syntax. Returning %3 with a single register is well formed, so a document
// results, and the structural check in the writer is what refuses it.
TEST(BytecodeQasm, InvalidIrIsRefusedByTheWriterNotThePrinter) {
  std::string text =
      "module \"m\"\nfunction @0 F -> ANY {\n  slots {\n  }\n  registers 1\n  iterators 0\n"
      "  bb0.entry.0:\n    return %3\n}\n";
  Diagnostics diagnostics;
  DocumentPtr document = parse(text, diagnostics);
  ASSERT_TRUE(document) << diagnostics.first();
  Error error;
  uint8_t* image = nullptr;
  size_t size = 0;
  EXPECT_FALSE(yl_bytecode_encode_ir(yl_qasm_document_ir(document.get()),
                                     yl_qasm_document_write_options(document.get()), &image, &size, &error));
  EXPECT_STREQ(error.code, "YLB5101");
}

}  // namespace

namespace {

// The qasm executable end to end on the worked example of docs/qasm.md.
class BytecodeQasmTool : public ::testing::Test {
 protected:
  void SetUp() override { dir = fixture::scratch_directory(); }
  // Runs the built executable and returns its exit status and both output streams.
  fixture::ProcessResult run(const std::vector<std::string>& arguments) {
    return fixture::run_process(std::string(QARVI_BINARY_DIR) + "/qasm", arguments);
  }
  static std::string read(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are, which matters because this also reads images.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::filesystem::path dir;
};

// Goes from text to image, back to text and to a second image through separate processes, so only
// the files carry the data. The printed form is compared with its own golden file, as it differs
// from the hand-written source.
TEST_F(BytecodeQasmTool, AssemblesPrintsAndReassemblesToTheSameBytes) {
  std::string golden = std::string(QARVI_SOURCE_DIR) + "/tests/program/golden/";
  std::string image = (dir / "greet.qbc").string();
  fixture::ProcessResult assembled = run({"-o", image, golden + "greet.qasm"});
  ASSERT_EQ(assembled.status, 0) << assembled.err;
  fixture::ProcessResult printed = run({"--print", image});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, read(golden + "greet.printed.qasm"));
  std::string printed_path = (dir / "printed.qasm").string();
  // The temporary stream closes here, so the next process finds the whole text on disk.
  std::ofstream(printed_path, std::ios::binary) << printed.out;
  std::string again = (dir / "again.qbc").string();
  ASSERT_EQ(run({"-o", again, printed_path}).status, 0);
  EXPECT_EQ(read(image), read(again));
}

// Status 1 means the input was refused, and status 2 means the command line was incomplete.
TEST_F(BytecodeQasmTool, ReportsFailuresWithTheirExitStatus) {
  std::string bad = (dir / "bad.qasm").string();
  std::ofstream(bad) << "module \"m\"\nnonsense\n";
  fixture::ProcessResult assembled = run({bad});
  EXPECT_EQ(assembled.status, 1);
  EXPECT_EQ(assembled.err, bad + ":2:9: error YL0000: expected globals, a class or a function\n");
  // The same file is now taken for an image. Its 20 bytes are fewer than the header needs, so it
  // is refused before its content is looked at.
  fixture::ProcessResult printed = run({"--print", bad});
  EXPECT_EQ(printed.status, 1);
  EXPECT_EQ(printed.err, "bytecode:0: error YLB5006: bytecode image is smaller than the 64-byte header\n");
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"--print"}).status, 2);
}

}  // namespace

namespace {

// Explicit values win over inferred ones, and a repeated attribute takes its last value: name A
// then B gives "B", and owner X then "" gives an empty owner.
TEST(BytecodeQasm, AttributesAndExtrasOverrideTheInferredFields) {
  std::string text =
      "module \"m\"\nfunction @0 F -> ANY name A name B owner X owner \"\" params 0 entry <none> {\n"
      "  slots {\n  }\n  registers 1\n  iterators 0\n  bb0.entry.0:\n"
      "    %0 = const.null {a=3, integer=-2, text=\"t\", operands=[1, <none>]}\n    return %0\n}\n";
  Diagnostics diagnostics;
  DocumentPtr document = parse(text, diagnostics);
  ASSERT_TRUE(document) << diagnostics.first();
  const YLIrFunction& function = yl_qasm_document_ir(document.get())->functions[0];
  EXPECT_STREQ(function.name, "B");
  EXPECT_STREQ(function.owner_class, "");
  EXPECT_EQ(function.entry_block, YL_IR_NONE);
  const YLIrInstruction& constant = function.blocks[0].instructions[0];
  EXPECT_EQ(constant.a, 3u);
  EXPECT_EQ(constant.integer_value, -2);
  EXPECT_STREQ(constant.text, "t");
  // The braces give const.null two operands that its plain form does not have. The count must stop
  // the test if wrong, because operand 1 is read next.
  ASSERT_EQ(constant.operand_count, 2u);
  EXPECT_EQ(constant.operands[1], YL_IR_NONE);
}

}  // namespace
