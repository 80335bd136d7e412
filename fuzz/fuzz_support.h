// What several fuzz targets share: a runtime with an execution context entered on the fuzzing thread,
// made once for the process, and the check that turns a broken promise into a crash libFuzzer reports.
#ifndef QARVI_FUZZ_FUZZ_SUPPORT_H
#define QARVI_FUZZ_FUZZ_SUPPORT_H

#include <cstdlib>

#include "runtime/runtime.h"

namespace fuzz_support {

struct EnteredContext {
  YLRuntime* runtime = yl_runtime_create(nullptr, nullptr);
  YLExecutionContext* context = yl_execution_context_create(runtime, nullptr);

  EnteredContext() {
    if (yl_execution_context_enter(context) != YL_RUNTIME_OK) std::abort();
  }
};

inline void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace fuzz_support

#endif
