// Form-control values through their C interface and the engines' entry points: what programs cannot
// reach (GRAPH services, records cut to size, text buffers, NUL bytes in texts, missing argument arrays
// and result slots) and the error values the engines build from a failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/core/form_controls.h"
#include "builtins/support/core_builtin_fixture.h"
#include "runtime/native_resource.h"
#include "vm/objects.h"

namespace {

using builtins_test::CoreBuiltinTest;
using builtins_test::Result;
using builtins_test::text_of;

// ---- A GRAPH family behind the installed services ------------------------------------------------

struct FakeGraph {
  // The member and invoke services read this to choose between an answer and a failure record; the
  // other services ignore it.
  bool fail = false;
  const char* code = "";
  const char* message = nullptr;
  // Only the invoke service looks at this. When set, a failing call still writes a string into the
  // result slot, so the caller has a value to dispose of beside the error.
  bool leave_result_on_failure = false;
  // The service that prepares a record adds one and the service that frees it takes one away, so
  // zero after a test means the two calls were balanced.
  int records_open = 0;
  int invokes = 0;
  int member_reads = 0;
  // Written by member reads and by method calls alike, so it holds the name from whichever came
  // last.
  std::string last_name;
  std::vector<std::string> last_arguments;
  YLExecutionContext* last_context = nullptr;
};

// The services are captureless lambdas stored as plain function pointers and cannot carry an
// object, so they find the running test's FakeGraph here. It is set in SetUp and null again after
// TearDown, so the services may run only between the two.
FakeGraph* fake = nullptr;

// snprintf bounds the code by its field and always ends it with a NUL: the 22 characters of
// "QGR5002-LONGER-THAN-16" arrive at the caller as the 15 of "QGR5002-LONGER-".
void fill_failure(QarviGraphError* error) {
  std::snprintf(error->code, sizeof error->code, "%s", fake->code);
  // The message has to be a heap copy because the freeing service hands it to free(). A null
  // message stays null, which is how a case asks for the default text.
  error->message = fake->message != nullptr ? strdup(fake->message) : nullptr;
}

// Filled by position, so the lambdas must keep the field order of QarviGraphServices: recognise a
// value, read a member, invoke a method, prepare an error record, free an error record.
const QarviGraphServices kFakeServices = {
    [](const YLValue* value) {
      const char* type = yl_native_resource_type_name(value);
      // The null test comes first because strcmp must not be given a null pointer.
      return type != nullptr && std::strcmp(type, "qarvi.graph") == 0;
    },
    [](const YLValue*, const char* name, YLValue* result, QarviGraphError* error) {
      fake->member_reads += 1;
      fake->last_name = name;
      *result = yl_value_null();
      // The slot was set to null just before, so a failing read leaves null there and nothing to
      // release.
      if (!fake->fail) {
        *result = yl_value_string("graph-1");
        return true;
      }
      fill_failure(error);
      return false;
    },
    [](YLExecutionContext* context, const YLValue*, const char* name, const YLValue* arguments, size_t count,
       YLValue* result, QarviGraphError* error) {
      fake->invokes += 1;
      fake->last_context = context;
      fake->last_name = name;
      // Emptied on each call, so the list never mixes the arguments of two calls. They are kept as
      // text, which needs no ownership of the values: the integer 3 is recorded as "3".
      fake->last_arguments.clear();
      for (size_t i = 0; i < count; ++i) fake->last_arguments.push_back(text_of(arguments[i]));
      *result = yl_value_null();
      // Success writes the string, and so does a failure with leave_result_on_failure set; only a
      // plain failure leaves null.
      if (!fake->fail || fake->leave_result_on_failure) *result = yl_value_string("drawn");
      if (!fake->fail) return true;
      fill_failure(error);
      return false;
    },
    [](QarviGraphError* error) {
      // The record starts with a null message, so freeing it is harmless even when no failure was
      // ever filled in.
      fake->records_open += 1;
      *error = QarviGraphError{QARVI_GRAPH_ERROR_STRUCT_SIZE, 0, {}, nullptr};
    },
    [](QarviGraphError* error) {
      fake->records_open -= 1;
      free(error->message);
      *error = QarviGraphError{};
    },
};

// Puts the fake services in place around each test. Tests build controls as MAP values and drive
// them either through method() and member(), which go the engines' way, or directly through the C
// functions.
class FormControlTest : public CoreBuiltinTest {
 protected:
  void SetUp() override {
    CoreBuiltinTest::SetUp();
    // The pointer is set before the services are installed, so no service can run while it is
    // still null.
    fake = &graph_;
    // Installing returns the table that was active before, which TearDown needs to put back.
    previous_ = qarvi_form_control_graph_services_install(&kFakeServices);
  }
  void TearDown() override {
    qarvi_form_control_graph_services_install(previous_);
    fake = nullptr;
    // Read from graph_ since the global pointer is already null. Standing in TearDown, it checks
    // the pairing of records for every test of the fixture, including those that expect failures.
    EXPECT_EQ(graph_.records_open, 0) << "graph error records not freed";
    CoreBuiltinTest::TearDown();
  }

