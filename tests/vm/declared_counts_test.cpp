// Counts a function declares beyond what its code uses cost nothing: its frames hold the registers and
// iterators up to the highest ones its instructions name. A module of 1.5 KB declaring 536,870,912
// iterators runs at once through the VM and through ziruzed, and so does an unverified one declaring
// four billion registers, with the results their code gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "program/bytecode_internal.h"
#include "program/bytecode_module.h"
#include "program/qasm.h"
#include "support/process_runner.h"
#include "vm/frame.h"
#include "vm/support/vm_harness.h"
#include "vm/support/vm_test_support.h"

namespace {

// Main walks [1, 2, 3] with iterator 2 of 536,870,912, printing each item, then steps iterator
// 536,870,911, which no iter.init names: the run fails there.
constexpr const char* kManyIterators = R"(module "iterators.q" ir-version 1 imports 0

function @0 Main -> ANY {
  slots {
    $0 item : ANY [local]
  }
  registers 7
  iterators 536870912
  bb0.entry:
    %0 = const.integer 1
    %1 = const.integer 2
    %2 = const.integer 3
    %3 = make.array %0, %1, %2
    iter.init iter2, %3, values
    jump bb1
  bb1.next:
    %4 = iter.next iter2, $0, <none>
    branch %4, bb2, bb3
  bb2.body:
    %5 = load.slot $0
    print %5
    jump bb1
  bb3.after:
    %6 = iter.next iter536870911, $0, <none>
    return %6
}
)";

constexpr const char* kUninitialised = "iter.next references uninitialized iterator 536870911";

// Main returns 7 + 5 from a function declaring 4,000,000,000 registers (the verifier refuses such a
// count: every declared value must be defined).
constexpr const char* kManyRegisters = R"(module "registers.q" ir-version 1 imports 0

function @0 Main -> ANY {
  slots {
  }
  registers 4000000000
  iterators 0
  bb0.entry:
    %0 = const.integer 7
    %1 = const.integer 5
    %2 = binary "+", %0, %1
    return %2
}
)";

struct DocumentDeleter {
  void operator()(YLQasmDocument* document) const { yl_qasm_document_free(document); }
};
using Document = std::unique_ptr<YLQasmDocument, DocumentDeleter>;

Document parse(const char* text) {
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  Document document(yl_qasm_parse(text, std::strlen(text), "counts.qasm", &diagnostics));
  EXPECT_NE(document, nullptr) << (diagnostics.count > 0 ? diagnostics.items[0].message : "");
  yl_diag_free(&diagnostics);
  return document;
}

const YLIrFunction* main_of(const Document& document) {
  return &yl_qasm_document_ir(document.get())->functions[0];
}

// The image of the document (`checked` false: without the writer's verification).
std::string encode(const Document& document, bool checked) {
  uint8_t* image = nullptr;
  size_t size = 0;
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  EXPECT_TRUE(ylb_encode_image(yl_qasm_document_ir(document.get()),
                               yl_qasm_document_write_options(document.get()), checked, &image, &size,
                               &error))
      << (error.message != nullptr ? error.message : "");
  yl_bytecode_error_free(&error);
  std::string bytes(reinterpret_cast<const char*>(image), size);
  std::free(image);
  return bytes;
}

// The image loaded (`verified` false: without the loader's structural checks).
YLBytecodeModule* load(const std::string& image, bool verified) {
  YLBytecodeLoadOptions options;
  yl_bytecode_load_options_init(&options);
  options.verify_structure = verified ? 1 : 0;
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  YLBytecodeModule* module =
      yl_bytecode_load_memory(image.data(), image.size(), "counts.qbc", &options, &error);
  EXPECT_NE(module, nullptr) << (error.message != nullptr ? error.message : "");
  yl_bytecode_error_free(&error);
  return module;
}

TEST(DeclaredCounts, FramesHoldWhatTheInstructionsName) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t registers, iterators;
  } cases[] = {
      {"iterators up to the one iter.init names", kManyIterators, 7, 3},
      {"registers up to the highest one named", kManyRegisters, 3, 0},
  };
  for (const Case& c : cases) {
    Document document = parse(c.text);
    ASSERT_NE(document, nullptr) << c.name;
    uint32_t registers = 0, iterators = 0;
    frame_held_counts(main_of(document), &registers, &iterators);
    EXPECT_EQ(registers, c.registers) << c.name;
    EXPECT_EQ(iterators, c.iterators) << c.name;
  }
}

class DeclaredCountsFrame : public vm_test::VmTest {};

TEST_F(DeclaredCountsFrame, APreparedFrameHoldsOnlyThoseRecords) {
  Document document = parse(kManyIterators);
  ASSERT_NE(document, nullptr);
  vm_test::Module module(load(encode(document, true), true));
  vm_test::Engine engine(module);
  for (const auto prepare : {frame_prepare, frame_prepare_direct}) {
    YLVmFrame frame;
    YLValue error = yl_value_null();
    ASSERT_TRUE(prepare(&engine.core, &frame, module.function(0), nullptr, nullptr, 0, nullptr,
                        YLSourceLocation{"<test>", 0, 1, 1}, &error));
    EXPECT_EQ(frame.held_iterators, 3u);
    EXPECT_EQ(frame.held_registers, 7u);
    EXPECT_NE(frame.iterators, nullptr);
    frame_free(&frame);
  }
}

TEST(DeclaredCounts, ManyIteratorsRunThroughTheVm) {
  Document document = parse(kManyIterators);
  ASSERT_NE(document, nullptr);
  const vmtest::Outcome outcome = vmtest::run(load(encode(document, true), true));
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.output, "1\n2\n3\n");
  EXPECT_EQ(outcome.code, "YLR3017");
  EXPECT_EQ(outcome.message, kUninitialised);
}

TEST(DeclaredCounts, ManyIteratorsRunThroughZiruzed) {
  Document document = parse(kManyIterators);
  ASSERT_NE(document, nullptr);
  const std::string path = fixture::scratch_directory() + "/iterators.qbc";
  const std::string image = encode(document, true);
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  ASSERT_TRUE(yl_bytecode_write_image_file(image.data(), image.size(), path.c_str(), &error));
  yl_bytecode_error_free(&error);
  ASSERT_LT(image.size(), 2048u);
  const fixture::ProcessResult r = fixture::run_process(fixture::ziruzed_path(), {path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1\n2\n3\n");
  EXPECT_NE(r.err.find(kUninitialised), std::string::npos) << r.err;
}

TEST(DeclaredCounts, ManyRegistersRunUnverified) {
  Document document = parse(kManyRegisters);
  ASSERT_NE(document, nullptr);
  for (const bool fast : {true, false}) {
    const vmtest::Outcome outcome = vmtest::run(load(encode(document, false), false), [fast](YLVmConfig& c) {
      c.verify_before_run = 0;
      c.profiling = fast ? 0 : 1; /* the instrumented path too */
    });
    EXPECT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(outcome.value, "12");
    EXPECT_EQ(outcome.steps, 4u);
  }
}

}  // namespace
