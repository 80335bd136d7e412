/* Objects, members, methods and closures run end to end through yl_vm_execute. */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "program/ir_builder.h"
#include "runtime/metadata.h"
#include "runtime/native_resource.h"
#include "vm/engine_session.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

namespace {

using vmtest::encode;
using vmtest::Outcome;
using vmtest::run;

/* A module under construction with the helpers the object programs share. */
struct Program {
  // Helpers and tests all emit into this one builder. Tests reach it directly as p.b for whatever
  // the helpers don't cover, so both kinds of call can be mixed freely while a program is being
  // built.
  YLIrBuilder b;
  Program() { yl_ir_builder_init(&b, "objects.qv"); }

  /* A method of the class with a THIS receiver; returns {function, entry block, receiver slot}. */
  struct Routine {
    // Plain indices that mean something only together with the builder that handed them out. bb
    // and self belong to the function fn and must not be combined with another function's index;
    // main() stores YL_IR_NONE in self because it has no receiver.
    uint32_t fn, bb, self;
  };
  /* Parameter slots come first: 1, 2, ... for `parameters`, the receiver after them. */
  Routine method(uint32_t cls, const char* class_name, const char* name,
                 std::initializer_list<const char*> parameters = {}) {
    const uint32_t fn = yl_ir_add_method(&b, cls, name, "ANY");
    // Slots are numbered in the order they are added, so the parameters have to go in before the
    // receiver. With one parameter "x", x is slot 0, and tests below write that index as a
    // literal; adding the receiver first would shift it.
    for (const char* parameter : parameters) yl_ir_add_parameter(&b, fn, parameter, "ANY");
    const uint32_t self = yl_ir_add_receiver(&b, fn, "THIS", class_name);
    return {fn, yl_ir_add_block(&b, fn, "entry"), self};
  }
  /* A method returning a constant string. */
  void method_returning(uint32_t cls, const char* class_name, const char* name, const char* text) {
    const Routine m = method(cls, class_name, name);
    // The constant is emitted while the arguments are evaluated, so it lands in the block ahead of
    // the return that uses it. The same nesting is used throughout the tests to keep operands in
    // front of their instruction.
    yl_ir_emit_return(&b, m.fn, m.bb, yl_ir_emit_const_string(&b, m.fn, m.bb, text));
  }
  /* A property whose initializer returns the value `emit` makes (the receiver slot given). */
  void property(uint32_t cls, const char* class_name, const char* name, const char* type,
                const std::function<uint32_t(YLIrBuilder*, uint32_t, uint32_t, uint32_t)>& emit) {
    // The initializer is a function of its own with result type ANY; the declared type goes on the
    // property itself further down. A mismatch is therefore reported as a property that cannot be
    // initialized, as the "initializer of the wrong type" case expects, and not as a bad function
    // result.
    const uint32_t fn = yl_ir_add_property_initializer(&b, cls, name, "ANY");
    const uint32_t self = yl_ir_add_receiver(&b, fn, "THIS", class_name);
    const uint32_t bb = yl_ir_add_block(&b, fn, "entry");
    // `emit` runs right here, during the build, and its result handle becomes the return value.
    // Lambdas passed in may thus capture locals by reference. Whatever they emit must go into the
    // fn and bb they are given.
    yl_ir_emit_return(&b, fn, bb, emit(&b, fn, bb, self));
    // The property is registered last because it needs the index of the finished initializer.
    // Properties without an initializer are added directly with YL_IR_NONE in this place.
    yl_ir_add_property(&b, cls, name, type, fn);
  }
  void integer_property(uint32_t cls, const char* class_name, const char* name, int64_t value) {
    // The receiver slot is left unnamed because a constant does not read THIS. Only the number is
    // captured; the builder comes in as an argument.
    property(cls, class_name, name, "INTEGER", [value](YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t) {
      return yl_ir_emit_const_integer(b, fn, bb, value);
    });
  }
  Routine main() {
    // The result type is ANY because tests return objects, strings, integers, arrays and NULL from
    // Main. Slots that a test adds afterwards start at 0, since Main has neither parameters nor a
    // receiver.
    const uint32_t fn = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "ANY");
    return {fn, yl_ir_add_block(&b, fn, "entry"), YL_IR_NONE};
  }
  Outcome run_main(const std::function<void(YLVmConfig&)>& configure = {}) {
    // Encodes the module as it stands at this moment, so this call has to follow the last emit.
    // `configure` can change the VM limits for this one run, which the recursion tests use.
    return run(encode(&b), configure);
  }
};

// Emits a fresh load of the receiver followed by the member read. It takes the bare builder
// instead of a Program so that property lambdas, which are handed only a YLIrBuilder*, can call it
// too.
uint32_t self_member(YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t self, const char* name) {
  return yl_ir_emit_member_get(b, fn, bb, yl_ir_emit_load_slot(b, fn, bb, self), name);
}

// Values trace as a = 1, b = THIS.A + 1 = 2, then Init(40) stores b + 40 = 42 into c. If b were
// initialized before a, or Init ran before the initializers, the printed line would differ or the
// run would fail.
TEST(VmObjects, InitializersRunInOrderAndInitReceivesTheArguments) {
  Program p;
  const uint32_t point = yl_ir_add_class(&p.b, "Point", nullptr);
  p.integer_property(point, "Point", "a", 1);
  p.property(point, "Point", "b", "INTEGER", [](YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t self) {
    // Reads "A" although the property was declared as "a": member names of objects ignore case.
    // C++ leaves the order in which the two operands are emitted open, which does no harm because
    // neither depends on the other.
    return yl_ir_emit_binary(b, fn, bb, "+", self_member(b, fn, bb, self, "A"),
                             yl_ir_emit_const_integer(b, fn, bb, 1));
  });
  // No initializer function, so the 42 printed for c can come only from the store in Init.
  yl_ir_add_property(&p.b, point, "c", "ANY", YL_IR_NONE);
  const Program::Routine init = p.method(point, "Point", "Init", {"x"});
  // Init's single parameter is its first slot; the receiver follows it and is reached through
  // init.self.
  const uint32_t x = 0;
  /* Init sees the initialized properties and stores into one; its own result is dropped */
  const uint32_t sum =
      yl_ir_emit_binary(&p.b, init.fn, init.bb, "+", self_member(&p.b, init.fn, init.bb, init.self, "b"),
                        yl_ir_emit_load_slot(&p.b, init.fn, init.bb, x));
  // Stores through "C" while the property is declared, and later read, as "c", so writing a member
  // ignores case just as reading does.
  yl_ir_emit_member_set(&p.b, init.fn, init.bb, yl_ir_emit_load_slot(&p.b, init.fn, init.bb, init.self), "C",
                        sum);
  // A result that cannot be mistaken for the object: if NEW handed on what Init returns, Main
  // would answer 99 and the check on outcome.value would fail.
  yl_ir_emit_return(&p.b, init.fn, init.bb, yl_ir_emit_const_integer(&p.b, init.fn, init.bb, 99));
  const Program::Routine m = p.main();
  // The new object is kept in a slot because it is used four times: three member reads and the
  // return. Each use emits its own load.
  const uint32_t made = yl_ir_add_slot(&p.b, m.fn, "made", "ANY", YL_IR_STORAGE_LOCAL);
  yl_ir_emit_store_slot(&p.b, m.fn, m.bb, made,
                        yl_ir_emit_new_object(&p.b, m.fn, m.bb, point, "Point",
                                              {yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 40)}));
  std::vector<uint32_t> shown;
  // The loop runs while the program is built and emits three member reads in this order; the
  // program itself contains no loop. The handles are collected so that one print shows them on one
  // line.
  for (const char* name : {"a", "b", "c"})
    shown.push_back(
        yl_ir_emit_member_get(&p.b, m.fn, m.bb, yl_ir_emit_load_slot(&p.b, m.fn, m.bb, made), name));
  yl_ir_emit_print(&p.b, m.fn, m.bb, shown.data(), shown.size());
  yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_load_slot(&p.b, m.fn, m.bb, made));
  const Outcome outcome = p.run_main();
  ASSERT_TRUE(outcome.success) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.output, "1 2 42\n") << "b = a + 1, then Init stored b + 40 into c";
  EXPECT_EQ(outcome.value, "<Point object>") << "NEW answers the object, not Init's result";
}