  // A MAP of (key, value) pairs, kept until the test ends.
  YLValue map_of(std::initializer_list<std::pair<const char*, YLValue>> entries) {
    YLValue map = yl_value_map();
    for (const auto& [key, value] : entries)
      EXPECT_TRUE(yl_map_set(&map, yl_value_string(key), yl_value_copy(value)));
    return own(map);
  }
  // Only the type name matters to the fake: the first service compares it, and the member and
  // invoke services ignore the value they get.
  YLValue graph_resource() {
    YLNativeResourceDescriptor descriptor{sizeof descriptor, 0, "qarvi.graph", this, nullptr, nullptr, 0, 0};
    // Starts as an error so that a create call which never wrote the status would fail the check
    // below.
    YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
    YLValue value = yl_native_resource_create(context_, &descriptor, &status);
    EXPECT_EQ(status, YL_RUNTIME_OK);
    return own(value);
  }
  // Both entries are needed: Type makes the MAP a Graph control, and __QarviGraphValue holds the
  // value that calls are passed on to.
  YLValue bound_graph() { return map_of({{"Type", str("Graph")}, {"__QarviGraphValue", graph_resource()}}); }

  const YLCallStackLink* stack() { return hooks_.call_stack(hooks_.engine); }
  // A method call and a member read as the engines make them.
  Result method(const YLValue& control, const char* name, std::vector<YLValue> arguments = {}) {
    YLVmCompletion completion{};
    // True means only that the family took the call, not that it succeeded. A failing method also
    // returns true and puts its error into the completion, so success is judged from the Result.
    EXPECT_TRUE(qarvi::vm::value_family_invoke(stack(), nullptr, &control, name, arguments.data(),
                                               arguments.size(), YL_VALUE_FAMILY_ENGINE_VM, kCallSite,
                                               &completion))
        << name;
    return Result(completion);
  }
  Result member(const YLValue& control, const char* name) {
    YLVmCompletion completion{};
    // False means the read is left to the engine, which then takes the MAP's own entry of exactly
    // that name. The fallback is repeated here so that tests see what a program would see; a name
    // without an entry gives null.
    if (!qarvi::vm::value_family_member_get(stack(), &control, name, YL_VALUE_FAMILY_ENGINE_VM, kCallSite,
                                            &completion))
      completion = yl_vm_completion_normal(qarvi::vm::map_entry_copy(&control, name));
    return Result(completion);
  }

