// A small engine behind the dispatcher's hooks for the built-in tests: a two-frame call stack, the test
// runtime's execution context, a table of classes (name, base, methods), a method test over it and a
// code-block call that records its arguments. Calls go through call_builtin and come back as a Result.
#ifndef QARVI_TESTS_BUILTINS_SUPPORT_CORE_BUILTIN_FIXTURE_H
#define QARVI_TESTS_BUILTINS_SUPPORT_CORE_BUILTIN_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "builtins/core/builtin_dispatch.h"
#include "builtins/support/entered_runtime.h"
#include "runtime/decimal.h"
#include "runtime/platform.h"

namespace builtins_test {

// The completion of one call; releases its value.
class Result {
 public:
  // The Result takes over the one reference held in the completion, so the caller must not release
  // the value as well.
  explicit Result(YLVmCompletion completion) : completion_(completion) {}
  Result(Result&& other) noexcept : completion_(other.completion_) {
    // The copied completion still points at the same value, so the source is set to null.
    // Otherwise both destructors would release it.
    other.completion_.value = yl_value_null();
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { yl_value_release(&completion_.value); }

  bool ok() const { return completion_.status == YL_VM_COMPLETION_NORMAL; }
  const YLValue& value() const { return completion_.value; }
  std::string text() const {
    // Built from pointer and length, so zero bytes inside the string are kept.
    return {yl_value_string_data(&completion_.value), yl_value_string_length(&completion_.value)};
  }
  const YLRuntimeError* error() const { return yl_value_as_error(&completion_.value); }
  // The placeholder lets a comparison with an expected code fail with readable text when the call
  // gave no error.
  std::string code() const { return error() != nullptr ? error()->code : "<no error>"; }
  std::string message() const { return error() != nullptr ? error()->message : "<no error>"; }

 private:
  YLVmCompletion completion_;
};

struct FakeClass {
  std::string name;
  std::string base;
  std::vector<std::string> methods;
};

class CoreBuiltinTest : public EnteredRuntime {
 protected:
  void SetUp() override {
    EnteredRuntime::SetUp();
    // The hooks below are lambdas without captures, so this pointer is their only way back to the
    // fixture.
    hooks_.engine = this;
    hooks_.call_stack = [](void* engine) -> const YLCallStackLink* {
      return &static_cast<CoreBuiltinTest*>(engine)->inner_;
    };
    hooks_.execution_context = [](void* engine) { return static_cast<CoreBuiltinTest*>(engine)->context_; };
    hooks_.origin_path = [](void*, YLSourceLocation) { return "/app/main.qbc"; };
    // The view borrows the class record and its base name from classes_, so adding or removing
    // classes while a view is in use can leave it dangling.
    hooks_.find_class = [](void* engine, const char* name, YLBuiltinClassView* view) {
      const FakeClass* found = static_cast<CoreBuiltinTest*>(engine)->find_class(name);
      if (found == nullptr) return false;
      *view = YLBuiltinClassView{found, found->base.c_str(), found->methods.size(),
                                 [](const void* handle, uint64_t index) {
                                   // The index is not checked here; it must stay below the method
                                   // count given in the view.
                                   return static_cast<const FakeClass*>(handle)->methods[index].c_str();
                                 }};
      return true;
    };
    // Computed when called, so classes a test adds after SetUp count too: three classes give 4.
    hooks_.class_limit = [](void* engine) {
      return static_cast<uint64_t>(static_cast<CoreBuiltinTest*>(engine)->classes_.size() + 1);
    };
    hooks_.has_method = [](void* engine, const YLValue* object, const char* method) {
      auto* self = static_cast<CoreBuiltinTest*>(engine);
      const FakeClass* cls = self->find_class(yl_value_as_object(object)->class_name);
      // The bound ends the walk when bases form a cycle. With A based on B and B on A, it visits
      // A, B and A again, then answers false.
      for (size_t walked = 0; cls != nullptr && walked <= self->classes_.size(); ++walked) {
        for (const std::string& name : cls->methods)
          if (yl_ascii_iequal(name.c_str(), method)) return true;
        // An empty or unknown base name finds no class and ends the walk, provided no class has an
        // empty name.
        cls = self->find_class(cls->base.c_str());
      }
      return false;
    };
    hooks_.invoke_codeblock = [](void* engine, const YLValue* block, const YLValue* arguments, size_t count,
                                 YLSourceLocation location) {
      auto* self = static_cast<CoreBuiltinTest*>(engine);
      self->codeblock_calls_ += 1;
      // Only the latest call's arguments are kept, while codeblock_calls_ goes on counting. Both
      // are updated before the failure switch, so a failing call is recorded too.
      self->codeblock_arguments_.clear();
      for (size_t i = 0; i < count; ++i) self->codeblock_arguments_.push_back(text_of(arguments[i]));
      if (self->codeblock_fails_)
        return yl_vm_completion_error(make_runtime_error(nullptr, "YLR3099", location, "block failed"));
      // The block itself is the result, as a copy with its own reference, since the caller's block
      // is only borrowed.
      return yl_vm_completion_normal(yl_value_copy(*block));
    };
  }

  void TearDown() override {
    // Values are released before the base class tears down the runtime they were made in.
    for (YLValue& value : owned_) yl_value_release(&value);
    owned_.clear();
    EnteredRuntime::TearDown();
  }

  // Keeps a value alive until the end of the test and hands it back (borrowed).
  YLValue own(YLValue value) {
    // The list now holds the caller's reference. Owning the same reference twice, or releasing the
    // returned value, would release it once too often.
    owned_.push_back(value);
    return value;
  }
  YLValue str(const char* text) { return own(yl_value_string(text)); }
  YLValue str_n(const char* bytes, size_t length) { return own(yl_value_string_n(bytes, length)); }
  YLValue dec(const char* text) {
    bool ok = false;
    YLValue value = yl_value_decimal(text, &ok);
    EXPECT_TRUE(ok) << text;
    return own(value);
  }
  YLValue array_of(std::initializer_list<YLValue> elements) {
    YLValue array = yl_value_array();
    // Each element is copied because the array releases its elements, while the originals still
    // belong to whoever made them.
    for (const YLValue& element : elements) EXPECT_TRUE(yl_array_append(&array, yl_value_copy(element)));
    return own(array);
  }

  // The arguments are not released here, so a value that holds a reference should be passed
  // through own first.
  Result call(const char* name, std::vector<YLValue> arguments = {}) {
    YLVmCompletion completion{};
    call_builtin(&completion, &hooks_, name, arguments.data(), arguments.size(), kCallSite);
    return Result(completion);
  }

  const FakeClass* find_class(const char* name) const {
    // Names match without regard to ASCII case, and the first match wins, so a later duplicate is
    // not reached. The pointer is valid only until classes_ changes.
    for (const FakeClass& cls : classes_)
      if (yl_ascii_iequal(cls.name.c_str(), name)) return &cls;
    return nullptr;
  }

  static constexpr YLSourceLocation kCallSite{"main.q", 40, 4, 9};

  YLBuiltinEngineHooks hooks_{};
  YLCallStackLink outer_{"Main", {"<entry>", 0, 1, 1}, nullptr};
  // The call_stack hook hands out this frame, so a walk sees Report first and then its caller
  // Main.
  YLCallStackLink inner_{"Report", {"main.q", 20, 2, 3}, &outer_};
  std::vector<FakeClass> classes_;
  std::vector<YLValue> owned_;
  int codeblock_calls_ = 0;
  bool codeblock_fails_ = false;
  std::vector<std::string> codeblock_arguments_;
};

}  // namespace builtins_test

#endif
