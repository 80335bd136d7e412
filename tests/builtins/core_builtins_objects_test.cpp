// Core built-ins of the reflection and code-block families, called through the dispatcher with the
// fixture engine's class table, method test and code-block call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins/support/core_builtin_fixture.h"
#include "runtime/metadata.h"

namespace {

using builtins_test::CoreBuiltinTest;
using builtins_test::FakeClass;
using builtins_test::Result;
using builtins_test::text_of;

YLValue integer(int64_t value) {
  return yl_value_integer(value);
}

class ReflectionBuiltinTest : public CoreBuiltinTest {
 protected:
  // An OBJECT of class `class_name` with the properties (name, declared type, value).
  struct Property {
    const char* name;
    const char* type_name;
    YLValue value;
  };
  // Builds the class metadata from a descriptor that has a name but no base class, then defines
  // the properties one by one. Methods are not given here; the tests supply them through classes_.
  YLValue object_of(const char* class_name, std::vector<Property> properties) {
    const YLClassDescriptor descriptor{
        sizeof(YLClassDescriptor), 0, class_name, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr};
    // Starting from an error value means a create call that left status untouched would fail the
    // check below.
    YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
    YLClassMetadata* metadata = yl_class_metadata_create(runtime_, &descriptor, &status);
    EXPECT_EQ(status, YL_RUNTIME_OK);
    YLValue object = own(yl_value_object(metadata));
    // The local reference to the metadata ends here, while tests go on to read the class name from
    // the object. The object must therefore hold a reference of its own.
    yl_class_metadata_release(metadata);
    // Properties are defined in vector order, which is the order PROPERTIES is expected to report.
    // Each value is copied, so the caller's handle stays valid.
    for (const Property& p : properties)
      EXPECT_TRUE(yl_object_define_property(&object, p.name, p.type_name, yl_value_copy(p.value))) << p.name;
    return object;
  }

  // The five properties cover the kinds of declaration the tests need: two scalar types, no
  // declared type, JSON, and a class name. Each call builds a new object, so a test that needs to
  // see its own writes must keep one handle.
  YLValue customer() {
    return object_of("Customer", {{"Name", "STRING", str("Ada")},
                                  {"Balance", "DECIMAL", dec("10.5")},
                                  {"Tags", nullptr, yl_value_null()},
                                  {"Payload", "JSON", yl_value_null()},
                                  {"Owner", "Person", yl_value_null()}});
  }
};

TEST_F(ReflectionBuiltinTest, ClassNameAndPropertiesInDefinitionOrder) {
  YLValue object = customer();
  Result name = call("CLASSNAME", {object});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.text(), "Customer");
  Result properties = call("properties", {object});
  ASSERT_TRUE(properties.ok());
  EXPECT_EQ(text_of(properties.value()),
            text_of(array_of({str("Name"), str("Balance"), str("Tags"), str("Payload"), str("Owner")})));
}

TEST_F(ReflectionBuiltinTest, MethodsWalkBaseClassesOnceEach) {
  // Customer gives Greet and Pay. Person's "greet" is already known when case is ignored, so only
  // Age is added. Named adds Name and its "PAY" is dropped. Its base leads back to Customer, which
  // has nothing new, so the result has four names, each in the spelling met first.
  classes_ = {{"Customer", "Person", {"Greet", "Pay"}},
              {"Person", "Named", {"greet", "Age"}},
              {"Named", "Customer", {"Name", "PAY"}}};  // the base names form a cycle
  Result methods = call("METHODS", {customer()});
  ASSERT_TRUE(methods.ok()) << methods.message();
  EXPECT_EQ(text_of(methods.value()), text_of(array_of({str("Greet"), str("Pay"), str("Age"), str("Name")})));

  // A class that is absent from the class table yields an empty array, not an error.
  Result unknown = call("METHODS", {object_of("Stranger", {})});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(yl_array_count(&unknown.value()), 0u);
}

TEST_F(ReflectionBuiltinTest, MethodsStopAtTheClassLimit) {
  // Without a limit hook the walk stops after 1024 classes, here a class that names itself as base.
  classes_ = {{"Customer", "Customer", {"Loop"}}};
  // Clearing the hook selects the built-in limit. Repeated visits to the same class must not
  // repeat its methods, so Loop appears once.
  hooks_.class_limit = nullptr;
  Result methods = call("METHODS", {customer()});
  ASSERT_TRUE(methods.ok());
  EXPECT_EQ(text_of(methods.value()), text_of(array_of({str("Loop")})));
}

