// The built-in tests use the shared entered-runtime fixture.
#ifndef QARVI_TESTS_BUILTINS_SUPPORT_ENTERED_RUNTIME_H
#define QARVI_TESTS_BUILTINS_SUPPORT_ENTERED_RUNTIME_H

#include "support/entered_runtime.h"

namespace builtins_test {

using fixture::EnteredRuntime;
using fixture::Held;
using fixture::text_of;

}  // namespace builtins_test

#endif
