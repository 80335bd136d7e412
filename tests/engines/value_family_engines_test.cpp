// A value family registered from this test, as the folder of a later family registers its own (its type
// test, members, methods and failures), answers on the VM, the IR executor and the tree interpreter
// alike: no engine names it. A counter factory MAP makes counters, native resources of the family.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cli/compile_driver.h"
#include "engines/support/driver_run.h"
#include "runtime/native_resource.h"
#include "runtime/platform.h"
#include "runtime/value_families.h"
#include "support/process_runner.h"

namespace {

// The test family behind these checks recognises two receivers, a MAP whose Kind entry marks it as
// a factory and a native resource holding a heap integer. The callbacks branch on the receiver's
// kind and report one of three outcomes: answered with a result, declined, or failed. The test
// registers the family first, then runs one script through each engine and compares the printed
// text. Engines may differ only in the code given to a failure that names none.
constexpr const char* kCounterType = "test.engines.counter";

// The null test comes first because std::string cannot be built from a null pointer. Names are
// compared by content, not by address.
bool is_counter(const YLValue* value) {
  const char* type = yl_native_resource_type_name(value);
  return type != nullptr && std::string(type) == kCounterType;
}

// Expects a MAP, which accepts() has already checked. A missing or non-string Kind makes it an
// ordinary map, not a factory.
bool is_factory(const YLValue* value) {
  YLValue key = yl_value_string("Kind");
  const YLValue* kind = yl_map_get(value, &key);
  yl_value_release(&key);
  return kind != nullptr && kind->kind == YL_VALUE_STRING &&
         std::string(yl_value_string_data(kind)) == "CounterFactory";
}

bool accepts(const YLValue* value) {
  return value->kind == YL_VALUE_MAP ? is_factory(value) : is_counter(value);
}

bool named(const char* name, const char* expected) {
  // Letter case is ignored, so counter.value in the script reaches the "Value" branch and prints
  // 40.
  return yl_ascii_iequal(name, expected);
}

uint32_t answer(YLValue* result, YLValue value) {
  *result = value;
  return YL_VALUE_FAMILY_ANSWERED;
}

uint32_t read_member(const YLValue* receiver, const char* name, YLValue* result, YLValueFamilyError* error) {
  if (receiver->kind == YL_VALUE_MAP) {
    // Declining leaves the name to the engine: factory.Kind still prints the map's own entry,
    // CounterFactory.
    if (!named(name, "Label")) return YL_VALUE_FAMILY_DECLINED;
    return answer(result, yl_value_string("counter factory"));
  }
  const auto* count = static_cast<const int64_t*>(yl_native_resource_payload(receiver));
  // The payload has to be checked before the branches below dereference it.
  if (count == nullptr) {
    yl_value_family_error_set(error, "QTC0003", "counter is not reachable here");
    return YL_VALUE_FAMILY_FAILED;
  }
  if (named(name, "Value")) return answer(result, yl_value_integer(*count));
  if (named(name, "Twice")) return answer(result, yl_value_integer(*count * 2));
  if (named(name, "Broken")) {
    yl_value_family_error_set(error, "QTC0001", "counter member '%s' is broken", name);
    return YL_VALUE_FAMILY_FAILED;
  }
  if (named(name, "Quiet")) return YL_VALUE_FAMILY_FAILED;  // no code, no message: the defaults
  // For counter.Nothing, declining ends in the engine's own YLR3014 error, not in a code of this
  // family.
  return YL_VALUE_FAMILY_DECLINED;
}

uint32_t make_counter(YLExecutionContext* context, const YLValue* arguments, size_t count, YLValue* result,
                      YLValueFamilyError* error) {
  // The count is tested first so that arguments[0] is not read for an empty call. Make("x") fails
  // here on the kind.
  if (count != 1 || arguments[0].kind != YL_VALUE_INTEGER) {
    yl_value_family_error_set(error, "QTC0004", "Make() expects one INTEGER");
    return YL_VALUE_FAMILY_FAILED;
  }
  YLNativeResourceDescriptor descriptor{};
  descriptor.struct_size = sizeof descriptor;
  descriptor.type_name = kCounterType;
  // The integer lives on the heap because the counter outlasts this call; the finalizer must
  // release it with the matching delete.
  descriptor.payload = new int64_t(arguments[0].as.integer);
  descriptor.finalizer = [](void* payload, void*) { delete static_cast<int64_t*>(payload); };
  YLRuntimeStatus status = YL_RUNTIME_OK;
  *result = yl_native_resource_create(context, &descriptor, &status);
  if (status == YL_RUNTIME_OK) return YL_VALUE_FAMILY_ANSWERED;
  // When creation fails, no counter is handed out, so the payload is freed here.
  delete static_cast<int64_t*>(descriptor.payload);
  yl_value_family_error_set(error, "QTC0005", "no counter: %s", yl_runtime_status_name(status));
  return YL_VALUE_FAMILY_FAILED;
}

uint32_t call_method(YLExecutionContext* context, const YLValue* receiver, const char* name,
                     const YLValue* arguments, size_t count, YLValue* result, YLValueFamilyError* error) {
  if (receiver->kind == YL_VALUE_MAP) {
    if (!named(name, "Make")) return YL_VALUE_FAMILY_DECLINED;
    return make_counter(context, arguments, count, result, error);
  }
  auto* value = static_cast<int64_t*>(yl_native_resource_payload(receiver));
  // Add with a wrong count or kind of argument skips this branch and is finally declined, not
  // failed.
  if (value != nullptr && named(name, "Add") && count == 1 && arguments[0].kind == YL_VALUE_INTEGER) {
    *value += arguments[0].as.integer;
    // The stored integer itself changes, so after Make(40), Add(2) returns 42 and a later read of
    // Value also gives 42.
    return answer(result, yl_value_integer(*value));
  }
  if (named(name, "Fail")) {
    yl_value_family_error_set(error, "QTC0002", "counter refused '%s'", name);
    return YL_VALUE_FAMILY_FAILED;
  }
  if (named(name, "Silent")) return YL_VALUE_FAMILY_FAILED;
  if (named(name, "Raise")) {
    // an ERROR value of the family's own making is raised as it is
    *result = yl_value_error("QTC0009", "raised inside the family", YLSourceLocation{"family", 7, 1, 1});
    // Set only to show which error wins: the expected output carries QTC0009 from the result, not
    // this code.
    yl_value_family_error_set(error, "QTC0010", "not used");
    return YL_VALUE_FAMILY_FAILED;
  }
  return YL_VALUE_FAMILY_DECLINED;
}

// The paired defaults supply the code and message for Quiet and Silent on the VM. The other two
// engines are expected to report the last code, QTC0300, with the same messages.
const YLValueFamily kCounterFamily = {
    "test engines counter",
    YL_VALUE_FAMILY_NATIVE_RESOURCES | YL_VALUE_FAMILY_MAPS,
    nullptr,
    accepts,
    read_member,
    call_method,
    {"QTC0100", "counter member access failed"},
    {"QTC0200", "counter method invocation failed"},
    "QTC0300",
};

// Attempt evaluates each block inside TRY, so a failure is printed and the script goes on to the
// next case.
constexpr const char* kProgram = R"(PROCEDURE Attempt(label, block)
  TRY
    ? label, "->", EVAL(block)
  CATCH err
    ? label, "->", err
  ENDTRY
ENDPROC

FUNCTION Main()
  LOCAL factory, counter
  factory = {"Kind": "CounterFactory"}
  counter = factory.Make(40)
  ? "factory", factory.Label, factory.Kind
  ? "counter", counter.value, counter.Twice
  ? "add", counter.Add(2), counter.Value
  Attempt("broken member", {|| counter.Broken })
  Attempt("quiet member", {|| counter.Quiet })
  Attempt("unknown member", {|| counter.Nothing })
  Attempt("failing method", {|| counter.Fail() })
  Attempt("silent method", {|| counter.Silent() })
  Attempt("raising method", {|| counter.Raise() })
  Attempt("bad factory call", {|| factory.Make("x") })
  RETURN 0
ENDFUNC
)";