// Builds the same class twice, once per variant. Without arguments the object is made and its
// property read; with one argument NEW fails, because there is no Init to receive it and the value
// must not be dropped silently.
TEST(VmObjects, ConstructionWithoutInitAcceptsNoArguments) {
  for (const bool with_argument : {false, true}) {
    Program p;
    const uint32_t plain = yl_ir_add_class(&p.b, "Plain", nullptr);
    p.integer_property(plain, "Plain", "v", 7);
    const Program::Routine m = p.main();
    const uint32_t object = with_argument
                                ? yl_ir_emit_new_object(&p.b, m.fn, m.bb, plain, "Plain",
                                                        {yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 1)})
                                : yl_ir_emit_new_object(&p.b, m.fn, m.bb, plain, "Plain", {});
    // When the argument is passed, NEW fails first and this read is not reached. Otherwise "V"
    // finds the property "v" and Main returns 7.
    yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_member_get(&p.b, m.fn, m.bb, object, "V"));
    const Outcome outcome = p.run_main();
    if (with_argument) {
      EXPECT_EQ(outcome.code, "YLR3002");
      EXPECT_EQ(outcome.message, "class 'Plain' has no Init method and accepts no constructor arguments");
    } else {
      EXPECT_TRUE(outcome.success) << outcome.message;
      // The integer that Main returns shows up as the exit code, so no print is needed to check
      // it.
      EXPECT_EQ(outcome.exit_code, 7);
    }
  }
}

/* Base { x = 10; Get() = THIS.x; Name() = "base"; Who() = THIS.Name() }, Derived AS Base { Name() = "derived"
 * }. */
void add_hierarchy(Program& p, uint32_t* base_out, uint32_t* derived_out) {
  // Class indices are handed back through the out parameters for NEW to use. Base must be complete
  // enough to be named by Derived, but the link between the two is made by name, not by index.
  const uint32_t base = yl_ir_add_class(&p.b, "Base", nullptr);
  p.integer_property(base, "Base", "x", 10);
  const Program::Routine get = p.method(base, "Base", "Get");
  yl_ir_emit_return(&p.b, get.fn, get.bb, self_member(&p.b, get.fn, get.bb, get.self, "x"));
  p.method_returning(base, "Base", "Name", "base");
  const Program::Routine who = p.method(base, "Base", "Who");
  // The call goes through THIS, so the method is looked up in the class of the actual object. For
  // a Derived object the inherited Who runs Derived's Name and answers "derived"; bound to Base,
  // it would answer "base". The lower-case "name" also checks that method lookup ignores case.
  yl_ir_emit_return(&p.b, who.fn, who.bb,
                    yl_ir_emit_call_method(&p.b, who.fn, who.bb,
                                           yl_ir_emit_load_slot(&p.b, who.fn, who.bb, who.self), "name", {}));
  // The base is given as "base" while the class was added as "Base", so finding a base class by
  // name ignores case as well.
  const uint32_t derived = yl_ir_add_class(&p.b, "Derived", "base");
  p.method_returning(derived, "Derived", "Name", "derived");
  *base_out = base;
  *derived_out = derived;
}

// Expected output by column: GET on a Derived object finds Base's Get, which reads the inherited x
// = 10; Who on the same object reaches the override, "derived"; Who on a Base object stays with
// "base".
TEST(VmObjects, MethodsAreFoundAlongTheBaseChainAndOverridden) {
  Program p;
  uint32_t base = 0, derived = 0;
  add_hierarchy(p, &base, &derived);
  const Program::Routine m = p.main();
  const uint32_t d = yl_ir_emit_new_object(&p.b, m.fn, m.bb, derived, "Derived", {});
  // "d" is the first slot added to Main and therefore index 0, which the two loads below use as a
  // literal. A slot added to Main ahead of this one would break them.
  yl_ir_emit_store_slot(&p.b, m.fn, m.bb, yl_ir_add_slot(&p.b, m.fn, "d", "ANY", YL_IR_STORAGE_LOCAL), d);
  const uint32_t o = yl_ir_emit_load_slot(&p.b, m.fn, m.bb, 0);
  const uint32_t o2 = yl_ir_emit_load_slot(&p.b, m.fn, m.bb, 0);
  // Spelled "GET" against a method declared as "Get", and not defined in Derived at all, so this
  // needs both the walk to the base class and the comparison without case.
  const uint32_t got = yl_ir_emit_call_method(&p.b, m.fn, m.bb, o, "GET", {});
  const uint32_t who = yl_ir_emit_call_method(&p.b, m.fn, m.bb, o2, "Who", {});
  const uint32_t b = yl_ir_emit_new_object(&p.b, m.fn, m.bb, base, "Base", {});
  const uint32_t base_who = yl_ir_emit_call_method(&p.b, m.fn, m.bb, b, "Who", {});
  yl_ir_emit_print(&p.b, m.fn, m.bb, {got, who, base_who});
  yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 0));
  const Outcome outcome = p.run_main();
  ASSERT_TRUE(outcome.success) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.output, "10 derived base\n");
}

/* Each level's property starts one above its base's, so an initializer that ran before its base's
 * property existed fails; a repeated name deep in a long chain is still refused. */
TEST(VmObjects, ALongBaseChainIsDefinedFromTheRootDown) {
  // Classes are C0 to C11 and each Pi starts as P(i-1) + 1 with P0 = 0, so P11 must come out as
  // 11. That holds only if all twelve initializers run from C0 downwards.
  constexpr int kLevels = 12;
  const struct {
    const char* last_property; /* the most derived class's own property */
    const char* expected;      /* output, or the error message */
  } cases[] = {{"P11", "11 0\n"}, {"p0", "property 'p0' is duplicated in class hierarchy 'C11'"}};
  for (const auto& c : cases) {
    Program p;
    std::vector<std::string> names;
    for (int i = 0; i < kLevels; ++i) names.push_back("C" + std::to_string(i));
    uint32_t cls = 0;
    for (int i = 0; i < kLevels; ++i) {
      // Each class names the previous one as its base, and only the root passes nullptr. After the
      // loop cls holds the most derived class, which is the one Main creates.
      cls = yl_ir_add_class(&p.b, names[i].c_str(), i == 0 ? nullptr : names[i - 1].c_str());
      // The last class takes its property name from the case. "P11" continues the series; "p0"
      // clashes with P0 in C0, eleven levels up and in different case. The message keeps the
      // spelling of the later declaration and names the class being created.
      const std::string property = i + 1 == kLevels ? c.last_property : "P" + std::to_string(i);
      // For i = 0 this yields "P-1", which goes unused because the lambda returns the constant 0
      // before it looks at `below`.
      const std::string below = "P" + std::to_string(i - 1);
      p.property(cls, names[i].c_str(), property.c_str(), "INTEGER",
                 [i, &below](YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t self) {
                   if (i == 0) return yl_ir_emit_const_integer(b, fn, bb, 0);
                   return yl_ir_emit_binary(b, fn, bb, "+", self_member(b, fn, bb, self, below.c_str()),
                                            yl_ir_emit_const_integer(b, fn, bb, 1));
                 });
    }
    const Program::Routine m = p.main();
    const uint32_t object = yl_ir_emit_new_object(&p.b, m.fn, m.bb, cls, names.back().c_str(), {});
    const uint32_t slot = yl_ir_add_slot(&p.b, m.fn, "o", "ANY", YL_IR_STORAGE_LOCAL);
    yl_ir_emit_store_slot(&p.b, m.fn, m.bb, slot, object);
    yl_ir_emit_print(
        &p.b, m.fn, m.bb,
        {yl_ir_emit_member_get(&p.b, m.fn, m.bb, yl_ir_emit_load_slot(&p.b, m.fn, m.bb, slot),
                               c.last_property),
         yl_ir_emit_member_get(&p.b, m.fn, m.bb, yl_ir_emit_load_slot(&p.b, m.fn, m.bb, slot), "P0")});
    yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 0));
    const Outcome outcome = p.run_main();
    // One comparison covers both cases: a successful run is judged by its output and a failed one
    // by its message. An unexpected failure in the first case therefore shows its message in the
    // test report.
    EXPECT_EQ(outcome.success ? outcome.output : outcome.message, c.expected) << c.last_property;
  }
}