TEST_F(ReflectionBuiltinTest, MemberTestsIgnoreCase) {
  classes_ = {{"Customer", "Person", {"Pay"}}, {"Person", "", {"Greet"}}};
  YLValue object = customer();
  struct MemberCase {
    const char* routine;
    const char* member;
    bool expected;
  };
  // Properties are looked up on the object and methods in the class table, so neither test answers
  // for the other: Pay is no property and Name is no method. GREET is found on the base class
  // Person, which shows that HASMETHOD follows base names.
  const MemberCase cases[] = {
      {"HASPROPERTY", "name", true}, {"HASPROPERTY", "BALANCE", true}, {"HasProperty", "Pay", false},
      {"HASMETHOD", "pay", true},    {"HASMETHOD", "GREET", true},     {"hasmethod", "Name", false},
  };
  for (const MemberCase& c : cases) {
    Result result = call(c.routine, {object, str(c.member)});
    ASSERT_TRUE(result.ok()) << result.message();
    ASSERT_EQ(result.value().kind, YLValueKind{YL_VALUE_LOGICAL});
    EXPECT_EQ(result.value().as.logical != 0, c.expected) << c.routine << " " << c.member;
  }
}

TEST_F(ReflectionBuiltinTest, GetAndSetPropertyShareTheObject) {
  YLValue object = customer();
  Result read = call("GETPROPERTY", {object, str("name")});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.text(), "Ada");
  // An INTEGER is accepted for a property declared DECIMAL. SETPROPERTY returns the assigned
  // value, so the result reads 12 as well.
  Result written = call("SetProperty", {object, str("BALANCE"), integer(12)});
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(written.value().as.integer, 12);
  // The write went in through a separate argument list, so reading 12 through the same handle
  // shows that arguments refer to the object and not to a copy. The spelling also differs from the
  // one used for writing.
  Result again = call("GETPROPERTY", {object, str("Balance")});
  EXPECT_EQ(again.value().as.integer, 12);
  // No declared type takes anything; a class-typed property takes objects and NULL.
  EXPECT_TRUE(call("SETPROPERTY", {object, str("Tags"), array_of({integer(1)})}).ok());
  EXPECT_TRUE(call("SETPROPERTY", {object, str("Owner"), object_of("Person", {})}).ok());
  // A JSON property takes an array, whereas a code block is refused for the same property in the
  // next test.
  EXPECT_TRUE(call("SETPROPERTY", {object, str("Payload"), array_of({})}).ok());
}

TEST_F(ReflectionBuiltinTest, SetPropertyChecksTheDeclaredType) {
  YLValue object = customer();
  YLValue block = own(yl_value_codeblock_vm(1, 2, 0, nullptr, nullptr, 0));
  struct TypeCase {
    const char* property;
    YLValue value;
    const char* message;
  };
  // The message quotes the property as the caller spelled it, so "name" stays in lower case. Owner
  // is declared as Person but reported as type OBJECT. NULL is refused for a STRING property,
  // although a class-typed property accepts it.
  const TypeCase cases[] = {
      {"Balance", yl_value_number(1.5), "cannot assign NUMBER to property 'Balance' of type DECIMAL"},
      {"name", integer(1), "cannot assign INTEGER to property 'name' of type STRING"},
      {"Name", yl_value_null(), "cannot assign NULL to property 'Name' of type STRING"},
      {"Payload", block, "cannot assign CODEBLOCK to property 'Payload' of type JSON"},
      {"Owner", str("x"), "cannot assign STRING to property 'Owner' of type OBJECT"},
  };
  // The text of the whole object is taken before the first attempt and compared after the last, so
  // a partial write by a refused assignment would show.
  const std::string before = text_of(object);
  for (const TypeCase& c : cases) {
    Result result = call("SETPROPERTY", {object, str(c.property), c.value});
    EXPECT_EQ(result.code(), "YLR3004") << c.message;
    EXPECT_EQ(result.message(), c.message);
  }
  EXPECT_EQ(text_of(object), before);
}

// The foreign value is a STRING and Name is declared STRING, so the declared type is satisfied.
// The failure comes from storing the value, which is why the code is YLR3010 and not YLR3004.
TEST_F(ReflectionBuiltinTest, SetPropertyRefusesAValueOfAnotherRuntime) {
  YLRuntimeStatus status = YL_RUNTIME_INTERNAL_ERROR;
  YLRuntime* other = yl_runtime_create(nullptr, &status);
  ASSERT_EQ(status, YL_RUNTIME_OK);
  // This value belongs to the second runtime, so it is released by hand below instead of being
  // handed to the fixture with own().
  YLValue foreign = yl_value_null();
  ASSERT_TRUE(yl_value_try_string_n(other, "far", 3, &foreign));
  YLValue object = customer();
  const std::string before = text_of(object);
  {
    // The enclosing block ends the life of the Result before the foreign string is released and
    // its runtime destroyed, so nothing the Result holds can outlast that runtime.
    Result result = call("SetProperty", {object, str("Name"), foreign});
    EXPECT_EQ(result.code(), "YLR3010");
    EXPECT_EQ(result.message(), "SetProperty() could not store the value");
  }
  EXPECT_EQ(text_of(object), before);
  // The order matters: the string goes first, then its runtime, whose destroy call is expected to
  // succeed.
  yl_value_release(&foreign);
  EXPECT_EQ(yl_runtime_destroy(other), YL_RUNTIME_OK);
}

