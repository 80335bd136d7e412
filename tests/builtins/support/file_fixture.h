// The file-family tests: the built-in fixture with a fresh temporary directory, file helpers, and
// runtimes whose allocator fails on request (for the out-of-memory paths).
#ifndef QARVI_TESTS_BUILTINS_SUPPORT_FILE_FIXTURE_H
#define QARVI_TESTS_BUILTINS_SUPPORT_FILE_FIXTURE_H

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "builtins/support/core_builtin_fixture.h"

namespace builtins_test {

class FileTest : public CoreBuiltinTest {
 protected:
  void SetUp() override {
    CoreBuiltinTest::SetUp();
    char pattern[] = "/tmp/qarvi-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    CoreBuiltinTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  YLValue path_value(const std::string& name) { return str(path(name).c_str()); }

  void write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string read_file(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

  YLValue bytes_value(const std::string& bytes) { return str_n(bytes.data(), bytes.size()); }
  YLValue integer(int64_t number) { return yl_value_integer(number); }

  // A value that the test keeps until its end, taken from a call that must succeed.
  YLValue keep(Result&& result) {
    EXPECT_TRUE(result.ok()) << result.code() << ": " << result.message();
    return own(yl_value_copy(result.value()));
  }

  std::string dir_;
};

// The allocator of a runtime that fails every allocation once `remaining` reaches 0 (unlimited while it
// is negative), and every request above `largest` bytes.
struct FailingAllocator {
  long remaining = -1;
  size_t largest = SIZE_MAX;

  bool refuse(size_t size) {
    if (size > largest) return true;
    if (remaining == 0) return true;
    if (remaining > 0) --remaining;
    return false;
  }

  YLRuntimeAllocator record() {
    YLRuntimeAllocator allocator{};
    allocator.struct_size = sizeof allocator;
    allocator.user_data = this;
    allocator.allocate = [](void* self, size_t size) -> void* {
      return static_cast<FailingAllocator*>(self)->refuse(size) ? nullptr : std::malloc(size);
    };
    allocator.callocate = [](void* self, size_t count, size_t size) -> void* {
      return static_cast<FailingAllocator*>(self)->refuse(count * size) ? nullptr : std::calloc(count, size);
    };
    allocator.reallocate = [](void* self, void* pointer, size_t size) -> void* {
      return static_cast<FailingAllocator*>(self)->refuse(size) ? nullptr : std::realloc(pointer, size);
    };
    allocator.free = [](void*, void* pointer) { std::free(pointer); };
    return allocator;
  }
};

// A second runtime entered over the fixture's one, with a failing allocator; left again when it goes.
class FailingRuntime {
 public:
  FailingRuntime() {
    YLRuntimeConfig config;
    yl_runtime_config_init(&config);
    config.allocator = allocator_.record();
    runtime_ = yl_runtime_create(&config, nullptr);
    context_ = yl_execution_context_create(runtime_, nullptr);
    EXPECT_EQ(yl_execution_context_enter(context_), YL_RUNTIME_OK);
  }
  ~FailingRuntime() {
    yl_execution_context_destroy(context_);
    EXPECT_EQ(yl_runtime_destroy(runtime_), YL_RUNTIME_OK);
  }
  FailingRuntime(const FailingRuntime&) = delete;
  FailingRuntime& operator=(const FailingRuntime&) = delete;

  FailingAllocator& allocator() { return allocator_; }
  YLExecutionContext* context() const { return context_; }

 private:
  FailingAllocator allocator_;
  YLRuntime* runtime_ = nullptr;
  YLExecutionContext* context_ = nullptr;
};

}  // namespace builtins_test

#endif