TEST(VmObjects, OneCallSiteFollowsTheClassOfEachReceiver) {
  /* Call(o) = o.Name() is one call.method instruction; its cache must not keep the first class */
  Program p;
  uint32_t base = 0, derived = 0;
  add_hierarchy(p, &base, &derived);
  const uint32_t other = yl_ir_add_class(&p.b, "Other", nullptr);
  p.method_returning(other, "Other", "Name", "other");
  // A function of its own is what makes this a single call site. Emitting the method calls in
  // Main's build loop would give five separate instructions, each of which sees just one class.
  const uint32_t call = yl_ir_add_function(&p.b, YL_IR_FUNCTION_KIND_FUNCTION, "Call", "ANY");
  const uint32_t o = yl_ir_add_parameter(&p.b, call, "o", "ANY");
  const uint32_t cb = yl_ir_add_block(&p.b, call, "entry");
  yl_ir_emit_return(
      &p.b, call, cb,
      yl_ir_emit_call_method(&p.b, call, cb, yl_ir_emit_load_slot(&p.b, call, cb, o), "Name", {}));
  const Program::Routine m = p.main();
  std::vector<uint32_t> names;
  // The order matters: a base class, then its subclass, the same class again, an unrelated class
  // and finally the first one once more. A cached method kept from an earlier receiver would print
  // the wrong name in one of these places.
  for (uint32_t cls : {base, derived, derived, other, base}) {
    const uint32_t object = yl_ir_emit_new_object(&p.b, m.fn, m.bb, cls, "", {});
    // Every pass calls the same function, so the one call.method inside it runs five times with
    // changing receivers.
    names.push_back(yl_ir_emit_call_direct(&p.b, m.fn, m.bb, call, {object}));
  }
  yl_ir_emit_print(&p.b, m.fn, m.bb, names.data(), names.size());
  yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 0));
  const Outcome outcome = p.run_main();
  ASSERT_TRUE(outcome.success) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.output, "base derived derived other base\n");
}

/* Count(o, n) = n = 0 ? 0 : 1 + o.Count(o, n - 1) as a method of class R: recursion through call.method. */
Program recursive_method(int64_t depth) {
  Program p;
  const uint32_t r = yl_ir_add_class(&p.b, "R", nullptr);
  // Count takes only n; the object it recurses on is its own receiver. Count(2) is Count(1) + 1,
  // which is (Count(0) + 1) + 1 = 2, so the result equals the starting depth.
  const Program::Routine count = p.method(r, "R", "Count", {"n"});
  // Slot of the parameter n, the first one in Count; the receiver comes after it.
  const uint32_t n = 0;
  const uint32_t done = yl_ir_add_block(&p.b, count.fn, "done");
  const uint32_t more = yl_ir_add_block(&p.b, count.fn, "more");
  const uint32_t zero = yl_ir_emit_const_integer(&p.b, count.fn, count.bb, 0);
  const uint32_t is_zero = yl_ir_emit_binary(&p.b, count.fn, count.bb, "=",
                                             yl_ir_emit_load_slot(&p.b, count.fn, count.bb, n), zero);
  // Ends the entry block. At n = 0 control goes to "done", which returns 0 and stops the
  // recursion; any other value goes to "more". A negative depth would not reach zero by counting
  // down.
  yl_ir_emit_branch(&p.b, count.fn, count.bb, is_zero, done, more);
  yl_ir_emit_return(&p.b, count.fn, done, yl_ir_emit_const_integer(&p.b, count.fn, done, 0));
  const uint32_t one = yl_ir_emit_const_integer(&p.b, count.fn, more, 1);
  const uint32_t less =
      yl_ir_emit_binary(&p.b, count.fn, more, "-", yl_ir_emit_load_slot(&p.b, count.fn, more, n), one);
  // The recursive call is not in tail position, because 1 is still added to its result. Each
  // level's frame must therefore stay alive until the inner call returns, so Count(depth) holds
  // depth + 1 frames at its deepest point.
  const uint32_t inner = yl_ir_emit_call_method(
      &p.b, count.fn, more, yl_ir_emit_load_slot(&p.b, count.fn, more, count.self), "Count", {less});
  yl_ir_emit_return(
      &p.b, count.fn, more,
      yl_ir_emit_binary(&p.b, count.fn, more, "+", inner, yl_ir_emit_const_integer(&p.b, count.fn, more, 1)));
  const Program::Routine m = p.main();
  const uint32_t object = yl_ir_emit_new_object(&p.b, m.fn, m.bb, r, "R", {});
  yl_ir_emit_return(&p.b, m.fn, m.bb,
                    yl_ir_emit_call_method(&p.b, m.fn, m.bb, object, "Count",
                                           {yl_ir_emit_const_integer(&p.b, m.fn, m.bb, depth)}));
  return p;
}

TEST(VmObjects, DeepMethodRecursionStaysOffTheNativeStack) {
  // Needs 100001 frames of Count plus the one for Main. If each call of a method nested a native
  // call, a depth like this would put the test process itself at risk.
  Program deep = recursive_method(100000);
  const Outcome outcome = deep.run_main([](YLVmConfig& c) {
    // The limit is set well above the roughly 100000 frames needed, and the step limit is lifted,
    // so that neither bound can end the run before the recursion does.
    c.call_depth_limit = 200000;
    c.step_limit = UINT64_MAX;
  });
  ASSERT_TRUE(outcome.success) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.value, "100000");

  // The counterpart: 1000 levels against a limit of 50. The run must stop with an error that
  // quotes the configured limit, which shows that calls of methods are counted too.
  Program limited = recursive_method(1000);
  const Outcome stopped = limited.run_main([](YLVmConfig& c) { c.call_depth_limit = 50; });
  EXPECT_EQ(stopped.code, "YLR3008");
  EXPECT_EQ(stopped.message, "call depth limit of 50 was exceeded");
}

