/* Value transfer between runtimes: what crosses and how it arrives, the refusals and limits (cycles,
 * depth, native resources, sharing that would multiply the copy), and transfers between runtimes on
 * different threads. */
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/compile_driver.h"
#include "host/support/native_tasks.h"
#include "host/task_transfer.h"
#include "runtime/decimal.h"
#include "runtime/native_resource.h"
#include "support/entered_runtime.h"
#include "vm/support/vm_harness.h"

using namespace qarvi::host;

namespace {

using fixture::Held;
using fixture::text_of;

// The message of a slot, which is freed and emptied.
std::string take(char*& message) {
  // A null slot reads as an empty text, so a test can compare the message of any call, failed or
  // not, without asking first whether there was one.
  std::string text = message != nullptr ? message : "";
  std::free(message);
  // The slot goes back to null because the tests pass the same variable to several calls; a stale
  // pointer left here would be freed a second time by the next take.
  message = nullptr;
  return text;
}

/* A second runtime, entered on top of the test's own for the length of a scope. */
class Receiver {
 public:
  // Entering the new context makes it the thread's current one, which transfer_materialize
  // requires of the context it rebuilds into. The test's own context is current again once this
  // one is gone, so values for a capture are made and captured before a Receiver is declared.
  Receiver() {
    runtime_ = yl_runtime_create(nullptr, nullptr);
    context_ = yl_execution_context_create(runtime_, nullptr);
    EXPECT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
  }
  ~Receiver() {
    // The count is read while the runtime still exists and must be zero. A Held declared after its
    // Receiver is destroyed first, so its rebuilt value is already released here; declared before
    // the Receiver, it would be counted as a leak.
    EXPECT_EQ(fixture::stats_of(runtime_).live_values, 0u) << "rebuilt values leaked";
    yl_execution_context_destroy(context_);
    EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_OK);
  }
  YLExecutionContext* context() const { return context_; }
  YLRuntime* runtime() const { return runtime_; }

 private:
  YLRuntime* runtime_ = nullptr;
  YLExecutionContext* context_ = nullptr;
};

/* Captures a value of the test's runtime. */
class Captured {
 public:
  // A refused value leaves transfer_ null and the reason in message_; a captured one leaves a tree
  // that this object owns. Tests look at get() to tell the two apart and at message() for the
  // wording.
  explicit Captured(const YLValue& value, bool native_resources_allowed = true) {
    char* message = nullptr;
    transfer_ = transfer_capture_value(&value, native_resources_allowed, &message);
    message_ = take(message);
  }
  ~Captured() { transfer_free(transfer_); }
  // Two copies would both free the one tree in their destructors.
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  const QarviTaskTransfer* get() const { return transfer_; }
  const std::string& message() const { return message_; }

 private:
  QarviTaskTransfer* transfer_ = nullptr;
  std::string message_;
};

/* The rebuilt value in the receiver, which must be the current context. */
YLValue rebuild(const Receiver& receiver, const QarviTaskTransfer* transfer, std::string* message = nullptr) {
  char* text = nullptr;
  YLValue value = transfer_materialize(receiver.context(), transfer, &text);
  // The message is taken even when the caller did not ask for it, so a failed rebuild does not
  // leak its text.
  const std::string reason = take(text);
  if (message != nullptr) *message = reason;
  return value;
}

// The array takes over the references it is given: callers pass fresh values and do not release
// them afterwards. A caller that wants to keep its own reference passes yl_value_copy of it, as
// the sharing tests do.
YLValue array_of(std::initializer_list<YLValue> items) {
  YLValue array = yl_value_array();
  for (const YLValue& item : items) EXPECT_TRUE(yl_array_append(&array, item));
  return array;
}

YLValue decimal(const char* text) {
  return yl_value_decimal(text, nullptr);
}

// The base fixture supplies runtime_ and context_ with the context entered, so values made
// directly in a test body belong to that runtime, the sending side of each transfer.
class TaskTransferTest : public fixture::EnteredRuntime {};

// ---- What crosses ---------------------------------------------------------------------------------

