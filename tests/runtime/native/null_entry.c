/* A native-module library whose entry answers no descriptor. */
#include "runtime/native_module.h"

const YLNativeModuleDescriptor* ylang_native_module_v1(void) {
  return NULL;
}