/* Main builds a closure over its slot n with body x * n, changes n afterwards and calls the closure. */
TEST(VmObjects, ClosuresShareCellsWithTheDefiningScope) {
  // With x = 5 the first value tells sharing from copying: n is 1 when the closure is made and 10
  // when it is called, so a shared cell gives 5 * 10 = 50 and a copy would give 5.
  Program p;
  const uint32_t block = yl_ir_add_function(&p.b, YL_IR_FUNCTION_KIND_CLOSURE, "<block>", "ANY");
  const uint32_t x = yl_ir_add_parameter(&p.b, block, "x", "ANY");
  const uint32_t captured = yl_ir_add_capture(&p.b, block, "n", "ANY");
  const uint32_t bb = yl_ir_add_block(&p.b, block, "entry");
  // The product is computed before the store that follows, so it uses the 10 set by Main and not
  // the 3 the block writes.
  const uint32_t product = yl_ir_emit_binary(&p.b, block, bb, "*", yl_ir_emit_load_slot(&p.b, block, bb, x),
                                             yl_ir_emit_load_slot(&p.b, block, bb, captured));
  /* the block also writes its capture: the defining scope sees it */
  yl_ir_emit_store_slot(&p.b, block, bb, captured, yl_ir_emit_const_integer(&p.b, block, bb, 3));
  yl_ir_emit_return(&p.b, block, bb, product);
  const Program::Routine m = p.main();
  const uint32_t n = yl_ir_add_slot(&p.b, m.fn, "n", "ANY", YL_IR_STORAGE_LOCAL);
  yl_ir_emit_store_slot(&p.b, m.fn, m.bb, n, yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 1));
  // The list holds slot indices, not loaded values: the closure is tied to the slot n itself. That
  // is why the store right after this line is still seen by the block.
  const uint32_t closure = yl_ir_emit_make_closure(&p.b, m.fn, m.bb, block, {n});
  yl_ir_emit_store_slot(&p.b, m.fn, m.bb, n, yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 10));
  const uint32_t first =
      yl_ir_emit_call_dynamic(&p.b, m.fn, m.bb, closure, {yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 5)});
  // This load must be emitted after the call. It then sees the 3 written by the block; emitted
  // earlier, it would read 10.
  const uint32_t after = yl_ir_emit_load_slot(&p.b, m.fn, m.bb, n);
  yl_ir_emit_print(&p.b, m.fn, m.bb, {first, after});
  yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 0));
  const Outcome outcome = p.run_main();
  ASSERT_TRUE(outcome.success) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.output, "50 3\n");
}

/* MakeAdder(base) returns {|x| x + base}; Main calls the block after MakeAdder's frame is gone, once
 * through call.dynamic and once through EVAL. */
TEST(VmObjects, ClosuresOutliveTheirDefiningFrame) {
  Program p;
  const uint32_t block = yl_ir_add_function(&p.b, YL_IR_FUNCTION_KIND_CLOSURE, "<adder>", "ANY");
  const uint32_t x = yl_ir_add_parameter(&p.b, block, "x", "ANY");
  // The capture is called "base" here but is filled from a slot named "start" in MakeAdder. The
  // two are matched by their position in the capture list, not by name.
  const uint32_t base = yl_ir_add_capture(&p.b, block, "base", "ANY");
  const uint32_t bb = yl_ir_add_block(&p.b, block, "entry");
  yl_ir_emit_return(&p.b, block, bb,
                    yl_ir_emit_binary(&p.b, block, bb, "+", yl_ir_emit_load_slot(&p.b, block, bb, x),
                                      yl_ir_emit_load_slot(&p.b, block, bb, base)));
  const uint32_t make = yl_ir_add_function(&p.b, YL_IR_FUNCTION_KIND_FUNCTION, "MakeAdder", "ANY");
  const uint32_t start = yl_ir_add_parameter(&p.b, make, "start", "ANY");
  const uint32_t mb = yl_ir_add_block(&p.b, make, "entry");
  // The captured slot is a parameter of the function that is about to return. Its value, 100, has
  // to live on with the closure, since both later calls add to it.
  yl_ir_emit_return(&p.b, make, mb, yl_ir_emit_make_closure(&p.b, make, mb, block, {start}));
  const Program::Routine m = p.main();
  const uint32_t adder = yl_ir_add_slot(&p.b, m.fn, "adder", "ANY", YL_IR_STORAGE_LOCAL);
  yl_ir_emit_store_slot(
      &p.b, m.fn, m.bb, adder,
      yl_ir_emit_call_direct(&p.b, m.fn, m.bb, make, {yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 100)}));
  const uint32_t one =
      yl_ir_emit_call_dynamic(&p.b, m.fn, m.bb, yl_ir_emit_load_slot(&p.b, m.fn, m.bb, adder),
                              {yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 1)});
  // The same closure is called a second time, now through the built-in. 2 + 100 = 102 shows that
  // the first call left the captured value in place and that EVAL passes its extra argument on to
  // the block.
  const uint32_t two = yl_ir_emit_call_builtin(
      &p.b, m.fn, m.bb, "EVAL",
      {yl_ir_emit_load_slot(&p.b, m.fn, m.bb, adder), yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 2)});
  yl_ir_emit_print(&p.b, m.fn, m.bb, {one, two});
  yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 0));
  const Outcome outcome = p.run_main();
  ASSERT_TRUE(outcome.success) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.output, "101 102\n");
}

/* Main stores into slot f a block capturing f whose body calls the block in f again: through EVAL
 * (a built-in, so each call nests natively) or as a MAP's callable member (a loop frame). Either way
 * the run ends in an error, not in native stack exhaustion. */
Outcome self_calling_block(bool through_eval, int64_t depth_limit) {
  Program p;
  const uint32_t block = yl_ir_add_function(&p.b, YL_IR_FUNCTION_KIND_CLOSURE, "<again>", "ANY");
  const uint32_t captured = yl_ir_add_capture(&p.b, block, "f", "ANY");
  const uint32_t bb = yl_ir_add_block(&p.b, block, "entry");
  // Loads whatever f holds when the block runs: the block itself in the EVAL variant, the MAP
  // around it in the other.
  const uint32_t self = yl_ir_emit_load_slot(&p.b, block, bb, captured);
  const uint32_t again = through_eval ? yl_ir_emit_call_builtin(&p.b, block, bb, "EVAL", {self})
                                      : yl_ir_emit_call_method(&p.b, block, bb, self, "Again", {});
  yl_ir_emit_return(&p.b, block, bb, again);
  const Program::Routine m = p.main();
  const uint32_t f = yl_ir_add_slot(&p.b, m.fn, "f", "ANY", YL_IR_STORAGE_LOCAL);
  // The closure is made before f has received a value. This works because it captures the slot,
  // not its content; the store below completes the loop, and the block finds itself in f when it
  // runs.
  const uint32_t closure = yl_ir_emit_make_closure(&p.b, m.fn, m.bb, block, {f});
  // For the member variant the block sits in a MAP under "Again", and f holds that MAP. The key
  // must match the name used in the two method calls exactly, because MAP keys are compared with
  // case.
  const uint32_t stored =
      through_eval ? closure
                   : yl_ir_emit_make_map(&p.b, m.fn, m.bb,
                                         {yl_ir_emit_const_string(&p.b, m.fn, m.bb, "Again"), closure});
  yl_ir_emit_store_slot(&p.b, m.fn, m.bb, f, stored);
  const uint32_t first = yl_ir_emit_load_slot(&p.b, m.fn, m.bb, f);
  // Starts the recursion. In the EVAL variant this first call is a call.dynamic and only the
  // nested ones go through the built-in.
  yl_ir_emit_return(&p.b, m.fn, m.bb,
                    through_eval ? yl_ir_emit_call_dynamic(&p.b, m.fn, m.bb, first, {})
                                 : yl_ir_emit_call_method(&p.b, m.fn, m.bb, first, "Again", {}));
  // The cast expects a depth limit that is not negative; a negative number would turn into a huge
  // unsigned limit.
  return p.run_main(
      [depth_limit](YLVmConfig& c) { c.call_depth_limit = static_cast<uint64_t>(depth_limit); });
}