  // The test framework builds a new fixture object for each test, so flags and counters start from
  // their defaults every time.
  FakeGraph graph_;
  const QarviGraphServices* previous_ = nullptr;
};

TEST_F(FormControlTest, GraphMethodsAndMembersGoToTheBoundGraphValue) {
  YLValue control = bound_graph();
  Result drawn = method(control, "SetTitle", {str("Sales"), yl_value_integer(3)});
  ASSERT_TRUE(drawn.ok()) << drawn.message();
  EXPECT_EQ(drawn.text(), "drawn");
  EXPECT_EQ(graph_.last_name, "SetTitle");
  EXPECT_EQ(graph_.last_arguments, (std::vector<std::string>{"Sales", "3"}));
  // The service must be handed the context that is current on this thread.
  EXPECT_EQ(graph_.last_context, yl_execution_context_current());

  // Every member of a Graph control is the graph's, even those the MAP holds itself.
  Result type = member(control, "Type");
  ASSERT_TRUE(type.ok());
  // The MAP's own Type entry is "Graph", so the answer "graph-1" can only have come from the
  // service.
  EXPECT_EQ(type.text(), "graph-1");
  EXPECT_EQ(graph_.last_name, "Type");
  // Recognising the control must not itself read a member through the services, otherwise the
  // count would be higher than one.
  EXPECT_EQ(graph_.member_reads, 1);
}

// Code and message fall back independently. An empty code becomes QGR5006 whatever the message is,
// and a null message becomes a text that depends on whether a method or a member was asked for.
// The second case takes both defaults, the third only the message, the fourth only the code.
TEST_F(FormControlTest, GraphFailuresKeepTheGraphCodeAndMessageOrTakeTheDefaults) {
  struct Case {
    const char* code;
    const char* message;
    bool method;
    const char* expected_code;
    const char* expected_message;
  } cases[] = {
      {"QGR5004", "GRAPH has no method 'Spin'", true, "QGR5004", "GRAPH has no method 'Spin'"},
      {"", nullptr, true, "QGR5006", "graph method invocation failed"},
      {"QGR5001", nullptr, false, "QGR5001", "graph member access failed"},
      {"", "no such member", false, "QGR5006", "no such member"},
      {"QGR5002-LONGER-THAN-16", "cut", true, "QGR5002-LONGER-", "cut"},
  };
  YLValue control = bound_graph();
  graph_.fail = true;
  graph_.leave_result_on_failure = true;  // a result left behind by a failing call is released
  for (const Case& c : cases) {
    graph_.code = c.code;
    graph_.message = c.message;
    // The names "Spin" and "Id" play no part in the outcome, since the fake fails by its flag and
    // not by the name.
    Result r = c.method ? method(control, "Spin") : member(control, "Id");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), c.expected_code);
    EXPECT_EQ(r.message(), c.expected_message);
  }
}

TEST_F(FormControlTest, GraphControlsWithoutServicesOrGraphValueAreUnbound) {
  // An INTEGER, an empty MAP and a real graph resource. The first two are no graph values; the
  // third would be one and is kept for the part without services.
  const YLValue others[] = {yl_value_integer(1), map_of({}), graph_resource()};
  // Three ways to be unbound: no graph entry at all, an entry that is no resource, and an entry
  // that is a MAP.
  const YLValue unbound[] = {map_of({{"Type", str("Graph")}}),
                             map_of({{"Type", str("Graph")}, {"__QarviGraphValue", others[0]}}),
                             map_of({{"Type", str("Graph")}, {"__QarviGraphValue", others[1]}})};
  for (const YLValue& control : unbound) {
    Result r = method(control, "Clear");
    EXPECT_EQ(r.code(), "QGR5006");
    EXPECT_EQ(r.message(), "Graph control is not bound to its runtime controller");
  }
  // From here on even a proper graph resource counts as unbound, because there is no table to
  // recognise it. TearDown still restores the earlier table, as it installs previous_ regardless
  // of what is active.
  qarvi_form_control_graph_services_install(nullptr);
  YLValue control = map_of({{"Type", str("Graph")}, {"__QarviGraphValue", others[2]}});
  EXPECT_EQ(member(control, "Id").code(), "QGR5006");
  // Unbound controls are refused before a member or invoke service is reached; the recognising
  // service keeps no count.
  EXPECT_EQ(graph_.invokes + graph_.member_reads, 0);
}

// ---- The engines' side ----------------------------------------------------------------------------

TEST_F(FormControlTest, FailuresBecomeErrorsAtTheCallWithTheEngineCallStack) {
  YLValue combo = map_of({{"Type", str("ComboBox")}, {"Items", array_of({str("a")})}});
  // AddItem fails on two arguments without naming a code or message, so the error is built from
  // the general defaults checked below.
  Result empty_record = method(combo, "AddItem", {str("a"), str("b")});
  EXPECT_EQ(empty_record.code(), "QFC5100");
  EXPECT_EQ(empty_record.message(), "form control method invocation failed");
  const YLRuntimeError* error = empty_record.error();
  // An ASSERT, because the lines after it dereference the pointer.
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->location.line, kCallSite.line);
  ASSERT_EQ(error->frame_count, 2u);
  EXPECT_STREQ(error->frames[0].routine_name, "Report");
  EXPECT_STREQ(error->frames[1].routine_name, "Main");

  // Neither the kind "combobox" nor the member "itemcount" is in its usual case, yet both are
  // recognised. The read fails for want of an Items entry, and the default message spells the kind
  // "ComboBox", not as the MAP does.
  YLValue no_items = map_of({{"Type", str("combobox")}});
  Result read = member(no_items, "itemcount");
  EXPECT_EQ(read.code(), "QFC5100");
  EXPECT_EQ(read.message(), "ComboBox member access failed");

  // Without a call stack the error has no frames; without a slot the answer is dropped.
  YLVmCompletion bare{};
  ASSERT_TRUE(qarvi::vm::value_family_invoke(nullptr, nullptr, &combo, "AddItem", nullptr, 0,
                                             YL_VALUE_FAMILY_ENGINE_VM, kCallSite, &bare));
  Result dropped(bare);
  EXPECT_EQ(dropped.error()->frame_count, 0u);
  // A null array with a count of 3 and no completion slot must still be reported as handled, since
  // the return value does not depend on there being somewhere to put the answer.
  EXPECT_TRUE(qarvi::vm::value_family_invoke(nullptr, nullptr, &combo, "AddItem", nullptr, 3,
                                             YL_VALUE_FAMILY_ENGINE_VM, kCallSite, nullptr));
}

