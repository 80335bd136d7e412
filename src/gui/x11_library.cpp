// Binding Xlib at run time: dlopen by soname, then every function by name in the record's order.
#include "gui/x11_library.h"

#include <dlfcn.h>

#include <cstring>

namespace qarvi::x11 {

namespace {

// Entry i here supplies the i-th function pointer of Library, so this list and the record's fields
// must keep the same sequence. The size checks below compare counts and sizes alone: swapping two
// names would still compile, and a call would then reach the wrong function through the wrong
// signature. Add, remove or move a name together with its field.
constexpr const char* kFunctionNames[] = {"XOpenDisplay",
                                          "XCloseDisplay",
                                          "XDefaultScreen",
                                          "XRootWindow",
                                          "XBlackPixel",
                                          "XWhitePixel",
                                          "XDefaultColormap",
                                          "XAllocNamedColor",
                                          "XCreateSimpleWindow",
                                          "XDestroyWindow",
                                          "XMapWindow",
                                          "XUnmapWindow",
                                          "XResizeWindow",
                                          "XSelectInput",
                                          "XStoreName",
                                          "XCreateGC",
                                          "XFreeGC",
                                          "XLoadQueryFont",
                                          "XFreeFont",
                                          "XSetFont",
                                          "XSetForeground",
                                          "XSetBackground",
                                          "XFillRectangle",
                                          "XDrawRectangle",
                                          "XDrawLine",
                                          "XDrawArc",
                                          "XFillArc",
                                          "XDrawString",
                                          "XTextWidth",
                                          "XClearWindow",
                                          "XFlush",
                                          "XPending",
                                          "XNextEvent",
                                          "XInternAtom",
                                          "XSetWMProtocols",
                                          "XLookupString",
                                          "XSetInputFocus",
                                          "XConnectionNumber",
                                          "XBell",
                                          "XStoreBuffer",
                                          "XFetchBuffer",
                                          "XFree",
                                          "XCreateFontCursor",
                                          "XDefineCursor",
                                          "XUndefineCursor",
                                          "XFreeCursor",
                                          "XGrabPointer",
                                          "XUngrabPointer",
                                          "XDisplayWidth",
                                          "XDisplayHeight",
                                          "XDisplayWidthMM",
                                          "XDisplayHeightMM"};
constexpr size_t kFunctionCount = sizeof kFunctionNames / sizeof kFunctionNames[0];
static_assert(kFunctionCount == 52, "the Xlib functions the backend binds");
// With 8-byte pointers this is 8 * 53 = 424 bytes. It catches a field without a name, a name
// without a field, and padding that would break the block copy in load_library.
static_assert(sizeof(Library) == sizeof(void*) * (kFunctionCount + 1), "one pointer per function");

}  // namespace

// The record's old contents are overwritten without being closed, so a record that is already
// loaded has to go through unload_library first.
bool load_library(Library* library) {
  std::memset(library, 0, sizeof *library);
  // Xlib keeps process-wide caches (atoms, locale and keyboard tables) that no call frees; unloading it
  // would orphan them, so its image stays mapped when the last handle is closed.
  constexpr int kFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
  // Immediate binding makes missing dependencies of the library fail here, where the caller can
  // handle it, rather than at some later drawing call. The unversioned name is tried second
  // because it is commonly a link installed with development files.
  void* handle = dlopen("libX11.so.6", kFlags);
  if (handle == nullptr) handle = dlopen("libX11.so", kFlags);
  if (handle == nullptr) return false;
  // Addresses are gathered in a local array first, so a missing function halfway through leaves
  // the caller's record fully zeroed instead of partly usable.
  void* functions[kFunctionCount];
  for (size_t i = 0; i < kFunctionCount; ++i) {
    functions[i] = dlsym(handle, kFunctionNames[i]);
    if (functions[i] == nullptr) {
      // This gives back the reference taken by dlopen, although the image itself stays mapped.
      dlclose(handle);
      return false;
    }
  }
  // From here nothing can fail. The copy below starts at byte 8, so XOpenDisplay (i = 0) lands at
  // offset 8 and XDisplayHeightMM (i = 51) at 416, ending at 424. Copying bytes relies on data and
  // function pointers having the same representation, as dlsym does.
  library->handle = handle;
  // The record is the handle followed by the function pointers in lookup order.
  std::memcpy(reinterpret_cast<char*>(library) + sizeof(void*), functions, sizeof functions);
  return true;
}

// A record left by a failed load has a null handle and is merely zeroed again, and so is one
// unloaded twice.
void unload_library(Library* library) {
  if (library->handle != nullptr) dlclose(library->handle);
  std::memset(library, 0, sizeof *library);
}

}  // namespace qarvi::x11
