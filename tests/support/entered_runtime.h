// A fresh runtime entered on the test thread for one test, with a leak check at the end: every value
// body and cell the test made must be gone when the fixture tears down.
#ifndef QARVI_TESTS_SUPPORT_ENTERED_RUNTIME_H
#define QARVI_TESTS_SUPPORT_ENTERED_RUNTIME_H

#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.h"
#include "runtime/value.h"

namespace fixture {

// Live counters of a runtime.
YLRuntimeStats stats_of(YLRuntime* runtime);

class EnteredRuntime : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  uint64_t live_values() const { return stats_of(runtime_).live_values; }
  uint64_t live_cells() const { return stats_of(runtime_).live_cells; }

  YLRuntime* runtime_ = nullptr;
  YLExecutionContext* context_ = nullptr;
};

// Owns a value for the length of a scope.
class Held {
 public:
  explicit Held(YLValue value = yl_value_null()) : value_(value) {}
  ~Held() { yl_value_release(&value_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  YLValue* ptr() { return &value_; }
  YLValue& get() { return value_; }
  // Hands the value over and holds NULL.
  YLValue take() {
    YLValue value = value_;
    value_ = yl_value_null();
    return value;
  }

 private:
  YLValue value_;
};

// The shared text form of a value.
std::string text_of(const YLValue& value);

// A NATIVE_RESOURCE of the type name without payload, made in the context (one reference for the caller;
// fails the test, answering NULL, when the runtime refuses it).
YLValue native_resource(YLExecutionContext* context, const char* type_name);

}  // namespace fixture

#endif