TEST(VmObjects, EndlessBlockRecursionEndsInAnError) {
  // The call depth limit is set to a million so that the separate bound on nested native calls is
  // met first. Both bounds share the code YLR3008, so only the message tells which one stopped the
  // run.
  const Outcome eval = self_calling_block(true, 1000000);
  EXPECT_EQ(eval.code, "YLR3008");
  // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
  // test. The rest of the message is left open and printed if the check fails.
  EXPECT_EQ(eval.message.rfind("native call nesting ", 0), 0u) << eval.message;
  const Outcome member = self_calling_block(false, 100000);
  EXPECT_EQ(member.code, "YLR3008");
  EXPECT_EQ(member.message, "call depth limit of 100000 was exceeded") << "MAP members run in loop frames";
}

TEST(VmObjects, MapMembersUseExactKeysAndCallStoredBlocks) {
  Program p;
  const uint32_t block = yl_ir_add_function(&p.b, YL_IR_FUNCTION_KIND_CLOSURE, "<double>", "ANY");
  const uint32_t x = yl_ir_add_parameter(&p.b, block, "x", "ANY");
  const uint32_t bb = yl_ir_add_block(&p.b, block, "entry");
  yl_ir_emit_return(&p.b, block, bb,
                    yl_ir_emit_binary(&p.b, block, bb, "*", yl_ir_emit_load_slot(&p.b, block, bb, x),
                                      yl_ir_emit_const_integer(&p.b, block, bb, 2)));
  const Program::Routine m = p.main();
  const uint32_t map_slot = yl_ir_add_slot(&p.b, m.fn, "m", "ANY", YL_IR_STORAGE_LOCAL);
  // The list alternates keys and values: "Name" with "n", "Run" with the block. A braced list is
  // evaluated from left to right, so the operands are also emitted in that order.
  const uint32_t map = yl_ir_emit_make_map(
      &p.b, m.fn, m.bb,
      {yl_ir_emit_const_string(&p.b, m.fn, m.bb, "Name"), yl_ir_emit_const_string(&p.b, m.fn, m.bb, "n"),
       yl_ir_emit_const_string(&p.b, m.fn, m.bb, "Run"),
       yl_ir_emit_make_closure(&p.b, m.fn, m.bb, block, {})});
  yl_ir_emit_store_slot(&p.b, m.fn, m.bb, map_slot, map);
  // Each call emits another load of the MAP into Main, so every use below has its own operand.
  const auto load = [&] { return yl_ir_emit_load_slot(&p.b, m.fn, m.bb, map_slot); };
  const uint32_t exact = yl_ir_emit_member_get(&p.b, m.fn, m.bb, load(), "Name");
  // A key that differs only in case reads as NULL and is no error. Objects behave differently on
  // both points: their names ignore case, and an unknown member fails.
  const uint32_t other_case = yl_ir_emit_member_get(&p.b, m.fn, m.bb, load(), "name");
  // Calls the block stored under "Run" with 21 and gets 42. The block declares just x, so the MAP
  // is not handed to it as an additional argument.
  const uint32_t ran = yl_ir_emit_call_method(&p.b, m.fn, m.bb, load(), "Run",
                                              {yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 21)});
  yl_ir_emit_print(&p.b, m.fn, m.bb, {exact, other_case, ran});
  yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 0));
  const Outcome outcome = p.run_main();
  ASSERT_TRUE(outcome.success) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.output, "n NULL 42\n");
}

/* Two objects pointing at each other (and one at itself) become garbage when Main drops them. */
TEST(VmObjects, ObjectCyclesAreCollected) {
  Program p;
  const uint32_t node = yl_ir_add_class(&p.b, "Node", nullptr);
  yl_ir_add_property(&p.b, node, "peer", "ANY", YL_IR_NONE);
  // The objects are made in a separate procedure so that its local slots a and b are gone once it
  // returns. From then on the two objects are held only by each other's peer, which reference
  // counts alone would never release.
  const uint32_t link = yl_ir_add_function(&p.b, YL_IR_FUNCTION_KIND_PROCEDURE, "Link", "ANY");
  const uint32_t lb = yl_ir_add_block(&p.b, link, "entry");
  const uint32_t a = yl_ir_add_slot(&p.b, link, "a", "ANY", YL_IR_STORAGE_LOCAL);
  const uint32_t b = yl_ir_add_slot(&p.b, link, "b", "ANY", YL_IR_STORAGE_LOCAL);
  yl_ir_emit_store_slot(&p.b, link, lb, a, yl_ir_emit_new_object(&p.b, link, lb, node, "Node", {}));
  yl_ir_emit_store_slot(&p.b, link, lb, b, yl_ir_emit_new_object(&p.b, link, lb, node, "Node", {}));
  yl_ir_emit_member_set(&p.b, link, lb, yl_ir_emit_load_slot(&p.b, link, lb, a), "peer",
                        yl_ir_emit_load_slot(&p.b, link, lb, b));
  yl_ir_emit_member_set(&p.b, link, lb, yl_ir_emit_load_slot(&p.b, link, lb, b), "peer",
                        yl_ir_emit_load_slot(&p.b, link, lb, a));
  yl_ir_emit_return(&p.b, link, lb, yl_ir_emit_const_null(&p.b, link, lb));
  const Program::Routine m = p.main();
  yl_ir_emit_call_direct(&p.b, m.fn, m.bb, link, {});
  // The built-in's result is returned from Main and thus becomes the exit code. The collection has
  // to come after the call of Link, when the cycle is already unreachable.
  yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_call_builtin(&p.b, m.fn, m.bb, "GCCOLLECT", {}));
  const Outcome outcome = p.run_main();
  ASSERT_TRUE(outcome.success) << outcome.code << " " << outcome.message;
  // A lower bound and not an exact number, so the test still holds if the collector counts further
  // objects in the same run.
  EXPECT_GE(outcome.exit_code, 2) << "both objects of the cycle are collected";
}

/* ---- Errors ---------------------------------------------------------------------------------------- */

struct ErrorCase {
  // Used only to label a failed check, so that the report tells which row of the table went wrong.
  const char* name;
  std::function<void(Program&, const Program::Routine&)> build; /* emits into Main, which returns NULL */
  const char* code;
  // Compared as a whole, not as a prefix, so a changed wording must be followed here.
  const char* message;
  int line; /* 0: not checked */
};

void emit_new(Program& p, const Program::Routine& m, uint32_t cls) {
  // The handle of the new object is dropped because the cases using this helper expect creation
  // itself to fail.
  yl_ir_emit_new_object(&p.b, m.fn, m.bb, cls, "", {});
}

uint32_t plain_object(Program& p, const Program::Routine& m) {
  // Adds the class on every call, so a case should use this helper once per program. Thing has one
  // property and one method, enough to tell an unknown name from a method that is read like a
  // property.
  const uint32_t cls = yl_ir_add_class(&p.b, "Thing", nullptr);
  p.integer_property(cls, "Thing", "size", 1);
  p.method_returning(cls, "Thing", "Init", "done");
  return yl_ir_emit_new_object(&p.b, m.fn, m.bb, cls, "Thing", {});
}

uint32_t codeblock_map(Program& p, const Program::Routine& m, const char* key, uint32_t value) {
  // Makes a MAP with a single entry. The value is a handle already emitted into Main; the cases
  // pass integers and strings to get MAPs that lack what the operation needs.
  return yl_ir_emit_make_map(&p.b, m.fn, m.bb, {yl_ir_emit_const_string(&p.b, m.fn, m.bb, key), value});
}