TEST_F(TaskTransferTest, PlainDataArrivesEqualInTheReceivingRuntime) {
  // The value is made by a function instead of being stored in the table, so that each one is
  // created inside the loop and is released at the end of its own round. `text` is the printed
  // form expected of the copy, not of the source literal.
  struct Case {
    const char* name;
    YLValue (*make)();
    const char* text;
  };
  // The texts pin canonical forms and extremes: "-00012.5000" prints as -12.5, and INT64_MIN must
  // survive whole. The STRING with a NUL prints only up to the NUL, so its text cannot show
  // whether the remaining bytes crossed; the equality check below and the next test cover those.
  const Case cases[] = {
      {"NULL", [] { return yl_value_null(); }, "NULL"},
      {"LOGICAL", [] { return yl_value_logical(true); }, ".T."},
      {"INTEGER", [] { return yl_value_integer(INT64_MIN); }, "-9223372036854775808"},
      {"NUMBER", [] { return yl_value_number(0.1); }, "0.1"},
      {"DECIMAL", [] { return decimal("-00012.5000"); }, "-12.5"},
      {"STRING with a NUL", [] { return yl_value_string_n("a\0b", 3); }, "a"},
      {"DATE", [] { return yl_value_date("2024-02-29"); }, "2024-02-29"},
      {"DATETIME", [] { return yl_value_datetime("2024-02-29T10:00:00"); }, "2024-02-29T10:00:00"},
      {"empty ARRAY", [] { return yl_value_array(); }, "[]"},
      {"empty MAP", [] { return yl_value_map(); }, "{}"},
      {"MAP in entry order",
       [] {
         // Keys of two kinds are set in the order "z", 2, "a". A copy that sorted or rehashed its
         // keys would print them differently, so the expected text checks the order as well as the
         // nested values.
         YLValue map = yl_value_map();
         yl_map_set(&map, yl_value_string("z"), yl_value_integer(1));
         yl_map_set(&map, yl_value_integer(2), array_of({yl_value_logical(false), yl_value_null()}));
         yl_map_set(&map, yl_value_string("a"), yl_value_map());
         return map;
       },
       "{\"z\": 1, 2: [.F., NULL], \"a\": {}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held original(c.make());
    // The capture runs while the test's own context is current. Only then is the Receiver entered,
    // and the original stays alive beside the copy so that the two can be compared across
    // runtimes.
    Captured captured(original.get());
    ASSERT_NE(captured.get(), nullptr) << captured.message();
    Receiver receiver;
    Held copy(rebuild(receiver, captured.get()));
    EXPECT_EQ(copy.get().kind, original.get().kind);
    EXPECT_EQ(text_of(copy.get()), c.text);
    EXPECT_TRUE(yl_value_equal(copy.ptr(), original.ptr()));
    // This relies on the order of the kind enumeration: from YL_VALUE_DECIMAL on, a value is
    // expected to name the runtime it belongs to, and that must be the receiver's, not the
    // sender's. The kinds before it are not asked.
    if (copy.get().kind >= YL_VALUE_DECIMAL) {
      EXPECT_EQ(yl_value_runtime(copy.ptr()), receiver.runtime());
    }
  }
}

TEST_F(TaskTransferTest, NumbersKeepTheirBitsAndTextsTheirBytes) {
  // Plain comparison would miss both numbers: -0.0 equals 0.0, and a NaN equals nothing, itself
  // included. The sign bit and isnan are therefore checked directly.
  Held values(array_of({yl_value_number(-0.0), yl_value_number(std::nan("")), yl_value_string_n("a\0b", 3)}));
  Captured captured(values.get());
  Receiver receiver;
  Held copy(rebuild(receiver, captured.get()));
  EXPECT_TRUE(std::signbit(yl_array_at(copy.ptr(), 0)->as.number));
  EXPECT_TRUE(std::isnan(yl_array_at(copy.ptr(), 1)->as.number));
  const YLValue* text = yl_array_at(copy.ptr(), 2);
  // The length is asserted first, so the memcmp of three bytes never reads past a STRING that was
  // cut at its NUL.
  ASSERT_EQ(yl_value_string_length(text), 3u);
  EXPECT_EQ(std::memcmp(yl_value_string_data(text), "a\0b", 3), 0);
}

TEST_F(TaskTransferTest, AnObjectArrivesWithItsNameIdentityAndTypedPropertiesButNoMetadata) {
  // The two numbers must come back as module_id_high and module_id_low, in that order. They differ
  // so that a swap would show.
  Held object(yl_value_object_with_class_name("Invoice", 0x1122, 0x3344));
  ASSERT_TRUE(yl_object_define_property(object.ptr(), "Total", "DECIMAL", decimal("10.25")));
  // This property is declared without a type name; in the copy it reads "ANY", while the typed one
  // keeps "DECIMAL".
  ASSERT_TRUE(yl_object_define_property(object.ptr(), "Lines", nullptr, array_of({yl_value_integer(1)})));
  Captured captured(object.get());
  Receiver receiver;
  Held copy(rebuild(receiver, captured.get()));
  const YLObject* arrived = yl_value_as_object(copy.ptr());
  ASSERT_NE(arrived, nullptr);
  EXPECT_STREQ(arrived->class_name, "Invoice");
  EXPECT_EQ(arrived->class_metadata, nullptr);
  EXPECT_EQ(arrived->module_id_high, 0x1122u);
  EXPECT_EQ(arrived->module_id_low, 0x3344u);
  // Asserted, not just expected, because the lines below index properties 0 and 1.
  ASSERT_EQ(arrived->property_count, 2u);
  EXPECT_STREQ(arrived->properties[0].name, "Total");
  EXPECT_STREQ(arrived->properties[0].type_name, "DECIMAL");
  EXPECT_EQ(text_of(arrived->properties[0].value), "10.25");
  EXPECT_STREQ(arrived->properties[1].name, "Lines");
  EXPECT_STREQ(arrived->properties[1].type_name, "ANY");
  EXPECT_EQ(text_of(arrived->properties[1].value), "[1]");
}

TEST_F(TaskTransferTest, AnErrorArrivesWithCodeMessageAndLocationButNoFrames) {
  // The offset, line and column are three different numbers (40, 3, 7), so fields exchanged on the
  // way would be noticed.
  Held error(yl_value_error("QDB4001", "no such table", YLSourceLocation{"app.qarvi", 40, 3, 7}));
  // The frame is added before the capture; without it, the zero frame_count expected of the copy
  // would prove nothing.
  yl_runtime_error_add_frame(yl_value_as_error(error.ptr()), "Main", YLSourceLocation{"app.qarvi", 1, 1, 1});
  Held without_code(yl_value_error("X", "plain", YLSourceLocation{}));
  // The code is blanked by hand after the ERROR is made. An ERROR that is captured without a code
  // arrives with YLR3033 in its place, which the last check of this test expects.
  yl_value_as_error(without_code.ptr())->code[0] = '\0';
  Held both(array_of({yl_value_copy(error.get()), yl_value_copy(without_code.get())}));
  Captured captured(both.get());
  Receiver receiver;
  Held copy(rebuild(receiver, captured.get()));
  const YLRuntimeError* arrived = yl_value_as_error(yl_array_at(copy.ptr(), 0));
  EXPECT_STREQ(arrived->code, "QDB4001");
  EXPECT_STREQ(arrived->message, "no such table");
  EXPECT_STREQ(arrived->location.path, "app.qarvi");
  EXPECT_EQ(arrived->location.offset, 40u);
  EXPECT_EQ(arrived->location.line, 3);
  EXPECT_EQ(arrived->location.column, 7);
  EXPECT_EQ(arrived->frame_count, 0u);
  EXPECT_STREQ(yl_value_as_error(yl_array_at(copy.ptr(), 1))->code, "YLR3033");
}

TEST_F(TaskTransferTest, ABodyReachedTwiceArrivesAsTwoBodiesAndEachRebuildIsIndependent) {
  Held inner(array_of({yl_value_integer(1)}));
  // Both elements refer to the one body of `inner`. The copy does not keep that sharing: each path
  // to the body gets a body of its own.
  Held outer(array_of({yl_value_copy(inner.get()), yl_value_copy(inner.get())}));
  Captured captured(outer.get());
  Receiver receiver;
  Held first(rebuild(receiver, captured.get()));
  // One captured tree serves more than one rebuild; a rebuild reads it and does not use it up.
  Held second(rebuild(receiver, captured.get()));
  EXPECT_NE(yl_array_at(first.ptr(), 0)->as.body, yl_array_at(first.ptr(), 1)->as.body);
  EXPECT_NE(first.get().as.body, second.get().as.body);
  // Appending through one element shows the independence in both directions: the sibling in the
  // same copy stays [1], and so does the element of the second rebuild.
  ASSERT_TRUE(yl_array_append(yl_array_at(first.ptr(), 0), yl_value_integer(2)));
  EXPECT_EQ(text_of(first.get()), "[[1, 2], [1]]");
  EXPECT_EQ(text_of(second.get()), "[[1], [1]]");
}

// ---- Refusals and limits --------------------------------------------------------------------------

TEST_F(TaskTransferTest, CyclesAreRefused) {
  const std::string cyclic = "cyclic ARRAY, MAP, or OBJECT values cannot cross an async task boundary";
  // Three shapes of cycle: an ARRAY that is its own element, a MAP that reaches itself through an
  // ARRAY in between, and an OBJECT that is its own property.
  Held array(yl_value_array());
  ASSERT_TRUE(yl_array_append(array.ptr(), yl_value_copy(array.get())));
  Held map(yl_value_map());
  ASSERT_TRUE(yl_map_set(map.ptr(), yl_value_string("self"), array_of({yl_value_copy(map.get())})));
  Held object(yl_value_object(nullptr));
  ASSERT_TRUE(yl_object_define_property(object.ptr(), "Me", nullptr, yl_value_copy(object.get())));
  for (YLValue* value : {array.ptr(), map.ptr(), object.ptr()}) {
    Captured captured(*value);
    EXPECT_EQ(captured.get(), nullptr);
    EXPECT_EQ(captured.message(), cyclic);
  }
  // Break the cycles so that the bodies go.
  yl_array_remove(array.ptr(), 0, nullptr);
  Held key(yl_value_string("self"));
  // The ARRAY stored under "self" holds the MAP's only link back to itself, so dropping that one
  // entry opens the loop.
  yl_map_remove(map.ptr(), key.ptr(), nullptr);
  yl_value_release(&yl_value_as_object(object.ptr())->properties[0].value);
}

// Wraps the value in `levels` ARRAYs and takes it over: nested(2, 1) gives [[1]]. With the top
// value at depth 0, the innermost one lies at depth `levels`. The loop builds from the inside out,
// so making even 100,000 levels takes no native recursion.
YLValue nested(unsigned levels, YLValue innermost) {
  YLValue value = innermost;
  for (unsigned i = 0; i < levels; ++i) value = array_of({value});
  return value;
}

TEST_F(TaskTransferTest, NestingIsBoundedBelowTheTopValue) {
  const std::string too_deep = "async value exceeds the maximum transfer depth";
  {
    Held limit(nested(QARVI_TASK_TRANSFER_MAX_DEPTH, yl_value_integer(1)));  // the INTEGER at depth 128
    Captured captured(limit.get());
    ASSERT_NE(captured.get(), nullptr) << captured.message();
    Receiver receiver;
    Held copy(rebuild(receiver, captured.get()));
    const YLValue* innermost = copy.ptr();
    // One step down for each wrapping ARRAY, so the walk ends exactly on the INTEGER and shows
    // that no level was lost in the copy.
    for (unsigned i = 0; i < QARVI_TASK_TRANSFER_MAX_DEPTH; ++i) innermost = yl_array_at(innermost, 0);
    ASSERT_NE(innermost, nullptr);
    EXPECT_EQ(innermost->kind, YL_VALUE_INTEGER);
  }
  {
    // One more ARRAY puts the INTEGER at depth 129, one past the limit, and the whole value is
    // refused rather than cut short.
    Held past(nested(QARVI_TASK_TRANSFER_MAX_DEPTH + 1, yl_value_integer(1)));
    Captured captured(past.get());
    EXPECT_EQ(captured.get(), nullptr);
    EXPECT_EQ(captured.message(), too_deep);
  }
  {
    // Far deeper than any native stack could follow: refused at the limit all the same.
    Held deep(nested(100000, yl_value_null()));
    Captured captured(deep.get());
    EXPECT_EQ(captured.message(), too_deep);
  }
}

TEST_F(TaskTransferTest, CodeblocksAreRefusedAndThePartialCopyIsFreed) {
  // The STRING comes first so that something has already been copied when the CODEBLOCK is met;
  // the refusal then has a partial tree to throw away, and the caller still gets a null transfer.
  Held value(array_of({yl_value_string("kept so far"), yl_value_codeblock_ir(0, nullptr, nullptr, 0)}));
  Captured captured(value.get());
  EXPECT_EQ(captured.get(), nullptr);
  EXPECT_EQ(captured.message(), "CODEBLOCK values cannot cross an async task boundary");
}

// The payload below is a static variable, so there is nothing to release when a resource ends.
void no_finalizer(void*, void*) {}

YLValue resource(YLExecutionContext* context, const char* type_name) {
  // Static, so that the address stays valid for as long as any resource that points to it.
  static int payload = 0;
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = sizeof descriptor;
  descriptor.type_name = type_name;
  descriptor.payload = &payload;
  descriptor.finalizer = no_finalizer;
  return yl_native_resource_create(context, &descriptor, nullptr);
}

// DATABASE values, whose payload is a connection, travel as their settings (tests/database).
TEST_F(TaskTransferTest, NativeResourcesAreRefusedByFamily) {
  // Only the message for tasks is listed. The one for a CHANNEL has the same form for each family
  // here and is built from the type name in the loop.
  struct Case {
    const char* type_name;
    const char* task_message;
  };
  const Case cases[] = {
      {"QARVI.FILE", "native resource 'QARVI.FILE' cannot cross an async task boundary"},
      {"qarvi.graph", "native resource 'qarvi.graph' cannot cross an async task boundary"},
      {"qarvi.websocket.client",
       "WEBSOCKET values are owner-session resources and cannot cross an async task boundary; return "
       "transferable data from the task and send it on the owner session"},
      {"QARVI.IMAGE",
       "IMAGE values are GUI owner-session resources and cannot cross an async task boundary; pass the image "
       "path to the task and call SetImage on the owner session"},
      // Resources of another module that took the type names of TASK and CHANNEL values are not theirs.
      {"qarvi.task", "native resource 'qarvi.task' cannot cross an async task boundary"},
      {"qarvi.channel", "native resource 'qarvi.channel' cannot cross an async task boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_name);
    Held value(resource(context_, c.type_name));
    // The temporary Captured lives until the end of this statement, which keeps the text returned
    // by reference valid for the comparison.
    EXPECT_EQ(Captured(value.get()).message(), c.task_message);
    char* message = nullptr;
    // The same value goes through the second entry point, used for CHANNEL messages. It gives no
    // advice by family: WEBSOCKET and IMAGE resources get the plain wording there too.
    EXPECT_EQ(qarvi_task_transfer_capture_data(value.ptr(), &message), nullptr);
    EXPECT_EQ(take(message),
              std::string("native resource '") + c.type_name + "' cannot be sent through a CHANNEL");
  }
  // A closed resource no longer counts as its family's value.
  Held closed(resource(context_, "qarvi.websocket.client"));
  ASSERT_EQ(yl_native_resource_close(context_, closed.ptr()), YL_RUNTIME_OK);
  EXPECT_EQ(Captured(closed.get()).message(),
            "native resource 'qarvi.websocket.client' cannot cross an async task boundary");
}

// ---- The size budget -----------------------------------------------------------------------------

const std::string kTooLarge =
    "async value exceeds the maximum transfer size: its shared ARRAY, MAP, or OBJECT values, copied once per "
    "path, would add more than 1048576 values";

// Level 0 is [1]; level n is [level n-1, level n-1]: n + 1 bodies whose copy holds 3 * 2^n - 1 values.
YLValue doubling_chain(unsigned levels) {
  YLValue level = array_of({yl_value_integer(1)});
  for (unsigned i = 0; i < levels; ++i) {
    YLValue next = array_of({yl_value_copy(level), yl_value_copy(level)});
    // `next` already holds two references to this body, so the local one is dropped and the chain
    // owns its levels alone. Each round makes one new body, which is why a chain of 64 levels is
    // cheap to build although its copy would not fit in any memory.
    yl_value_release(&level);
    level = next;
  }
  return level;
}

// A KiB figure of /proc/self/status ("VmRSS:", "VmHWM:"); -1 when it cannot be read.
long status_kb(const char* field) {
  // Where the file cannot be opened, the loop never runs and the result is -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  // The field must stand at the start of the line. strtol skips the blanks after it and stops at
  // the unit, so "VmRSS:     5120 kB" gives 5120.
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// Makes the current resident size the peak that "VmHWM:" reports; false where the kernel does not let it.
bool reset_peak_memory() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  // On Linux, writing 5 to this file sets the peak resident size back to the current one.
  clear_refs << "5";
  // The stream is buffered, so the write reaches the kernel at the close at the latest; asking for
  // failure before it could miss a refusal.
  clear_refs.close();
  return !clear_refs.fail();
}

/* How far this process's peak resident memory rises above its size at construction. */
class PeakGrowth {
 public:
  // Members are initialized in the order of their declaration, so measured_ must stay declared
  // before start_kb_: the peak is reset first and the starting size read after it.
  PeakGrowth() : measured_(reset_peak_memory()), start_kb_(status_kb("VmRSS:")) {}
  // False where the peak could not be reset or the size could not be read; kb() means nothing
  // then, and the test skips its memory check.
  bool measured() const { return measured_ && start_kb_ >= 0; }
  long kb() const { return status_kb("VmHWM:") - start_kb_; }

 private:
  bool measured_;
  long start_kb_;
};

// A chain of 22 levels would copy into 12.6 million values (a few GB once rebuilt), one of 64 levels
// into 2^65: both are refused after a few MB, as task inputs and as CHANNEL messages.
TEST_F(TaskTransferTest, SharingThatWouldMultiplyTheCopyIsRefusedBeforeItsMemoryIsSpent) {
  for (unsigned levels : {22u, 64u}) {
    SCOPED_TRACE(levels);
    Held top(doubling_chain(levels));
    // Constructed after the chain is built, so that only what the capture itself uses counts as
    // growth.
    PeakGrowth growth;
    Captured captured(top.get());
    EXPECT_EQ(captured.get(), nullptr);
    EXPECT_EQ(captured.message(), kTooLarge);
    // The bound is 64 MiB. A capture that copied first and counted afterwards would pass it long
    // before the 12,582,911 values of the 22-level chain (3 * 2^22 - 1) were made.
    if (growth.measured()) {
      EXPECT_LT(growth.kb(), 64 * 1024) << "resident memory grew this much while refusing";
    }
    char* message = nullptr;
    // Runs after the measurement is read, so the figure belongs to the task capture alone.
    EXPECT_EQ(qarvi_task_transfer_capture_data(top.ptr(), &message), nullptr);
    EXPECT_EQ(take(message), kTooLarge);
  }
}

// A table of 1025 references to one ARRAY of 1023 INTEGERs and of references to one empty ARRAY:
// copied once per path, the rows add 1024 * 1024 values to those the table holds, and each reference
// to the empty ARRAY after the first one more.
TEST_F(TaskTransferTest, SharingUpToTheBudgetCrossesAndOneValueMoreIsRefused) {
  YLValue values = yl_value_array();
  // With its 1023 INTEGERs, the ARRAY itself makes 1024 values. The first of the 1025 references
  // costs nothing extra, and the other 1024 add 1024 each: 1,048,576, exactly the budget.
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(yl_array_append(&values, yl_value_integer(i)));
  Held row(values);
  Held empty(yl_value_array());
  // With one reference to the empty ARRAY nothing is added and the table crosses. The second
  // reference adds one value, 1,048,577 in all, and the table is refused.
  for (const unsigned empties : {1u, 2u}) {
    SCOPED_TRACE(empties);
    Held table(yl_value_array());
    for (int i = 0; i < 1025; ++i) ASSERT_TRUE(yl_array_append(table.ptr(), yl_value_copy(row.get())));
    for (unsigned i = 0; i < empties; ++i)
      ASSERT_TRUE(yl_array_append(table.ptr(), yl_value_copy(empty.get())));
    Captured captured(table.get());
    if (empties == 2) {
      EXPECT_EQ(captured.get(), nullptr);
      EXPECT_EQ(captured.message(), kTooLarge);
      continue;
    }
    ASSERT_NE(captured.get(), nullptr) << captured.message();
    // Ties the sizes chosen in this test to the constant: if the budget changes, this fails and
    // shows that the table must be resized with it.
    EXPECT_EQ(QARVI_TASK_TRANSFER_MAX_ADDED_VALUES, 1024u * 1024u);
    Receiver receiver;
    Held copy(rebuild(receiver, captured.get()));
    ASSERT_EQ(yl_array_count(copy.ptr()), 1026u);
    // The first and the last row were one body in the table and must be two in the copy.
    EXPECT_NE(yl_array_at(copy.ptr(), 0)->as.body, yl_array_at(copy.ptr(), 1024)->as.body);
    EXPECT_TRUE(yl_value_equal(copy.ptr(), table.ptr()));
  }
}

// Counting the expanded size changes no refusal of a value within the budget, nor its order: the
// first refusal met along the copy is the one reported, also past the point where the size is counted,
// and nesting far deeper than the native stack could follow still ends at the depth limit.
TEST_F(TaskTransferTest, RefusalsWithinTheBudgetComeInCopyOrder) {
  const std::string too_deep = "async value exceeds the maximum transfer depth";
  // Puts `last` behind 70,000 plain values, so that the refusal is met only after much has been
  // copied. The new array takes over `last`.
  const auto after_integers = [](YLValue last) {
    YLValue array = yl_value_array();
    for (int i = 0; i < 70000; ++i) yl_array_append(&array, yl_value_integer(i));
    yl_array_append(&array, last);
    return array;
  };
  struct Case {
    const char* name;
    // A std::function and not a plain function pointer, because some of the makers capture
    // after_integers by reference.
    std::function<YLValue()> make;
    std::string message;
  };
  // The 200-level chain would expand past the budget too, but the copy follows its first path down
  // and meets the depth limit first. The 40-level chain stays within the depth limit, so its size
  // is what refuses it.
  const Case cases[] = {
      {"a doubling chain 200 levels deep", [] { return doubling_chain(200); }, too_deep},
      {"70,000 INTEGERs, then 100,000 levels",
       [&] { return after_integers(nested(100000, yl_value_null())); }, too_deep},
      {"70,000 INTEGERs, then a CODEBLOCK",
       [&] { return after_integers(yl_value_codeblock_ir(0, nullptr, nullptr, 0)); },
       "CODEBLOCK values cannot cross an async task boundary"},
      {"70,000 INTEGERs, then a chain past the budget", [&] { return after_integers(doubling_chain(40)); },
       kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held value(c.make());
    Captured captured(value.get());
    EXPECT_EQ(captured.get(), nullptr);
    EXPECT_EQ(captured.message(), c.message);
  }
  Held cyclic(after_integers(yl_value_null()));
  // The self-reference becomes the last element, behind the integers and the NULL, and is removed
  // from that same place at the end so that the ARRAY can be freed.
  ASSERT_TRUE(yl_array_append(cyclic.ptr(), yl_value_copy(cyclic.get())));
  EXPECT_EQ(Captured(cyclic.get()).message(),
            "cyclic ARRAY, MAP, or OBJECT values cannot cross an async task boundary");
  yl_array_remove(cyclic.ptr(), yl_array_count(cyclic.ptr()) - 1, nullptr);
}

TEST_F(TaskTransferTest, SharingWithinTheBudgetIsCopiedOncePerPath) {
  YLValue row = yl_value_array();
  for (int i = 0; i < 1000; ++i) yl_array_append(&row, yl_value_integer(i));
  Held shared(row);
  Held table(yl_value_array());
  // Each row is 1001 values with its ARRAY, and 299 references beyond the first add 299,299, well
  // within the budget. Sharing alone is therefore no reason for a refusal.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(yl_array_append(table.ptr(), yl_value_copy(shared.get())));
  Captured captured(table.get());
  ASSERT_NE(captured.get(), nullptr) << captured.message();
  Receiver receiver;
  Held copy(rebuild(receiver, captured.get()));
  ASSERT_EQ(yl_array_count(copy.ptr()), 300u);
  EXPECT_NE(yl_array_at(copy.ptr(), 0)->as.body, yl_array_at(copy.ptr(), 299)->as.body);
  EXPECT_TRUE(yl_value_equal(copy.ptr(), table.ptr()));
}

TEST_F(TaskTransferTest, ARebuildNeedsTheCallersCurrentContext) {
  Held value(yl_value_string("x"));
  Captured captured(value.get());
  // This context belongs to the right runtime but is never entered. The rebuild is refused all the
  // same, so the check is on the current context and not merely on the runtime.
  YLExecutionContext* other = yl_execution_context_create(runtime_, nullptr);
  char* text = nullptr;
  Held copy(transfer_materialize(other, captured.get(), &text));
  EXPECT_EQ(copy.get().kind, YL_VALUE_NULL);
  EXPECT_EQ(take(text),
            "transferred values are rebuilt only in the calling thread's current execution context");
  yl_execution_context_destroy(other);
  // Here the context is the current one and only the transfer is missing, which has a message of
  // its own. `text` can be used again because take emptied it.
  Held none(transfer_materialize(context_, nullptr, &text));
  EXPECT_EQ(take(text), "a transferred value is required");
}

// ---- Between threads ------------------------------------------------------------------------------

// One tree is rebuilt at once in runtimes of several pool tasks, each of which sends back a result
// captured in its own runtime.
TEST(TaskTransferThreadTest, TreesCrossBetweenRuntimesOnPoolThreads) {
  YLRuntime* runtime = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);
  ASSERT_EQ(yl_execution_context_enter(context), YL_RUNTIME_OK);
  YLValue argument = yl_value_map();
  yl_map_set(&argument, yl_value_string("name"), yl_value_string("ledger"));
  yl_map_set(&argument, yl_value_string("amounts"),
             array_of({decimal("1.50"), decimal("2.25"), yl_value_integer(3)}));
  char* message = nullptr;
  QarviTaskTransfer* sent = transfer_capture_value(&argument, true, &message);
  ASSERT_NE(sent, nullptr) << take(message);
  // The source value is released before a single task starts: the tree stands on its own and needs
  // nothing of the value it came from.
  yl_value_release(&argument);

  constexpr int kTasks = 8;
  // Sized once and never resized. Each task writes only the slot of its own index, so the tasks
  // need no lock among themselves.
  std::vector<QarviTaskTransfer*> results(kTasks, nullptr);
  std::vector<tasktest::TaskRef> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // The tasks all get the same `sent` pointer and read the one tree at the same time; none of
    // them frees it.
    tasks.push_back(tasktest::spawn_or_exit([sent, &results, i] {
      YLRuntime* own = yl_runtime_create(nullptr, nullptr);
      YLExecutionContext* own_context = yl_execution_context_create(own, nullptr);
      tasktest::expect_or_exit(yl_execution_context_enter(own_context) == YL_RUNTIME_OK, "task context");
      char* reason = nullptr;
      YLValue received = transfer_materialize(own_context, sent, &reason);
      tasktest::expect_or_exit(received.kind == YL_VALUE_MAP, "argument rebuilt");
      YLValue reply = yl_value_array();
      yl_array_append(&reply, yl_value_integer(i));
      // `reply` takes over `received`, so the single release further down lets go of both.
      yl_array_append(&reply, received);
      // The result is captured while the task's runtime is alive and is read by the main thread
      // after that runtime has been destroyed, so a tree may not depend on the runtime it was
      // captured in.
      results[i] = transfer_capture_value(&reply, true, &reason);
      yl_value_release(&reply);
      std::free(reason);
      // The context goes before its runtime, and the reply was released before both.
      yl_execution_context_destroy(own_context);
      tasktest::expect_or_exit(yl_runtime_destroy(own) == YL_RUNTIME_OK, "task runtime destroyed");
    }));
  }
  for (int i = 0; i < kTasks; ++i) {
    // The slot may be read only after this wait: until the task has ended, results[i] may still be
    // null or in the middle of being written.
    ASSERT_TRUE(tasktest::await_task(tasks[i]));
    ASSERT_NE(results[i], nullptr);
    // The MAP has now crossed twice, from the main runtime into the task's and back, and must
    // print the same apart from the normal form of its DECIMALs: 1.50 reads 1.5.
    YLValue reply = transfer_materialize(context, results[i], &message);
    EXPECT_EQ(fixture::text_of(reply),
              "[" + std::to_string(i) + ", {\"name\": \"ledger\", \"amounts\": [1.5, 2.25, 3]}]");
    EXPECT_EQ(yl_value_runtime(&reply), runtime);
    yl_value_release(&reply);
    transfer_free(results[i]);
  }
  // Safe only here, after the last task that reads the tree has been awaited.
  transfer_free(sent);
  yl_execution_context_destroy(context);
  EXPECT_EQ(yl_runtime_destroy(runtime), YL_RUNTIME_OK);
}

// A program that sends one value of each size across each crossing and keeps what each one gave: a
// task argument and a task result ("YLR3031" when refused) and a CHANNEL message ("QSC7011").
constexpr const char kCrossingsProgram[] =
    "ASYNC FUNCTION Count(a)\n"
    "  RETURN LEN(a)\n"
    "ENDFUNC\n"
    "ASYNC FUNCTION Make(levels)\n"
    "  RETURN Chain(levels)\n"
    "ENDFUNC\n"
    "FUNCTION Chain(levels)\n"
    "  LOCAL level, i\n"
    "  level = [1]\n"
    "  FOR i = 1 TO levels\n"
    "    level = [level, level]\n"
    "  NEXT\n"
    "  RETURN level\n"
    "ENDFUNC\n"
    "FUNCTION Crossings(levels)\n"
    "  LOCAL chain, ch, told\n"
    "  chain = Chain(levels)\n"
    "  TRY\n"
    "    told = \"argument \" + STR(AWAIT Count(chain))\n"
    "  CATCH e\n"
    "    told = \"argument \" + STR(e)\n"
    "  ENDTRY\n"
    "  TRY\n"
    "    told = told + \"|result \" + STR(LEN(AWAIT Make(levels)))\n"
    "  CATCH e\n"
    "    told = told + \"|result \" + STR(e)\n"
    "  ENDTRY\n"
    "  ch = CHANNEL(1)\n"
    "  TRY\n"
    "    CHANNELSEND(ch, chain)\n"
    "    told = told + \"|message \" + STR(LEN(CHANNELRECEIVE(ch)))\n"
    "  CATCH e\n"
    "    told = told + \"|message \" + STR(e)\n"
    "  ENDTRY\n"
    "  RETURN told\n"
    "ENDFUNC\n"
    "FUNCTION Main()\n"
    "  RETURN Crossings(16) + \"|\" + Crossings(22)\n"
    "ENDFUNC\n";

TEST(TaskTransferThreadTest, EveryCrossingRefusesAValueThatWouldExpandPastTheBudget) {
  YLBytecodeModule* module = yl_driver_compile_module_memory(
      "crossings.qarvi", kCrossingsProgram, std::strlen(kCrossingsProgram), nullptr, nullptr);
  ASSERT_NE(module, nullptr);
  // Main tries chains of 16 and 22 levels. The first would expand to 3 * 2^16 - 1 = 196,607 values
  // and crosses everywhere; the second is past the budget and is refused at each of the three
  // crossings. Each refusal is caught in the program, so the run itself succeeds.
  const vmtest::Outcome outcome = vmtest::run(module);
  ASSERT_TRUE(outcome.success) << outcome.code << ": " << outcome.message;
  // The "2" is the LEN of the chain's top ARRAY, which holds the level below twice. A caught error
  // prints as its code, a colon and the message, so the expected text shows both the code of each
  // crossing and the shared wording.
  EXPECT_EQ(outcome.value, "argument 2|result 2|message 2|argument YLR3031: " + kTooLarge +
                               "|result YLR3031: " + kTooLarge + "|message QSC7011: " + kTooLarge);
}

}  // namespace