TEST_F(FormControlTest, PlainMapsAndOtherNamesAreLeftToTheEngine) {
  YLVmCompletion unused{};
  YLValue plain = map_of({{"Name", str("box")}});
  EXPECT_FALSE(qarvi::vm::value_family_invoke(stack(), nullptr, &plain, "AddItem", nullptr, 0,
                                              YL_VALUE_FAMILY_ENGINE_VM, kCallSite, &unused));
  // DatePicker is found first for method calls and has no AddItem, so the call goes back to the
  // engine even though ControlType also names ComboBox and Items is present.
  YLValue picker =
      map_of({{"Type", str("DatePicker")}, {"ControlType", str("ComboBox")}, {"Items", array_of({})}});
  EXPECT_FALSE(qarvi::vm::value_family_invoke(stack(), nullptr, &picker, "AddItem", nullptr, 0,
                                              YL_VALUE_FAMILY_ENGINE_VM, kCallSite, &unused));
  YLValue number = yl_value_integer(4);
  EXPECT_EQ(qarvi_form_control_invoke(&number, "AddItem", nullptr, 0, nullptr, nullptr),
            QARVI_FORM_CONTROL_NOT_HANDLED);
  EXPECT_EQ(qarvi_form_control_invoke(&picker, nullptr, nullptr, 0, nullptr, nullptr),
            QARVI_FORM_CONTROL_NOT_HANDLED);
  Result name = member(plain, "Name");
  EXPECT_EQ(name.text(), "box");
  // The fallback compares names exactly: "Name" finds the entry, "name" gives null.
  EXPECT_EQ(member(plain, "name").value().kind, YL_VALUE_NULL);
  // Starts as 9 so that the null seen afterwards must have been written by the call. A value that
  // is no MAP makes the read succeed with null instead of failing.
  YLValue slot = yl_value_integer(9);
  EXPECT_TRUE(qarvi_form_control_get_member(&number, "Name", &slot, nullptr));
  EXPECT_EQ(slot.kind, YL_VALUE_NULL);
}

// A member read tests Graph, PropertyGrid, TableView and ComboBox: a DatePicker kind named beside one of
// them does not stop the search, while a method call still finds the DatePicker first.
TEST_F(FormControlTest, MemberReadsLookPastADatePickerKind) {
  YLValue picker_combo = map_of({{"Type", str("DatePicker")},
                                 {"ControlType", str("ComboBox")},
                                 {"Value", str("2024-05-06")},
                                 {"Items", array_of({str("a"), str("b")})},
                                 {"SelectedIndex", yl_value_integer(1)}});
  YLValue slot = yl_value_null();
  QarviFormControlError error{};
  ASSERT_TRUE(qarvi_form_control_get_member(&picker_combo, "ItemCount", &slot, &error)) << error.message;
  ASSERT_EQ(slot.kind, YL_VALUE_INTEGER);
  EXPECT_EQ(slot.as.integer, 2);
  // SelectedIndex counts from zero, so 1 picks "b" from the two items.
  ASSERT_TRUE(qarvi_form_control_get_member(&picker_combo, "selectedvalue", &slot, &error));
  EXPECT_EQ(text_of(slot), "b");
  // The text belongs to the caller and must be released before the slot is used again; the INTEGER
  // read earlier needed no release.
  yl_value_release(&slot);
  EXPECT_EQ(qarvi_form_control_invoke(&picker_combo, "AddItem", nullptr, 0, nullptr, &error),
            QARVI_FORM_CONTROL_NOT_HANDLED);
  // The stored "2024-05-06" is year, month, day, so this mask turns it into "06.05.2024".
  const YLValue mask = str("dd.mm.yyyy");
  ASSERT_EQ(qarvi_form_control_invoke(&picker_combo, "GetDate", &mask, 1, &slot, &error),
            QARVI_FORM_CONTROL_DONE);
  EXPECT_EQ(text_of(slot), "06.05.2024");
  yl_value_release(&slot);

  // The lower-case key "type" counts as a kind key too. The unbound-graph code shows that the read
  // reached Graph past the DatePicker entry.
  YLValue picker_graph = map_of({{"ControlType", str("Graph")}, {"type", str("DatePicker")}});
  EXPECT_FALSE(qarvi_form_control_get_member(&picker_graph, "Value", &slot, &error));
  EXPECT_STREQ(error.code, "QGR5006");
}

