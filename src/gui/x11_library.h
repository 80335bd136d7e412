/* The part of Xlib the X11 backend uses, declared here and bound at run time: the library is loaded by
 * its soname ("libX11.so.6", else "libX11.so") with immediate binding and every function is looked up,
 * so the program runs on machines without X11. The records mirror Xlib's layout on LP64 Linux. */
#ifndef QARVI_GUI_X11_LIBRARY_H
#define QARVI_GUI_X11_LIBRARY_H

#include <cstdint>

namespace qarvi::x11 {

using XID = unsigned long;
using Window = XID;
using Atom = unsigned long;
using Colormap = XID;
using Cursor = XID;
using Font = XID;
using KeySym = XID;
using Time = unsigned long;
// Both types stay incomplete because the backend handles them through pointers that Xlib hands
// out; their contents are not accessed here.
struct Display;
struct GCRecord;
using GC = GCRecord*;

// XAllocNamedColor fills two of these. The channels run from 0 to 65535, and pixel is the value
// that the foreground and background setters take.
struct XColor {
  unsigned long pixel;
  unsigned short red, green, blue;
  char flags;
  char pad;
};

struct XCharStruct {
  short lbearing, rbearing, width, ascent, descent;
  unsigned short attributes;
};

// XLoadQueryFont returns a pointer to this record, which Xlib owns until it is given to XFreeFont.
// The fid member is what XSetFont expects.
struct XFontStruct {
  void* ext_data;
  Font fid;
  unsigned direction, min_char_or_byte2, max_char_or_byte2, min_byte1, max_byte1;
  int all_chars_exist;
  unsigned default_char;
  int n_properties;
  void* properties;
  XCharStruct min_bounds, max_bounds;
  // Null when the characters share the same metrics; min_bounds and max_bounds then hold them, so
  // check before indexing.
  XCharStruct* per_char;
  // Their sum is the font's normal distance between baselines.
  int ascent, descent;
};

// The leading members that the event records share. On LP64 type is followed by 4 bytes of
// padding, putting serial at 8, display at 24 and window at 32.
struct XAnyEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
};

/* Key, button and motion events share this layout; `detail` is the keycode, the button or is_hint. */
struct XInputEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window, root, subwindow;
  Time time;
  // The first pair is relative to window, the second to the root window.
  int x, y, x_root, y_root;
  unsigned state;
  // For motion events Xlib stores a single char here followed by padding, so just the low byte has
  // meaning.
  unsigned detail;
  int same_screen;
};

struct XExposeEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  // The number of further expose events that follow for this window; 0 marks the last of the run,
  // a good moment for a single full redraw.
  int x, y, width, height, count;
};

struct XConfigureEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  // Here event is the window the notification was selected on and window the one that changed.
  // Reading XAnyEvent::window from this event therefore yields event.
  Window event, window;
  int x, y, width, height, border_width;
  Window above;
  int override_redirect;
};

struct XClientMessageEvent {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  Atom message_type;
  int format;
  // With format 32 the values still occupy full longs, 8 bytes apart on LP64.
  long data[5];
};

// Read type first, then the member that fits it; type overlaps the first field of the records.
union XEvent {
  int type;
  XAnyEvent any;
  XInputEvent input;
  XExposeEvent expose;
  XConfigureEvent configure;
  XClientMessageEvent client;
  // Reserves 24 * 8 = 192 bytes, Xlib's own event size. XNextEvent writes a whole event, so a
  // smaller union would let it write past the end.
  long pad[24];
};
static_assert(sizeof(XEvent) == 192, "XEvent layout");
static_assert(sizeof(XFontStruct) == 96, "XFontStruct layout");

// These are X protocol event codes and must keep their numbers, since they are compared with
// XEvent::type.
enum : int {
  kKeyPress = 2,
  kKeyRelease = 3,
  kButtonPress = 4,
  kButtonRelease = 5,
  kMotionNotify = 6,
  kFocusOut = 10,
  kExpose = 12,
  kConfigureNotify = 22,
  kClientMessage = 33
};
// Bits of XInputEvent::state, to be tested with a bitwise and: 5 means Shift and Control together.
enum : unsigned { kShiftMask = 1, kLockMask = 2, kControlMask = 4, kMod1Mask = 8, kMod4Mask = 64 };