// Each row emits its failing operation into Main, and the test closes Main afterwards. Rows may
// add classes and functions of their own, since each gets a fresh Program. Errors of the same code
// are told apart by their text, which mostly repeats names in the spelling used by the failing
// operation.
const ErrorCase kErrors[] = {
    {"duplicated property along the chain",
     [](Program& p, const Program::Routine& m) {
       const uint32_t base = yl_ir_add_class(&p.b, "Base", nullptr);
       p.integer_property(base, "Base", "Size", 1);
       const uint32_t derived = yl_ir_add_class(&p.b, "Derived", "Base");
       yl_ir_builder_at(&p.b, nullptr, 12, 3);
       yl_ir_add_property(&p.b, derived, "size", "ANY", YL_IR_NONE);
       emit_new(p, m, derived);
     },
     "YLR3014", "property 'size' is duplicated in class hierarchy 'Derived'", 12},
    {"cyclic inheritance",
     [](Program& p, const Program::Routine& m) {
       // A names B as its base before B has been added. That is accepted while building because
       // bases are given by name; the cycle is reported only when an object is created.
       const uint32_t a = yl_ir_add_class(&p.b, "A", "B");
       yl_ir_add_class(&p.b, "B", "A");
       emit_new(p, m, a);
     },
     "YLR3014", "invalid or cyclic class inheritance while creating an object", 0},
    {"initializer of the wrong type",
     [](Program& p, const Program::Routine& m) {
       const uint32_t cls = yl_ir_add_class(&p.b, "Typed", nullptr);
       yl_ir_builder_at(&p.b, nullptr, 7, 5);
       p.property(cls, "Typed", "count", "INTEGER", [](YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t) {
         return yl_ir_emit_const_string(b, fn, bb, "many");
       });
       yl_ir_builder_at(&p.b, nullptr, 20, 1);
       emit_new(p, m, cls);
     },
     "YLR3004", "cannot initialize property 'count' of type INTEGER with STRING", 7},
    {"class-typed property refusing an INTEGER",
     [](Program& p, const Program::Routine& m) {
       // The property's type is the class itself. The message speaks of OBJECT, not of Holder,
       // because it names the kind of value that was expected.
       const uint32_t cls = yl_ir_add_class(&p.b, "Holder", nullptr);
       p.property(cls, "Holder", "other", "Holder", [](YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t) {
         return yl_ir_emit_const_integer(b, fn, bb, 5);
       });
       emit_new(p, m, cls);
     },
     "YLR3004", "cannot initialize property 'other' of type OBJECT with INTEGER", 0},
    {"failing initializer",
     [](Program& p, const Program::Routine& m) {
       const uint32_t cls = yl_ir_add_class(&p.b, "Broken", nullptr);
       // The initializer fails while it runs, by reading a member of the integer 1. Its own error
       // reaches the caller unchanged instead of being replaced by one about the property.
       p.property(cls, "Broken", "v", "ANY", [](YLIrBuilder* b, uint32_t fn, uint32_t bb, uint32_t) {
         return yl_ir_emit_member_get(b, fn, bb, yl_ir_emit_const_integer(b, fn, bb, 1), "x");
       });
       emit_new(p, m, cls);
     },
     "YLR3014", "member access requires MAP or OBJECT, received INTEGER", 0},
    {"method read as a member",
     [](Program& p, const Program::Routine& m) {
       // "init" finds the method Init without regard to case. The name exists, so the error asks
       // for parentheses and does not claim that the member is unknown.
       yl_ir_emit_member_get(&p.b, m.fn, m.bb, plain_object(p, m), "init");
     },
     "YLR3014", "METHOD 'init' must be invoked with parentheses", 0},
    {"unknown member",
     [](Program& p, const Program::Routine& m) {
       yl_ir_emit_member_get(&p.b, m.fn, m.bb, plain_object(p, m), "Colour");
     },
     "YLR3014", "class 'Thing' has no property or method named 'Colour'", 0},
    {"member of a number",
     [](Program& p, const Program::Routine& m) {
       yl_ir_emit_member_get(&p.b, m.fn, m.bb, yl_ir_emit_const_number(&p.b, m.fn, m.bb, 1.5), "x");
     },
     "YLR3014", "member access requires MAP or OBJECT, received NUMBER", 0},
    {"unknown method",
     [](Program& p, const Program::Routine& m) {
       yl_ir_emit_call_method(&p.b, m.fn, m.bb, plain_object(p, m), "Fly", {});
     },
     "YLR3014", "class 'Thing' has no method named 'Fly'", 0},
    {"method of a string",
     [](Program& p, const Program::Routine& m) {
       yl_ir_emit_call_method(&p.b, m.fn, m.bb, yl_ir_emit_const_string(&p.b, m.fn, m.bb, "s"), "Len", {});
     },
     "YLR3014", "method call requires OBJECT or MAP receiver, received STRING", 0},
    {"MAP without the callable member",
     [](Program& p, const Program::Routine& m) {
       // The key is "run" and the call asks for "Run". The exact comparison makes the member
       // missing, so the kind of the stored value does not come into play; the next case has the
       // right key and fails on that value.
       const uint32_t map = codeblock_map(p, m, "run", yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 1));
       yl_ir_emit_call_method(&p.b, m.fn, m.bb, map, "Run", {});
     },
     "YLR3014", "MAP has no callable member named 'Run'", 0},
    {"MAP member that is no code block",
     [](Program& p, const Program::Routine& m) {
       const uint32_t map = codeblock_map(p, m, "Run", yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 1));
       yl_ir_emit_call_method(&p.b, m.fn, m.bb, map, "Run", {});
     },
     "YLR3015", "value is not a YVM code block", 0},
    {"dynamic call of a non-block",
     [](Program& p, const Program::Routine& m) {
       yl_ir_emit_call_dynamic(&p.b, m.fn, m.bb, yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 3), {});
     },
     "YLR3015", "value is not a YVM code block", 0},
    {"code block with the wrong arity",
     [](Program& p, const Program::Routine& m) {
       // The block takes no parameters and the call passes one argument. The count is checked
       // before the body runs, and the message uses the function's name from the builder.
       const uint32_t block = yl_ir_add_function(&p.b, YL_IR_FUNCTION_KIND_CLOSURE, "<b>", "ANY");
       const uint32_t bb = yl_ir_add_block(&p.b, block, "entry");
       yl_ir_emit_return(&p.b, block, bb, yl_ir_emit_const_null(&p.b, block, bb));
       yl_ir_emit_call_dynamic(&p.b, m.fn, m.bb, yl_ir_emit_make_closure(&p.b, m.fn, m.bb, block, {}),
                               {yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 3)});
     },
     "YLR3002", "code block '<b>' expects 0 arguments but received 1", 0},
    {"Init with the wrong arity",
     [](Program& p, const Program::Routine& m) {
       // Init exists but wants one argument, so this differs from the class without Init: the
       // message names the method as Class.Method and gives both counts.
       const uint32_t cls = yl_ir_add_class(&p.b, "Pair", nullptr);
       const Program::Routine init = p.method(cls, "Pair", "Init", {"a"});
       yl_ir_emit_return(&p.b, init.fn, init.bb, yl_ir_emit_const_null(&p.b, init.fn, init.bb));
       emit_new(p, m, cls);
     },
     "YLR3002", "method 'Pair.Init' expects 1 argument but received 0", 0},
    {"ComboBox member of a control without Items",
     [](Program& p, const Program::Routine& m) {
       // A MAP whose "Type" is "combobox" is treated as a control, in lower case too, and
       // ItemCount is then answered by the control code. As the MAP has no Items, the read fails
       // with that code's error instead of giving NULL like a plain MAP.
       const uint32_t map =
           codeblock_map(p, m, "Type", yl_ir_emit_const_string(&p.b, m.fn, m.bb, "combobox"));
       yl_ir_emit_member_get(&p.b, m.fn, m.bb, map, "ItemCount");
     },
     "QFC5100", "ComboBox member access failed", 0},
    {"ComboBox method of a control without Items",
     [](Program& p, const Program::Routine& m) {
       // The control kind is recognised under this key as well as under "Type" and "ControlType",
       // which the neighbouring cases use. The method name is given in lower case and still
       // reaches the control code.
       const uint32_t map =
           codeblock_map(p, m, "__QarviControlKind", yl_ir_emit_const_string(&p.b, m.fn, m.bb, "ComboBox"));
       yl_ir_emit_call_method(&p.b, m.fn, m.bb, map, "additem", {});
     },
     "QFC5100", "form control method invocation failed", 0},
    {"Graph control without its graph",
     [](Program& p, const Program::Routine& m) {
       const uint32_t map =
           codeblock_map(p, m, "ControlType", yl_ir_emit_const_string(&p.b, m.fn, m.bb, "Graph"));
       yl_ir_emit_member_get(&p.b, m.fn, m.bb, map, "Nodes");
     },
     "QGR5006", "Graph control is not bound to its runtime controller", 0},
};