// Nine unrelated entries come before ControlType, so finding the kind cannot depend on its key
// standing near the front of the MAP.
TEST_F(FormControlTest, KindKeysAreFoundInLargeMapsToo) {
  YLValue control = map_of({{"a", str("1")},
                            {"b", str("2")},
                            {"c", str("3")},
                            {"d", str("4")},
                            {"e", str("5")},
                            {"f", str("6")},
                            {"g", str("7")},
                            {"h", str("8")},
                            {"i", str("9")},
                            {"ControlType", str("tableview")},
                            {"Columns", array_of({str("A")})},
                            {"Rows", str("x\ny")}});
  EXPECT_TRUE(qarvi_form_control_is_tableview(&control));
  EXPECT_FALSE(qarvi_form_control_is_combobox(&control));
  // "x\ny" holds two rows. The member "h" is no TableView member, so its read ends at the MAP's
  // own entry.
  EXPECT_EQ(member(control, "RowCount").value().as.integer, 2);
  EXPECT_EQ(member(control, "h").text(), "8");
  EXPECT_NE(qarvi_form_control_map_get(&control, "i"), nullptr);
  // The two lookups differ only in case handling: the first wants the exact key, the second finds
  // "i" when asked for "I".
  EXPECT_EQ(qarvi_form_control_map_get(&control, "I"), nullptr);
  EXPECT_NE(qarvi_table_map_get_case_insensitive(&control, "I"), nullptr);
}

// ---- Calls without arguments or result slot -------------------------------------------------------

TEST_F(FormControlTest, AMissingArgumentArrayCountsAsNoArgumentsAndTheResultMayBeDropped) {
  YLValue combo = map_of({{"Type", str("ComboBox")}, {"Items", array_of({str("a")})}});
  QarviFormControlError error{};
  // With a null array the count of 2 is taken as zero, so ClearItems runs instead of failing or
  // reading through the null pointer.
  EXPECT_EQ(qarvi_form_control_invoke(&combo, "ClearItems", nullptr, 2, nullptr, &error),
            QARVI_FORM_CONTROL_DONE);
  EXPECT_EQ(yl_array_count(qarvi_form_control_map_get(&combo, "Items")), 0u);
  // The same rule makes this a call without arguments, which SetItems must refuse.
  EXPECT_EQ(qarvi_form_control_invoke(&combo, "SetItems", nullptr, 1, nullptr, &error),
            QARVI_FORM_CONTROL_FAILED);
  EXPECT_STREQ(error.code, "QFC5101");
  EXPECT_STREQ(error.message, "SetItems() expects one ARRAY argument");
  const YLValue items = array_of({str("x"), str("y")});
  EXPECT_EQ(qarvi_form_control_invoke(&combo, "SetItems", &items, 1, nullptr, &error),
            QARVI_FORM_CONTROL_DONE);
  EXPECT_EQ(error.code[0], '\0') << "a call clears the record first";
  YLValue grid = map_of({{"Type", str("PropertyGrid")}});
  EXPECT_EQ(qarvi_form_control_invoke(&grid, "Clear", nullptr, 1, nullptr, nullptr), QARVI_FORM_CONTROL_DONE);
}

// ---- Records and buffers ----------------------------------------------------------------------------