TEST_F(ReflectionBuiltinTest, MissingPropertiesAndBadArguments) {
  YLValue object = customer();
  struct FailureCase {
    const char* name;
    std::vector<YLValue> arguments;
    const char* code;
    const char* message;
  };
  // With a wrong argument count the message still names the kind of the first argument, so METHODS
  // with two objects says "received OBJECT". For an unknown property, reading says "no property"
  // and writing says "no writable property"; both quote the member name as the caller spelled it.
  const FailureCase cases[] = {
      {"GETPROPERTY",
       {object, str("Missing")},
       "YLR3014",
       "class 'Customer' has no property named 'Missing'"},
      {"SETPROPERTY",
       {object, str("missing"), integer(1)},
       "YLR3014",
       "class 'Customer' has no writable property named 'missing'"},
      {"ClassName",
       {},
       "YLR3010",
       "ClassName() expects an OBJECT and the required arguments, received no value"},
      {"PROPERTIES",
       {own(yl_value_map())},
       "YLR3010",
       "PROPERTIES() expects an OBJECT and the required arguments, received MAP"},
      {"METHODS",
       {object, object},
       "YLR3010",
       "METHODS() expects an OBJECT and the required arguments, received OBJECT"},
      {"HASPROPERTY",
       {object, integer(1)},
       "YLR3010",
       "HASPROPERTY() expects a STRING member name, received INTEGER"},
      {"HasMethod",
       {object},
       "YLR3010",
       "HasMethod() expects an OBJECT and the required arguments, received OBJECT"},
      {"GETPROPERTY",
       {object, yl_value_null()},
       "YLR3010",
       "GETPROPERTY() expects a STRING member name, received NULL"},
      {"SETPROPERTY",
       {object, str("Name")},
       "YLR3010",
       "SETPROPERTY() expects an OBJECT and the required arguments, received OBJECT"},
  };
  for (const FailureCase& c : cases) {
    Result result = call(c.name, c.arguments);
    EXPECT_EQ(result.code(), c.code) << c.message;
    EXPECT_EQ(result.message(), c.message);
  }
}

class CodeblockBuiltinTest : public CoreBuiltinTest {};

TEST_F(CodeblockBuiltinTest, EvalCallsTheBlockWithTheRemainingArguments) {
  // The function index 7 serves as a mark. The test looks for it in the result to recognise the
  // block that was passed in.
  YLValue block = own(yl_value_codeblock_vm(1, 2, 7, nullptr, nullptr, 0));
  Result result = call("Eval", {block, integer(4), str("x")});
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(codeblock_calls_, 1);
  // The block itself is not among the recorded arguments; only the values after it are. The
  // expected text of the string comes from text_of(), so the test does not depend on how that
  // function renders strings.
  EXPECT_EQ(codeblock_arguments_, (std::vector<std::string>{"4", text_of(str("x"))}));
  EXPECT_EQ(yl_value_as_codeblock(&result.value())->function_index, 7);

  ASSERT_TRUE(call("EVAL", {block}).ok());
  // The earlier call recorded two arguments, so an empty list shows that a block called alone
  // receives none and that the record is replaced on each call.
  EXPECT_TRUE(codeblock_arguments_.empty());
}

TEST_F(CodeblockBuiltinTest, EvalCompletesAsTheBlockCompletes) {
  // Makes the fixture's block call fail. EVAL must hand on that code and message unchanged,
  // without wrapping them in an error of its own.
  codeblock_fails_ = true;
  YLValue block = own(yl_value_codeblock_vm(1, 2, 7, nullptr, nullptr, 0));
  Result result = call("EVAL", {block});
  EXPECT_EQ(result.code(), "YLR3099");
  EXPECT_EQ(result.message(), "block failed");
}

TEST_F(CodeblockBuiltinTest, EvalNeedsACodeblockAndAnEngineThatCallsIt) {
  Result none = call("eval");
  EXPECT_EQ(none.message(), "EVAL() expects a CODEBLOCK followed by optional arguments, received no value");
  Result kind = call("EVAL", {integer(1)});
  EXPECT_EQ(kind.code(), "YLR3010");
  EXPECT_EQ(kind.message(), "EVAL() expects a CODEBLOCK followed by optional arguments, received INTEGER");
  // A call count of zero shows that the argument is checked before the engine is asked to run
  // anything.
  EXPECT_EQ(codeblock_calls_, 0);

  // The hook is removed after the argument checks, and the next call passes a valid block, so the
  // missing hook is the one thing left that can fail. It must give an error and not a call through
  // a null pointer.
  hooks_.invoke_codeblock = nullptr;
  Result unsupported = call("EVAL", {own(yl_value_codeblock_vm(1, 2, 7, nullptr, nullptr, 0))});
  EXPECT_EQ(unsupported.code(), "YLR3010");
  EXPECT_EQ(unsupported.message(), "EVAL() cannot call code blocks in this engine");
}

}  // namespace