TEST(VmObjects, EveryFailureHasItsCodeAndText) {
  for (const ErrorCase& c : kErrors) {
    Program p;
    const Program::Routine m = p.main();
    // Has to run between creating Main and emitting its return, because the return ends the entry
    // block. The NULL result is not reached in a correct run, since each row fails before it.
    c.build(p, m);
    yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_const_null(&p.b, m.fn, m.bb));
    const Outcome outcome = p.run_main();
    EXPECT_FALSE(outcome.success) << c.name;
    EXPECT_EQ(outcome.code, c.code) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    // Rows with 0 skip the position check, because they set no source position of their own.
    if (c.line != 0) {
      EXPECT_NE(outcome.stack.find("@" + std::to_string(c.line) + ":"), std::string::npos)
          << c.name << ": " << outcome.stack;
    }
  }
}

TEST(VmObjects, PlainMembersOfAControlStayPlain) {
  Program p;
  const Program::Routine m = p.main();
  // The MAP counts as a ComboBox control, yet "Label" is an ordinary key. It must come back
  // unchanged, without the error that ItemCount gives on a control lacking Items.
  const uint32_t map = yl_ir_emit_make_map(&p.b, m.fn, m.bb,
                                           {yl_ir_emit_const_string(&p.b, m.fn, m.bb, "Type"),
                                            yl_ir_emit_const_string(&p.b, m.fn, m.bb, "ComboBox"),
                                            yl_ir_emit_const_string(&p.b, m.fn, m.bb, "Label"),
                                            yl_ir_emit_const_string(&p.b, m.fn, m.bb, "pick")});
  yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_member_get(&p.b, m.fn, m.bb, map, "Label"));
  const Outcome outcome = p.run_main();
  ASSERT_TRUE(outcome.success) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.value, "pick");
}

TEST(VmObjects, HasMethodSeesBaseClasses) {
  Program p;
  uint32_t base = 0, derived = 0;
  add_hierarchy(p, &base, &derived);
  const Program::Routine m = p.main();
  std::vector<uint32_t> answers;
  // "get" is defined only in Base and written in different case, "Name" is defined in both
  // classes, and "Fly" in neither. The last one must answer false and not raise the error a call
  // would.
  for (const char* name : {"get", "Name", "Fly"}) {
    const uint32_t object = yl_ir_emit_new_object(&p.b, m.fn, m.bb, derived, "Derived", {});
    answers.push_back(yl_ir_emit_call_builtin(&p.b, m.fn, m.bb, "HASMETHOD",
                                              {object, yl_ir_emit_const_string(&p.b, m.fn, m.bb, name)}));
  }
  yl_ir_emit_print(&p.b, m.fn, m.bb, answers.data(), answers.size());
  yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_const_integer(&p.b, m.fn, m.bb, 0));
  const Outcome outcome = p.run_main();
  ASSERT_TRUE(outcome.success) << outcome.code << " " << outcome.message;
  EXPECT_EQ(outcome.output, ".T. .T. .F.\n");
}

/* Class metadata describes the class's own members: property names and types, method return types and
 * parameter names; inherited members stay with the base class. Two objects share one metadata record. */
TEST(VmObjects, ObjectsCarryTheMetadataOfTheirOwnClass) {
  Program p;
  const uint32_t base = yl_ir_add_class(&p.b, "Shape", nullptr);
  p.integer_property(base, "Shape", "sides", 0);
  const uint32_t square = yl_ir_add_class(&p.b, "Square", "Shape");
  yl_ir_add_property(&p.b, square, "side", "NUMBER", YL_IR_NONE);
  const uint32_t scale = yl_ir_add_method(&p.b, square, "Scale", "NUMBER");
  yl_ir_add_parameter(&p.b, scale, "factor", "NUMBER");
  yl_ir_add_parameter(&p.b, scale, "origin", "ANY");
  // The receiver is added after both parameters, as in Program::method. It is not a parameter for
  // the metadata, which is why parameter_count is 2 further down.
  yl_ir_add_receiver(&p.b, scale, "THIS", "Square");
  const uint32_t sb = yl_ir_add_block(&p.b, scale, "entry");
  yl_ir_emit_return(&p.b, scale, sb, yl_ir_emit_const_number(&p.b, scale, sb, 1.0));
  const Program::Routine m = p.main();
  const uint32_t first = yl_ir_emit_new_object(&p.b, m.fn, m.bb, square, "Square", {});
  const uint32_t second = yl_ir_emit_new_object(&p.b, m.fn, m.bb, square, "Square", {});
  // Returning both objects in one array lets the test inspect them after a single run.
  yl_ir_emit_return(&p.b, m.fn, m.bb, yl_ir_emit_make_array(&p.b, m.fn, m.bb, {first, second}));
  // The session is set up by hand because the checks need the live result value and its metadata,
  // while the harness hands back an Outcome with text and codes.
  YLBytecodeModule* module = encode(&p.b);
  YLVm* vm = yl_vm_create(nullptr, nullptr);
  YLVmEngineConfig config{};
  // Attaching comes before the session is created, and the same config is given to both steps. The
  // teardown at the end undoes them in reverse.
  ASSERT_EQ(yl_vm_internal_attach_session(vm, &config), 0u);
  YLValue error = yl_value_null();
  YLVmEngineSession* session = yl_vm_engine_session_create(yl_vm_context(vm), module, &config, &error);
  ASSERT_NE(session, nullptr);
  YLVmExecutionResult result{};
  yl_vm_engine_session_call(&result, session, yl_vm_engine_session_find_function(session, "Main"), nullptr,
                            0);
  ASSERT_TRUE(result.success);
  // Values of the result are examined between entering and leaving the VM's context. The call of
  // Main above is made outside this pair.
  ASSERT_EQ(yl_execution_context_enter(yl_vm_context(vm)), 0u);
  const YLValue* one = yl_array_at(&result.value, 0);
  const YLValue* two = yl_array_at(&result.value, 1);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  YLClassMetadata* metadata = yl_value_class_metadata(one);
  ASSERT_NE(metadata, nullptr);
  // Compares the pointers, not the contents: two equal but separate records would fail here.
  EXPECT_EQ(metadata, yl_value_class_metadata(two)) << "built once per class";
  EXPECT_STREQ(yl_class_metadata_name(metadata), "Square");
  EXPECT_STREQ(yl_class_metadata_base_name(metadata), "Shape");
  // One property, not two: "sides" belongs to Shape and is not repeated in Square's metadata. The
  // object itself, checked below, does hold both.
  ASSERT_EQ(yl_class_metadata_property_count(metadata), 1u);
  EXPECT_STREQ(yl_class_metadata_property(metadata, 0)->name, "side");
  EXPECT_STREQ(yl_class_metadata_property(metadata, 0)->type_name, "NUMBER");
  ASSERT_EQ(yl_class_metadata_method_count(metadata), 1u);
  const YLMethodDescriptor* method = yl_class_metadata_method(metadata, 0);
  EXPECT_STREQ(method->name, "Scale");
  EXPECT_STREQ(method->return_type_name, "NUMBER");
  ASSERT_EQ(method->parameter_count, 2u);
  EXPECT_STREQ(method->parameter_names[0], "factor");
  EXPECT_STREQ(method->parameter_names[1], "origin");
  const YLObject* object = yl_value_as_object(one);
  ASSERT_EQ(object->property_count, 2u) << "inherited properties come first";
  EXPECT_STREQ(object->properties[0].name, "sides");
  EXPECT_STREQ(object->properties[1].name, "side");
  // The identity is split into two halves. Joining them with OR passes if at least one is not
  // zero, so a value that happens to have one empty half is accepted.
  EXPECT_NE(object->module_id_high | object->module_id_low, 0u) << "the defining module's identity";
  yl_execution_context_leave(yl_vm_context(vm));
  // The result is freed while its session still exists; then the session goes, the VM is detached,
  // and the module is freed only after the session that used it. The VM is destroyed last.
  yl_vm_execution_result_free(&result);
  EXPECT_EQ(yl_vm_engine_session_destroy(session), 0u);
  yl_vm_internal_detach_session(vm);
  yl_bytecode_module_free(module);
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
}