TEST(FormControlError, CodeAndMessageAreCutToTheirFields) {
  QarviFormControlError error{};
  const std::string long_message(400, 'm');
  // The code keeps 15 characters and its terminator. The 400-character message goes through "%s"
  // and is likewise cut to one less than its field.
  qarvi_form_control_error_set(&error, "QFC5101-AND-MORE-TEXT", "%s", long_message.c_str());
  EXPECT_STREQ(error.code, "QFC5101-AND-MOR");
  EXPECT_EQ(std::strlen(error.message), QARVI_FORM_CONTROL_MESSAGE_SIZE - 1);
  // A null record must be accepted and ignored, because callers may pass none.
  qarvi_form_control_error_set(nullptr, "QFC5101", "ignored");
}

TEST(FormControlTextBuffer, GrowsFromSixtyFourByDoublingAndRefusesOverflow) {
  QarviFormControlTextBuffer buffer{};
  // Appending null adds no text but still allocates, so the buffer holds a valid empty string
  // afterwards.
  ASSERT_TRUE(qarvi_form_control_text_buffer_append(&buffer, nullptr));
  EXPECT_EQ(buffer.capacity, 64u);
  EXPECT_STREQ(buffer.text, "");
  // A reserve counts the bytes to add beyond the length and one for the terminator: 0 + 63 + 1
  // fits in 64, while 64 more bytes need 65 and double the capacity to 128.
  ASSERT_TRUE(qarvi_form_control_text_buffer_reserve(&buffer, 63));
  EXPECT_EQ(buffer.capacity, 64u);
  ASSERT_TRUE(qarvi_form_control_text_buffer_reserve(&buffer, 64));
  EXPECT_EQ(buffer.capacity, 128u);
  ASSERT_TRUE(qarvi_form_control_text_buffer_append_n(&buffer, "a\0b", 3));
  // The length is now 3, so 3 + 1000 + 1 = 1004 bytes are needed and 128 doubles up to 1024.
  ASSERT_TRUE(qarvi_form_control_text_buffer_reserve(&buffer, 1000));
  EXPECT_EQ(buffer.capacity, 1024u);
  // 3 + (SIZE_MAX - 2) would wrap to 0 and look like a tiny request, so the sum has to be checked
  // before use. The append below must be refused before it reads, as its source holds only two
  // bytes.
  EXPECT_FALSE(qarvi_form_control_text_buffer_reserve(&buffer, SIZE_MAX - 2));
  EXPECT_FALSE(qarvi_form_control_text_buffer_append_n(&buffer, "x", SIZE_MAX));
  EXPECT_EQ(buffer.length, 3u);
  // Four bytes are compared to include the terminator; the refused requests changed neither text
  // nor length.
  EXPECT_EQ(std::memcmp(buffer.text, "a\0b", 4), 0);
  qarvi_form_control_text_buffer_free(&buffer);
  EXPECT_EQ(buffer.text, nullptr);

  QarviFormControlTextBuffer fresh{};
  // A first reserve also starts from 64 and doubles: 201 bytes lead to 128 and then 256.
  ASSERT_TRUE(qarvi_form_control_text_buffer_reserve(&fresh, 200));
  EXPECT_EQ(fresh.capacity, 256u);
  qarvi_form_control_text_buffer_free(&fresh);
}

TEST(FormControlText, CaseInsensitiveEqualityFoldsLettersOnlyAndTakesMissingTextsAsEqual) {
  EXPECT_TRUE(qarvi_form_control_ascii_iequal("ComboBox", "COMBOBOX"));
  EXPECT_FALSE(qarvi_form_control_ascii_iequal("ComboBox", "ComboBox2"));
  // "[" and "{" differ by 0x20 just as "A" and "a" do, so folding by that bit alone would call
  // them equal.
  EXPECT_FALSE(qarvi_form_control_ascii_iequal("[", "{"));  // only letters fold
  EXPECT_TRUE(qarvi_form_control_ascii_iequal(nullptr, nullptr));
  EXPECT_FALSE(qarvi_form_control_ascii_iequal("", nullptr));
}

// ---- Texts with NUL bytes ---------------------------------------------------------------------------

TEST_F(FormControlTest, RowsTextsKeepNulBytesThroughARewrite) {
  const char rows[] = "a\0b | c\n d|e";
  YLValue table = map_of({{"Type", str("TableView")},
                          {"Columns", array_of({str("A"), str("B")})},
                          {"Rows", str_n(rows, sizeof rows - 1)}});
  // Blanks around a cell are trimmed but the NUL inside it stays, so "a\0b " is read as three
  // bytes.
  Result cell = method(table, "GetCell", {yl_value_integer(0), yl_value_integer(0)});
  EXPECT_EQ(cell.text(), std::string("a\0b", 3));
  // One SetCell rewrites the whole Rows text from trimmed cells, so the blanks in row 0 vanish as
  // well although only row 1 changed.
  ASSERT_TRUE(method(table, "SetCell", {yl_value_integer(1), str("B"), str("f")}).ok());
  const YLValue* stored = qarvi_form_control_map_get(&table, "Rows");
  // Built from data and length, because a plain C string would end at the first NUL.
  EXPECT_EQ(std::string(yl_value_string_data(stored), yl_value_string_length(stored)),
            std::string("a\0b|c\nd|f", 9));
}