/* The loaded library and one pointer per function, in lookup order. */
struct Library {
  // Must remain the first member, because load_library copies the function pointers to the bytes
  // right behind it.
  void* handle;
  Display* (*XOpenDisplay)(const char*);
  int (*XCloseDisplay)(Display*);
  int (*XDefaultScreen)(Display*);
  Window (*XRootWindow)(Display*, int);
  unsigned long (*XBlackPixel)(Display*, int);
  unsigned long (*XWhitePixel)(Display*, int);
  Colormap (*XDefaultColormap)(Display*, int);
  int (*XAllocNamedColor)(Display*, Colormap, const char*, XColor*, XColor*);
  Window (*XCreateSimpleWindow)(Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long,
                                unsigned long);
  int (*XDestroyWindow)(Display*, Window);
  int (*XMapWindow)(Display*, Window);
  int (*XUnmapWindow)(Display*, Window);
  int (*XResizeWindow)(Display*, Window, unsigned, unsigned);
  int (*XSelectInput)(Display*, Window, long);
  int (*XStoreName)(Display*, Window, const char*);
  GC (*XCreateGC)(Display*, Window, unsigned long, void*);
  int (*XFreeGC)(Display*, GC);
  XFontStruct* (*XLoadQueryFont)(Display*, const char*);
  int (*XFreeFont)(Display*, XFontStruct*);
  int (*XSetFont)(Display*, GC, Font);
  int (*XSetForeground)(Display*, GC, unsigned long);
  int (*XSetBackground)(Display*, GC, unsigned long);
  int (*XFillRectangle)(Display*, Window, GC, int, int, unsigned, unsigned);
  int (*XDrawRectangle)(Display*, Window, GC, int, int, unsigned, unsigned);
  int (*XDrawLine)(Display*, Window, GC, int, int, int, int);
  int (*XDrawArc)(Display*, Window, GC, int, int, unsigned, unsigned, int, int);
  int (*XFillArc)(Display*, Window, GC, int, int, unsigned, unsigned, int, int);
  int (*XDrawString)(Display*, Window, GC, int, int, const char*, int);
  int (*XTextWidth)(XFontStruct*, const char*, int);
  int (*XClearWindow)(Display*, Window);
  int (*XFlush)(Display*);
  int (*XPending)(Display*);
  int (*XNextEvent)(Display*, XEvent*);
  Atom (*XInternAtom)(Display*, const char*, int);
  int (*XSetWMProtocols)(Display*, Window, Atom*, int);
  // Takes a key event, whose layout XInputEvent matches. The returned length must be used, as the
  // text is not null-terminated.
  int (*XLookupString)(XInputEvent*, char*, int, KeySym*, void*);
  int (*XSetInputFocus)(Display*, Window, int, Time);
  // Yields the connection's file descriptor, which can be waited on together with others.
  int (*XConnectionNumber)(Display*);
  int (*XBell)(Display*, int);
  int (*XStoreBuffer)(Display*, const char*, int, int);
  // The buffer returned belongs to the caller and is released with XFree; its length comes back
  // through the int pointer.
  char* (*XFetchBuffer)(Display*, int*, int);
  int (*XFree)(void*);
  Cursor (*XCreateFontCursor)(Display*, unsigned);
  int (*XDefineCursor)(Display*, Window, Cursor);
  int (*XUndefineCursor)(Display*, Window);
  int (*XFreeCursor)(Display*, Cursor);
  int (*XGrabPointer)(Display*, Window, int, unsigned, int, int, Window, Cursor, Time);
  int (*XUngrabPointer)(Display*, Time);
  int (*XDisplayWidth)(Display*, int);
  int (*XDisplayHeight)(Display*, int);
  int (*XDisplayWidthMM)(Display*, int);
  int (*XDisplayHeightMM)(Display*, int);
};

/* Loads the library and every function into `library`; false (all zero) when any is missing. */
bool load_library(Library* library);
/* Unloads it and zeroes the record. */
void unload_library(Library* library);

}  // namespace qarvi::x11

#endif