/* Native-resource receivers go to the value family of their type name; a family not part of this
 * engine build fails with its own code, a REGEX made by someone else than its family has no payload for
 * its methods, and a REGEX (which has methods only) fails a member read as a plain kind error. */
TEST(VmObjects, NativeResourceReceiversFailWithTheirFamilysCode) {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "families.qv");
  // Both functions read their receiver from this global, so one module and one session serve all
  // the cases. The test only exchanges the value of R between the calls.
  yl_ir_add_global(&b, "R", "ANY");
  const uint32_t read = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "ReadMember", "ANY");
  const uint32_t rb = yl_ir_add_block(&b, read, "entry");
  yl_ir_emit_return(&b, read, rb,
                    yl_ir_emit_member_get(&b, read, rb, yl_ir_emit_load_global(&b, read, rb, "R"), "State"));
  const uint32_t call = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "CallMethod", "ANY");
  const uint32_t cb = yl_ir_add_block(&b, call, "entry");
  yl_ir_emit_return(
      &b, call, cb,
      yl_ir_emit_call_method(&b, call, cb, yl_ir_emit_load_global(&b, call, cb, "R"), "Lock", {}));
  YLBytecodeModule* module = encode(&b);
  ASSERT_NE(module, nullptr);
  YLVm* vm = yl_vm_create(nullptr, nullptr);
  YLVmEngineConfig config{};
  ASSERT_EQ(yl_vm_internal_attach_session(vm, &config), 0u);
  YLValue error = yl_value_null();
  YLVmEngineSession* session = yl_vm_engine_session_create(yl_vm_context(vm), module, &config, &error);
  ASSERT_NE(session, nullptr);
  const YLIrFunction* read_function = yl_vm_engine_session_find_function(session, "ReadMember");
  const YLIrFunction* call_function = yl_vm_engine_session_find_function(session, "CallMethod");

  // Expected outcome of the two operations on one type name: reading a member and calling a
  // method. They are kept apart because a family may answer just one of them, as the REGEX row
  // shows.
  struct FamilyCase {
    const char* type_name;
    const char* member_code;
    const char* member_message;
    const char* method_code;
    const char* method_message;
  };
  // Resources that merely carry the type names of MUTEX, CHANNEL or TASK values belong to no family.
  const FamilyCase cases[] = {
      {"qarvi.mutex", "YLR3014", "member access requires MAP or OBJECT, received NATIVE_RESOURCE", "YLR3014",
       "method call requires OBJECT or MAP receiver, received NATIVE_RESOURCE"},
      {"qarvi.channel", "YLR3014", "member access requires MAP or OBJECT, received NATIVE_RESOURCE",
       "YLR3014", "method call requires OBJECT or MAP receiver, received NATIVE_RESOURCE"},
      {"qarvi.task", "YLR3014", "member access requires MAP or OBJECT, received NATIVE_RESOURCE", "YLR3014",
       "method call requires OBJECT or MAP receiver, received NATIVE_RESOURCE"},
      {"QARVI.REGEX", "YLR3014", "member access requires MAP or OBJECT, received NATIVE_RESOURCE", "QRG1501",
       "compiled REGEX is unavailable in the current runtime or thread"},
      // A DATABASE or WEBSOCKET resource without its payload is no such value: the family's "required"
      // errors.
      {"qarvi.database.connection", "QDB4001", "database and member name are required", "QDB4001",
       "database method invocation is invalid"},
      {"qarvi.websocket.client", "QWS5001", "WEBSOCKET and member name are required", "QWS5001",
       "invalid WEBSOCKET method invocation"},
      // GRAPH and IMAGE values whose payload is not handed out here fall through to the kind rules.
      {"qarvi.graph", "YLR3014", "member access requires MAP or OBJECT, received NATIVE_RESOURCE", "YLR3014",
       "method call requires OBJECT or MAP receiver, received NATIVE_RESOURCE"},
      {"QARVI.IMAGE", "YLR3014", "member access requires MAP or OBJECT, received NATIVE_RESOURCE", "YLR3014",
       "method call requires OBJECT or MAP receiver, received NATIVE_RESOURCE"},
      {"qarvi.unknown", "YLR3014", "member access requires MAP or OBJECT, received NATIVE_RESOURCE",
       "YLR3014", "method call requires OBJECT or MAP receiver, received NATIVE_RESOURCE"},
  };
  for (const FamilyCase& c : cases) {
    ASSERT_EQ(yl_execution_context_enter(yl_vm_context(vm)), 0u);
    // Only the size and the type name are filled in; the pointers are null and the numbers 0. The
    // resource thus has a family's name and nothing behind it, which is what the expected errors
    // depend on.
    YLNativeResourceDescriptor descriptor{sizeof descriptor, 0, c.type_name, nullptr, nullptr, nullptr, 0, 0};
    YLValue resource = yl_native_resource_create(yl_vm_context(vm), &descriptor, nullptr);
    ASSERT_EQ(resource.kind, YL_VALUE_NATIVE_RESOURCE) << c.type_name;
    ASSERT_EQ(yl_vm_engine_session_set_global(session, "R", &resource, nullptr), 0u);
    // Gives up the test's own reference at once. The global keeps the resource alive for the two
    // calls below, and the next pass replaces it.
    yl_value_release(&resource);
    yl_execution_context_leave(yl_vm_context(vm));
    // Runs ReadMember first and CallMethod second on the same resource. The first is expected to
    // fail, so the second also shows that the session can still be used after an error.
    for (const bool method : {false, true}) {
      YLVmExecutionResult result{};
      yl_vm_engine_session_call(&result, session, method ? call_function : read_function, nullptr, 0);
      Outcome outcome;
      vmtest::take(outcome, result);
      EXPECT_EQ(outcome.code, method ? c.method_code : c.member_code) << c.type_name;
      // Tests only the start of the message, so a family may append details to its text. The code
      // above is compared in full.
      EXPECT_EQ(outcome.message.rfind(method ? c.method_message : c.member_message, 0), 0u)
          << c.type_name << ": " << outcome.message;
    }
  }
  // Overwrites R so that the last resource is no longer held by the global when the session is
  // destroyed.
  const YLValue null = yl_value_null();
  EXPECT_EQ(yl_vm_engine_session_set_global(session, "R", &null, nullptr), 0u);
  EXPECT_EQ(yl_vm_engine_session_destroy(session), 0u);
  yl_vm_internal_detach_session(vm);
  yl_bytecode_module_free(module);
  EXPECT_EQ(yl_vm_destroy(vm), 0u);
}

}  // namespace
