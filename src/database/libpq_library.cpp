// Binding libpq at run time: dlopen by soname, then every function of the table by name.
#include "database/libpq_library.h"

#include <dlfcn.h>

#include <cstring>

namespace qarvi::database {

namespace {

std::string dynamic_linker_message() {
  const char* message = dlerror();
  return message != nullptr ? message : "unknown dynamic linker error";
}

// dlsym answers an object pointer; a function pointer is copied out of it, as the dynamic linker requires.
template <typename Function>
bool bind(void* handle, const char* name, Function* slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return false;
  static_assert(sizeof *slot == sizeof symbol, "function and object pointers share a size");
  std::memcpy(slot, &symbol, sizeof *slot);
  return true;
}

// Fills the table, stopping at the first function the library lacks.
bool bind_all(void* handle, LibpqFunctions* functions) {
#define QARVI_LIBPQ_BIND(name) \
  if (!bind(handle, #name, &functions->name)) return false;
  QARVI_LIBPQ_FUNCTIONS(QARVI_LIBPQ_BIND)
#undef QARVI_LIBPQ_BIND
  return true;
}

}  // namespace

LibpqLibrary::LibpqLibrary(const char* soname) {
  // RTLD_LOCAL keeps libpq's names (and those of its Kerberos, LDAP and TLS libraries) out of the
  // process's global scope: nothing else resolves against them.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr && bind_all(handle, &functions_)) {
    loaded_ = true;  // never closed: see the header
    return;
  }
  failure_ = std::string("cannot load ") + soname + ": " + dynamic_linker_message();
  functions_ = LibpqFunctions{};
  if (handle != nullptr) dlclose(handle);
}

const LibpqLibrary& libpq() {
  // Made once, by whichever thread asks first, and never destroyed, so that no exit-time destructor
  // races a thread still finishing a connection.
  static const LibpqLibrary* const library = new LibpqLibrary("libpq.so.5");
  return *library;
}

}  // namespace qarvi::database