// What every engine prints, with the codes of a member read and a method call whose failure carries none.
std::string expected_output(const char* member_code, const char* method_code) {
  // Only the quiet and silent lines depend on the parameters; all other text must be identical on
  // every engine.
  return std::string("factory counter factory CounterFactory\n") +  //
         "counter 40 80\n" +                                        //
         "add 42 42\n" +                                            //
         "broken member -> QTC0001: counter member 'Broken' is broken\n" + "quiet member -> " + member_code +
         ": counter member access failed\n" +
         "unknown member -> YLR3014: member access requires MAP or OBJECT, received NATIVE_RESOURCE\n" +
         "failing method -> QTC0002: counter refused 'Fail'\n" + "silent method -> " + method_code +
         ": counter method invocation failed\n" + "raising method -> QTC0009: raised inside the family\n" +
         "bad factory call -> QTC0004: Make() expects one INTEGER\n";
}

TEST(ValueFamilyEngines, AFamilyRegisteredOutsideTheEnginesAnswersOnAllThree) {
  // Registration has to precede the runs, or the script's factory would be just a plain map.
  ASSERT_TRUE(yl_value_family_register(&kCounterFamily));
  const std::string path = fixture::scratch_directory() + "/counter.qarvi";
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before an engine opens it.
  std::ofstream(path) << kProgram;
  struct Engine {
    const char* name;
    int mode;
    std::string output;
  } engines[] = {
      {"VM", YL_DRIVER_SOURCE_RUN_VM, expected_output("QTC0100", "QTC0200")},
      {"IR executor", YL_DRIVER_SOURCE_RUN_IR, expected_output("QTC0300", "QTC0300")},
      {"tree interpreter", YL_DRIVER_SOURCE_INTERPRET, expected_output("QTC0300", "QTC0300")},
  };
  for (const Engine& engine : engines) {
    SCOPED_TRACE(engine.name);
    const enginetest::DriverOutcome outcome = enginetest::run_driver(engine.mode, path);
    // EXPECT instead of ASSERT lets the remaining engines run after a mismatch, and the trace
    // names the one that differed.
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, engine.output);
    EXPECT_EQ(outcome.status, 0);
  }
}

}  // namespace