TEST_F(FormControlTest, APropertiesTextWithANulByteIsNoJsonText) {
  // The first two bytes alone are valid JSON. Counting from zero, the NUL is byte 2, and the
  // parser must report it there instead of taking it for the end of the text.
  const char json[] = "[]\0[1]";
  YLValue grid = map_of({{"Type", str("PropertyGrid")}, {"Properties", str_n(json, sizeof json - 1)}});
  Result count = member(grid, "PropertyCount");
  EXPECT_EQ(count.code(), "QFC5301");
  EXPECT_EQ(count.message(),
            "PropertyGrid Properties JSON is invalid: JSON error at byte 2: unexpected trailing content");
  // Here the NUL stands at offset 28 and the message gives 29, the position just after it, unlike
  // the case above, where the reported position is that of the NUL itself.
  const char in_string[] = "[{\"properties\": [{\"name\": \"a\0b\"}]}]";
  YLValue other =
      map_of({{"Type", str("PropertyGrid")}, {"Properties", str_n(in_string, sizeof in_string - 1)}});
  EXPECT_EQ(member(other, "PropertyCount").message(),
            "PropertyGrid Properties JSON is invalid: JSON error at byte 29: unescaped control character in "
            "string");
}

TEST_F(FormControlTest, ComboBoxItemsCompareAllTheirBytes) {
  const YLValue with_nul = str_n("a\0b", 3);
  YLValue combo = map_of({{"Type", str("ComboBox")}, {"Items", array_of({str("a"), with_nul})}});
  // A comparison that stopped at the NUL would match "a" and return 0.
  EXPECT_EQ(qarvi_form_control_find_item(qarvi_form_control_map_get(&combo, "Items"), "a\0b", 3), 1);
  Result found = method(combo, "ContainsItem", {str_n("a\0c", 3)});
  EXPECT_FALSE(found.value().as.logical);
  Result removed = method(combo, "RemoveItem", {with_nul});
  EXPECT_TRUE(removed.value().as.logical);
  EXPECT_EQ(yl_array_count(qarvi_form_control_map_get(&combo, "Items")), 1u);
}

// ---- Rows views ---------------------------------------------------------------------------------

TEST_F(FormControlTest, RowsViewsLocateTheRequestedRowWithoutItsSeparator) {
  // Empty lines are not counted: "a|b\r\n\r\ncd\r" has two rows, and index 1 is "cd". One carriage
  // return belongs to the separator, so "a\r\r\n" keeps its first. Blanks are kept, as in " x ". A
  // request of -1 finds no row but still gives the count.
  struct Case {
    const char* rows;
    int64_t requested;
    size_t count;
    bool found;
    const char* row;
  } cases[] = {
      {"a|b\r\n\r\ncd\r", 1, 2, true, "cd"}, {"a|b\r\n\r\ncd\r", 0, 2, true, "a|b"},
      {"a|b\r\n\r\ncd\r", 2, 2, false, ""},  {"\n\n x \n", 0, 1, true, " x "},
      {"a\r\r\n", 0, 1, true, "a\r"},        {"", -1, 0, false, ""},
  };
  for (const Case& c : cases) {
    // The MAP needs no Type entry; the view works from Rows alone.
    YLValue table = map_of({{"Rows", str(c.rows)}});
    QarviTableRowsView view;
    ASSERT_TRUE(qarvi_table_rows_view(&table, c.requested, &view, nullptr)) << c.rows;
    EXPECT_EQ(view.row_count, c.count) << c.rows;
    EXPECT_EQ(view.row_found, c.found) << c.rows;
    // Start and length are looked at only when a row was found. A row that is out of range is no
    // error, since the call itself still returns true.
    if (c.found) {
      EXPECT_EQ(std::string(view.text + view.row_start, view.row_length), c.row) << c.rows;
    }
  }
}

}  // namespace
