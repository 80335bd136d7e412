// Counts a function declares beyond what its code uses cost nothing: its frames hold the registers and
// iterators up to the highest ones its instructions name. A module of 1.5 KB declaring 536,870,912
// iterators runs at once through the VM and through ziruzed, and so does an unverified one declaring
// four billion registers, with the results their code gives.
#include <gtest/gtest.h>

#include <string>

#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "support/process_runner.h"
#include "vm/frame.h"
#include "vm/support/vm_harness.h"
#include "vm/support/vm_test_support.h"

namespace {

using namespace qarvi::vm;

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

const YLIrFunction* main_of(const YLBytecodeModule* module) {
  return &yl_bytecode_ir_module(module)->functions[0];
}

TEST(DeclaredCounts, FramesHoldWhatTheInstructionsName) {
  struct Case {
    const char* name;
    const char* text;
    bool verified;
    uint32_t registers, iterators;
  } cases[] = {
      {"iterators up to the one iter.init names", kManyIterators, true, 7, 3},
      {"registers up to the highest one named", kManyRegisters, false, 3, 0},
  };
  for (const Case& c : cases) {
    YLBytecodeModule* module = vmtest::assemble(c.text, c.verified);
    ASSERT_NE(module, nullptr) << c.name;
    uint32_t registers = 0, iterators = 0;
    frame_held_counts(main_of(module), &registers, &iterators);
    EXPECT_EQ(registers, c.registers) << c.name;
    EXPECT_EQ(iterators, c.iterators) << c.name;
    yl_bytecode_module_free(module);
  }
}

class DeclaredCountsFrame : public vm_test::VmTest {};

TEST_F(DeclaredCountsFrame, APreparedFrameHoldsOnlyThoseRecords) {
  vm_test::Module module(vmtest::assemble(kManyIterators));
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
  const vmtest::Outcome outcome = vmtest::run(vmtest::assemble(kManyIterators));
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.output, "1\n2\n3\n");
  EXPECT_EQ(outcome.code, "YLR3017");
  EXPECT_EQ(outcome.message, kUninitialised);
}

TEST(DeclaredCounts, ManyIteratorsRunThroughZiruzed) {
  const std::string path = fixture::scratch_directory() + "/iterators.qbc";
  const std::string image = vmtest::assemble_image(kManyIterators);
  ASSERT_LT(image.size(), 2048u);
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  ASSERT_TRUE(yl_bytecode_write_image_file(image.data(), image.size(), path.c_str(), &error));
  yl_bytecode_error_free(&error);
  const fixture::ProcessResult r = fixture::run_process(fixture::ziruzed_path(), {path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1\n2\n3\n");
  EXPECT_NE(r.err.find(kUninitialised), std::string::npos) << r.err;
}

TEST(DeclaredCounts, ManyRegistersRunUnverified) {
  for (const bool fast : {true, false}) {
    const vmtest::Outcome outcome =
        vmtest::run(vmtest::assemble(kManyRegisters, false), [fast](YLVmConfig& c) {
          c.verify_before_run = 0;
          c.profiling = fast ? 0 : 1; /* the instrumented path too */
        });
    EXPECT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(outcome.value, "12");
    EXPECT_EQ(outcome.steps, 4u);
  }
}

}  // namespace
