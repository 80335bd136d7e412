// The X11 backend's runtime and form data, windows, colours, font, cursors, clipboard, text measure,
// the painter and the drawing of every control type.
#include "gui/x11_backend.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "forms/gui_schema.h"
#include "gui/gui_backends.h"
#include "gui/gui_layout.h"

namespace qarvi::x11 {

namespace {

constexpr long kEventMask = 0x22804f;
constexpr int kRevertToParent = 2;
// X measures arc angles in 64ths of a degree, so a whole circle is 360 * 64 = 23040.
constexpr int kFullCircle = 23040;

struct NamedColour {
  const char* name;
  int fallback;  // -1 black, -2 white, otherwise a colour of the table allocated before
};
constexpr int kBlack = -1;
constexpr int kWhite = -2;
// A non-negative fallback must name an entry earlier in the table. The slots are filled in
// ascending order, so a later one would still hold zero when it is copied.
constexpr NamedColour kColours[kColourCount] = {
    {"#f3f4f6", kWhite}, {"#dfe3e8", kWhite}, {"#2563eb", kBlack}, {"#808080", kBlack}, {"#bfdbfe", kWhite},
    {"#eef1f5", kFace},  {"#f8fafc", kWhite}, {"#1d4ed8", kBlack}, {"#7c3aed", kBlack}, {"#0f766e", kBlack},
    {"#15803d", kBlack}, {"#a21caf", kBlack}, {"#9333ea", kBlack}, {"#c2410c", kBlack}, {"#be123c", kBlack},
    {"#6b7280", kGrey},  {"#111827", kBlack}, {"#475569", kBlack}, {"#dc2626", kBlack}, {"#d97706", kBlack},
    {"#0284c7", kBlack}};

// Glyph numbers of the X cursor font, indexed by cursor shape. Entry 0 is a filler: cursor_for
// rejects shapes below 1, and the default shape is handled by undefining the window's cursor.
constexpr unsigned kCursorGlyphs[9] = {0, 68, 152, 34, 60, 108, 116, 52, 150};

// Needs the display, colormap, black and white pixels to be set already. A colour the server
// refuses is replaced, so every slot ends up with a usable pixel and drawing code never has to
// check.
void allocate_colours(RuntimeData* d) {
  for (int i = 0; i < kColourCount; ++i) {
    XColor screen{};
    XColor exact{};
    if (d->x.XAllocNamedColor(d->display, d->colormap, kColours[i].name, &screen, &exact) != 0) {
      d->colours[i] = screen.pixel;
    } else {
      const int fallback = kColours[i].fallback;
      d->colours[i] = fallback == kBlack ? d->black : fallback == kWhite ? d->white : d->colours[fallback];
    }
  }
}

// Roles without a case of their own, including unknown numbers, come out black. The two ranges
// rely on their colours standing next to each other in the table: role 12 reads slot kRole9 + 3.
unsigned long role_pixel(const RuntimeData* d, YLGuiPaintRole role) {
  if (role == 1) return d->white;
  if (role == 3 || role == 8) return d->colours[kGrey];
  if (role == 4) return d->colours[kRole4];
  if (role == 5) return d->colours[kRole5];
  if (role == 6) return d->colours[kSelection];
  if (role >= 9 && role <= 16) return d->colours[kRole9 + static_cast<int>(role - 9)];
  if (role == 17) return d->colours[kRole17];
  if (role >= 18 && role <= 22) return d->colours[kRole18 + static_cast<int>(role - 18)];
  return d->black;
}

// Xlib takes text lengths as int, so a longer text is cut at INT_MAX instead of turning negative.
int clamp_length(size_t length) {
  return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// Without a font each byte counts as 8 pixels, so "abc" is 24 wide. The length is in bytes, not
// characters.
int text_width(const RuntimeData* d, const char* text, size_t length) {
  if (d->font == nullptr || length > static_cast<size_t>(INT_MAX)) return static_cast<int>(length) * 8;
  return d->x.XTextWidth(d->font, text, static_cast<int>(length));
}

// Also serves the failed-open path, where there is no display and only the library is released.
// The connection must close first, because XCloseDisplay is itself a pointer into that library.
// The record itself stays with the caller.
void close_display(RuntimeData* d) {
  if (d->display != nullptr) d->x.XCloseDisplay(d->display);
  d->display = nullptr;
  unload_library(&d->x);
}

// Never null, so it can go straight into a %s of an error message.
const char* display_name() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

// ---- Drawing ----------------------------------------------------------------------------------------

// One form's drawing state for one redraw.
struct Canvas {
  RuntimeData* d;
  FormData* f;

  // The form's single graphics context is shared by all drawing, so every primitive sets its
  // colour first and none may rely on the colour left by an earlier call.
  void colour(unsigned long pixel) const { d->x.XSetForeground(d->display, f->gc, pixel); }
  void fill(int x, int y, int w, int h, unsigned long pixel) const {
    // Sizes turn unsigned below, where a negative one would become enormous.
    if (w <= 0 || h <= 0) return;
    colour(pixel);
    d->x.XFillRectangle(d->display, f->window, f->gc, x, y, static_cast<unsigned>(w),
                        static_cast<unsigned>(h));
  }
  // XDrawRectangle covers one pixel more than the given width and height. Callers therefore pass
  // the size less 1 to stay inside a control: 79 draws an outline 80 pixels wide. Zero is allowed
  // and gives a one-pixel extent.
  void rect(int x, int y, int w, int h, unsigned long pixel) const {
    if (w < 0 || h < 0) return;
    colour(pixel);
    d->x.XDrawRectangle(d->display, f->window, f->gc, x, y, static_cast<unsigned>(w),
                        static_cast<unsigned>(h));
  }
  void line(int x1, int y1, int x2, int y2, unsigned long pixel) const {
    colour(pixel);
    d->x.XDrawLine(d->display, f->window, f->gc, x1, y1, x2, y2);
  }
  // Here y is the text baseline, not its top edge. Nothing clips to the control, so a long text
  // runs on past the control's right edge.
  void text(int x, int y, const std::string& s, unsigned long pixel) const {
    if (s.empty()) return;
    colour(pixel);
    d->x.XDrawString(d->display, f->window, f->gc, x, y, s.data(), clamp_length(s.size()));
  }
  // The border is drawn after the fill so that it stays visible on top of it.
  void box(const YLGuiRect& r, unsigned long fill_pixel, unsigned long border) const {
    fill(r.x, r.y, r.width, r.height, fill_pixel);
    rect(r.x, r.y, std::max(r.width - 1, 0), std::max(r.height - 1, 0), border);
  }
  // An empty rectangle yields a size of -1, which rect() skips.
  void outline(const YLGuiRect& r, unsigned long pixel) const {
    rect(r.x, r.y, r.width - 1, r.height - 1, pixel);
  }
};

// Building a std::string from a null pointer is undefined, so optional control texts pass through
// here.
std::string text_of(const char* text) {
  return text != nullptr ? text : "";
}

// The text as the user may see it. Drawing and caret placement both use this result, so the caret
// of a password field lines up with the asterisks and the real text is not painted.
std::string displayed_text(const YLGuiControl* c) {
  std::string text = text_of(c->text);
  const bool editable = c->type == YL_GUI_TYPE_TEXTBOX || c->type == YL_GUI_TYPE_TEXTAREA;
  // One asterisk per byte, so a character of two UTF-8 bytes shows as two asterisks.
  if (editable && c->password && !text.empty()) return std::string(text.size(), '*');
  return text;
}

// List rows: one per line of `text`, each drawn only while it fits completely.
void draw_lines(const Canvas& k, const YLGuiRect& r, const std::string& text, int32_t selected,
                int32_t item_height, int padding) {
  // Item heights below 12, zero included, are taken as unset and become 18.
  const int row = item_height < 12 ? 18 : item_height;
  int top = r.y + padding;
  size_t start = 0;
  // An empty text still yields one empty row, and a trailing newline yields an empty last row:
  // "a\n" has rows "a" and "". The loop ends when a row reaches the end of the text.
  for (int32_t index = 0; start <= text.size(); ++index) {
    // With height 100, padding 2 and rows of 18, tops lie at 2, 20, 38, 56 and 74. The next row
    // would end at 110, so five are drawn. There is no scrolling: a selected row further down is
    // simply not shown.
    if (top + row > r.y + r.height) break;
    // find() returns npos when no newline is left, and the minimum turns that into the end of the
    // text.
    const size_t end = std::min(text.find('\n', start), text.size());
    // The highlight goes down before the text, which it would otherwise cover. It stays one pixel
    // inside each side to spare the border. A selection of -1 matches no row.
    if (index == selected) k.fill(r.x + 1, top, std::max(r.width - 2, 0), row, k.d->colours[kSelection]);
    k.text(r.x + 5, top + k.d->ascent + 2, text.substr(start, end - start), k.d->black);
    top += row;
    if (end == text.size()) break;
    start = end + 1;
  }
}

void draw_button(const Canvas& k, const YLGuiControl* c, const YLGuiRect& r, unsigned long ink,
                 int baseline) {
  k.fill(r.x, r.y, r.width, r.height, c->focused ? k.d->colours[kSelection] : k.d->colours[kFace]);
  k.outline(r, ink);
  const std::string text = displayed_text(c);
  // Centres the text: 24 pixels in a button 80 wide start 28 from the left. A text wider than the
  // button gives a negative offset and sticks out on both sides.
  k.text(r.x + (r.width - text_width(k.d, text.data(), text.size())) / 2, baseline, text, ink);
  // The inner frame leaves 2 pixels free on each side. For width 80 it starts at 2 and, with a
  // size of 75, ends at 77, while the button's last pixel is 79. The max() keeps tiny buttons from
  // giving a negative size.
  if (c->is_default) k.rect(r.x + 2, r.y + 2, std::max(r.width, 5) - 5, std::max(r.height, 5) - 5, ink);
}

void draw_text_field(const Canvas& k, const YLGuiControl* c, const YLGuiRect& r, unsigned long ink,
                     int baseline) {
  k.fill(r.x, r.y, r.width, r.height, k.d->white);
  k.outline(r, c->focused ? k.d->colours[kAccent] : ink);
  const std::string text = displayed_text(c);
  // The placeholder shows only while the field is both empty and unfocused; focusing an empty
  // field leaves just the caret.
  if (text.empty() && !c->focused) {
    k.text(r.x + 5, baseline, text_of(c->placeholder), k.d->colours[kGrey]);
  } else {
    k.text(r.x + 5, baseline, text, ink);
  }
  if (c->focused && !c->read_only) {
    // The caret stands after the last character, since its position is computed from the width of
    // the whole displayed text.
    const int caret = r.x + 5 + text_width(k.d, text.data(), text.size());
    k.line(caret, r.y + 4, caret, r.y + r.height - 5, k.d->black);
  }
}

void draw_indicator(const Canvas& k, const YLGuiControl* c, const YLGuiRect& r, unsigned long ink,
                    int baseline) {
  // The mark is a square of at most 16 pixels, centred vertically: in a row 24 high it starts 4
  // below the top. The label follows 6 pixels after it.
  const int s = std::min(r.height, 16);
  const int t = r.y + (r.height - s) / 2;
  if (c->type == YL_GUI_TYPE_CHECKBOX) {
    k.rect(r.x, t, s - 1, s - 1, ink);
    if (c->checked) {
      // Two strokes form the tick. For s = 16 they run from (3, 8) to (8, 12) and on to (13, 3),
      // relative to the square.
      k.line(r.x + 3, t + s / 2, r.x + s / 2, t + s - 4, ink);
      k.line(r.x + s / 2, t + s - 4, r.x + s - 3, t + 3, ink);
    }
  } else {
    k.colour(ink);
    k.d->x.XDrawArc(k.d->display, k.f->window, k.f->gc, r.x, t, static_cast<unsigned>(std::max(s - 1, 0)),
                    static_cast<unsigned>(std::max(s - 1, 0)), 0, kFullCircle);
    // The dot is inset by 4 on every side, so it is s - 8 wide: 8 pixels in a mark of 16.
    // Requiring s > 8 keeps that size positive before it turns unsigned.
    if (c->checked && r.height > 7 && s > 8) {
      k.d->x.XFillArc(k.d->display, k.f->window, k.f->gc, r.x + 4, t + 4, static_cast<unsigned>(s - 8),
                      static_cast<unsigned>(s - 8), 0, kFullCircle);
    }
  }
  k.text(r.x + s + 6, baseline, displayed_text(c), ink);
}

void draw_tabs(const Canvas& k, YLGuiForm* form, const YLGuiControl* c, const YLGuiRect& r,
               unsigned long ink) {
  k.box(r, k.d->white, ink);
  const int64_t n = static_cast<int64_t>(c->child_count);
  // Without pages there are no headers, and the division below would be by zero.
  if (n < 1) return;
  // Integer division: three tabs across 200 pixels get 66 each, and the last 2 pixels stay bare.
  const int tw = static_cast<int>(r.width / n);
  int j = 0;
  // Pages are found by scanning the form for controls whose parent is this one. Their order in the
  // form sets the tab order.
  for (size_t i = 0; i < form->control_count; ++i) {
    const YLGuiControl* child = &form->controls[i];
    if (child->parent_index != static_cast<int64_t>(c->index)) continue;
    const int left = r.x + j * tw;
    // selected_index counts pages, so it is compared with j and not with the page's index in the
    // form. The selected header is white like the body and seems to join it.
    k.fill(left, r.y, tw, 25, j == c->selected_index ? k.d->white : k.d->colours[kFace]);
    k.rect(left, r.y, std::max(tw, 1) - 1, 24, ink);
    const std::string label = child->text != nullptr && child->text[0] != '\0' ? child->text : "Tab";
    k.text(left + 6, r.y + k.d->ascent + 6, label, ink);
    ++j;
  }
}

void draw_table(const Canvas& k, const YLGuiControl* c, const YLGuiRect& r, unsigned long ink) {
  k.box(r, k.d->white, c->focused ? k.d->colours[kAccent] : ink);
  const int header = c->headers_visible ? 22 : 0;
  if (c->headers_visible) {
    k.fill(r.x + 1, r.y + 1, std::max(r.width, 2) - 2, 22, k.d->colours[kFace]);
    k.text(r.x + 5, r.y + k.d->ascent + 5, text_of(c->columns), ink);
    k.line(r.x, r.y + 22, r.x + r.width, r.y + 22, ink);
  }
  const std::string rows = text_of(c->rows);
  // The body starts below the header. In a table lower than the header its height is negative, and
  // draw_lines then draws no row.
  const YLGuiRect body{r.x, r.y + header, r.width, r.height - header};
  // A table without rows lists its own text instead.
  draw_lines(k, body, rows.empty() ? displayed_text(c) : rows, c->selected_row, c->item_height, 1);
}

// Declared ahead because draw_control calls it, while its body needs the painter callbacks defined
// further down.
bool paint_custom(YLGuiForm* form, YLGuiControl* c, const YLGuiRect& r);

// Draws one control in form window coordinates. The rectangle must be positive in both directions,
// which draw_form checks. Children are not drawn from here; draw_form reaches them as entries of
// their own.
void draw_control(const Canvas& k, YLGuiForm* form, YLGuiControl* c, const YLGuiRect& r) {
  const unsigned long ink = c->enabled ? k.d->black : k.d->colours[kGrey];
  // Centres the font's height in the control. With height 24, ascent 10 and descent 3 the baseline
  // is 31 / 2 = 15 below the top, so the glyphs span 5 to 18.
  const int baseline = r.y + (r.height + k.d->ascent - k.d->descent) / 2;
  const unsigned long list_border = c->focused ? k.d->colours[kAccent] : ink;
  switch (c->type) {
    case YL_GUI_TYPE_PANEL:
    case YL_GUI_TYPE_TABPAGE:
    case YL_GUI_TYPE_SCROLLVIEW:
    case YL_GUI_TYPE_DOCKPANEL:
    case YL_GUI_TYPE_MODALDIALOG:
      // Containers get an outline but no fill, so anything already painted inside them survives.
      k.outline(r, k.d->colours[kFace]);
      break;
    case YL_GUI_TYPE_LABEL:
      k.text(r.x + 2, baseline, displayed_text(c), ink);
      break;
    case YL_GUI_TYPE_BUTTON:
    case YL_GUI_TYPE_TOOLBUTTON:
      draw_button(k, c, r, ink, baseline);
      break;
    case YL_GUI_TYPE_TEXTBOX:
    case YL_GUI_TYPE_TEXTAREA:
      draw_text_field(k, c, r, ink, baseline);
      break;
    case YL_GUI_TYPE_CHECKBOX:
    case YL_GUI_TYPE_RADIOBUTTON:
      draw_indicator(k, c, r, ink, baseline);
      break;
    case YL_GUI_TYPE_COMBOBOX:
      k.fill(r.x, r.y, r.width, r.height, k.d->white);
      k.outline(r, ink);
      k.text(r.x + 5, baseline, displayed_text(c), ink);
      break;
    case YL_GUI_TYPE_LISTBOX:
    case YL_GUI_TYPE_TREEVIEW:
    case YL_GUI_TYPE_LISTVIEW:
    case YL_GUI_TYPE_PROPERTYGRID: {
      k.box(r, k.d->white, list_border);
      const std::string items = text_of(c->items);
      draw_lines(k, r, items.empty() ? displayed_text(c) : items, c->selected_index, c->item_height, 2);
      if (c->type == YL_GUI_TYPE_PROPERTYGRID)
        k.line(r.x + r.width / 2, r.y, r.x + r.width / 2, r.y + r.height, k.d->colours[kFace]);
      break;
    }
    case YL_GUI_TYPE_MENUBAR:
      k.fill(r.x, r.y, r.width, r.height, k.d->colours[kFace]);
      break;
    case YL_GUI_TYPE_MENU:
      k.text(r.x + 5, baseline, displayed_text(c), ink);
      break;
    case YL_GUI_TYPE_MENUITEM:
    case YL_GUI_TYPE_STATUSBAR:
      k.fill(r.x, r.y, r.width, r.height, k.d->colours[kFace]);
      k.text(r.x + 5, baseline, displayed_text(c), ink);
      break;
    case YL_GUI_TYPE_PROGRESSBAR: {
      k.fill(r.x, r.y, r.width, r.height, k.d->white);
      // An empty or reversed range counts as no progress, which also avoids dividing by zero. For
      // a range of 0 to 200, value 50 gives 0.25, or 30 pixels of a bar 120 wide. Values outside
      // the range are clamped.
      double f = c->maximum > c->minimum ? (c->value - c->minimum) / (c->maximum - c->minimum) : 0.0;
      f = std::clamp(f, 0.0, 1.0);
      k.fill(r.x, r.y, static_cast<int>(std::lround(r.width * f)), r.height, k.d->colours[kAccent]);
      k.outline(r, ink);
      break;
    }
    case YL_GUI_TYPE_IMAGE:
      // The picture itself is not drawn: a crossed box with the control's text stands in its
      // place.
      k.outline(r, ink);
      k.line(r.x, r.y, r.x + r.width, r.y + r.height, ink);
      k.line(r.x + r.width, r.y, r.x, r.y + r.height, ink);
      k.text(r.x + 5, baseline, displayed_text(c), ink);
      break;
    case YL_GUI_TYPE_TABVIEW:
      draw_tabs(k, form, c, r, ink);
      break;
    case YL_GUI_TYPE_TABLEVIEW:
      draw_table(k, c, r, ink);
      break;
    case YL_GUI_TYPE_SPLITTER:
      // "horizontal" means the panes lie side by side, so the bar is a vertical strip 4 pixels
      // wide. A missing orientation counts as horizontal; any other text gives a strip across the
      // width.
      if (c->orientation == nullptr || std::strcmp(c->orientation, "horizontal") == 0) {
        k.fill(r.x + c->splitter_position, r.y, 4, r.height, k.d->colours[kFace]);
      } else {
        k.fill(r.x, r.y + c->splitter_position, r.width, 4, k.d->colours[kFace]);
      }
      break;
    case YL_GUI_TYPE_TOOLBAR:
      k.fill(r.x, r.y, r.width, r.height, k.d->colours[kFace]);
      k.line(r.x, r.y + r.height - 1, r.x + r.width, r.y + r.height - 1, k.d->colours[kGrey]);
      break;
    case YL_GUI_CUSTOM_CANVAS_TYPE:
      if (yl_gui_control_has_custom_handler(c)) {
        // The result is ignored on purpose of the loop: a failing handler is reported on stderr
        // and the remaining controls are still drawn.
        paint_custom(form, c, r);
      } else {
        k.box(r, k.d->white, list_border);
        k.text(r.x + 5, r.y + k.d->ascent + 5, displayed_text(c), ink);
      }
      break;
    default:
      break;
  }
}

// ---- Painter ----------------------------------------------------------------------------------------

bool painter_metrics(void* context, YLGuiPaintMetrics* metrics) {
  // The size is checked before any field is written, so a caller with a smaller record gets false
  // and an untouched record.
  if (metrics->struct_size < YL_GUI_PAINT_METRICS_STRUCT_SIZE) return false;
  const RuntimeData* d = static_cast<Canvas*>(context)->d;
  const int m = text_width(d, "M", 1);
  metrics->character_width = d->font == nullptr || m < 1 ? 8 : m;
  metrics->ascent = d->ascent < 1 ? 10 : d->ascent;
  metrics->descent = d->descent < 0 ? 3 : d->descent;
  // Four pixels of spacing are added: the fallback values give 10 + 3 + 4 = 17.
  metrics->line_height = metrics->ascent + metrics->descent + 4;
  return true;
}

YLGuiStatus painter_fill(void* context, YLGuiRect r, YLGuiPaintRole role) {
  const Canvas* k = static_cast<Canvas*>(context);
  k->fill(r.x, r.y, r.width, r.height, role_pixel(k->d, role));
  return YL_GUI_OK;
}

YLGuiStatus painter_stroke(void* context, YLGuiRect r, YLGuiPaintRole role) {
  const Canvas* k = static_cast<Canvas*>(context);
  // Painter rectangles give the full outer size, hence the 1 taken off for X. A 10 by 10 stroke
  // touches exactly 10 by 10 pixels.
  if (r.width > 0 && r.height > 0) k->rect(r.x, r.y, r.width - 1, r.height - 1, role_pixel(k->d, role));
  return YL_GUI_OK;
}

YLGuiStatus painter_line(void* context, int32_t x1, int32_t y1, int32_t x2, int32_t y2, YLGuiPaintRole role) {
  const Canvas* k = static_cast<Canvas*>(context);
  k->line(x1, y1, x2, y2, role_pixel(k->d, role));
  return YL_GUI_OK;
}

YLGuiStatus painter_text(void* context, int32_t x, int32_t y, const char* text, size_t length,
                         YLGuiPaintRole role) {
  // A null text is accepted only together with length 0, which draws nothing and succeeds.
  if (text == nullptr && length != 0) return YL_GUI_INVALID_ARGUMENT;
  const Canvas* k = static_cast<Canvas*>(context);
  k->colour(role_pixel(k->d, role));
  if (length > 0)
    k->d->x.XDrawString(k->d->display, k->f->window, k->f->gc, x, y, text, clamp_length(length));
  return YL_GUI_OK;
}

bool paint_custom(YLGuiForm* form, YLGuiControl* c, const YLGuiRect& r) {
  // The canvas and painter live on this stack frame, so a handler may use the painter only during
  // the call.
  Canvas canvas{runtime_data(form->runtime), form_data(form)};
  const YLGuiPainter painter{&canvas,        painter_metrics, painter_fill,
                             painter_stroke, painter_line,    painter_text};
  YLGuiError error;
  yl_gui_error_init(&error);
  const bool painted = yl_gui_internal_custom_paint(c, &painter, r, &error) == YL_GUI_OK;
  if (!painted) yl_gui_error_print(&error, stderr);
  // Runs on success as well as failure, after the message has been printed.
  yl_gui_error_free(&error);
  return painted;
}

// ---- Backend slots ----------------------------------------------------------------------------------

bool x11_available(void) {
  // Availability is tested by really opening a display, because a set DISPLAY does not prove that
  // a server answers. Library and connection are both released again; x11_runtime_create opens its
  // own.
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return false;
  Library x;
  if (!load_library(&x)) return false;
  Display* display = x.XOpenDisplay(nullptr);
  if (display != nullptr) x.XCloseDisplay(display);
  unload_library(&x);
  return display != nullptr;
}

bool x11_runtime_create(YLGuiRuntime* runtime, YLGuiError* error) {
  // Zeroed memory matters: a cursor slot of 0 means not created yet.
  auto* d = static_cast<RuntimeData*>(std::calloc(1, sizeof(RuntimeData)));
  if (d == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory creating X11 runtime");
    return false;
  }
  if (!load_library(&d->x)) {
    std::free(d);
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_UNAVAILABLE, "libX11 could not be loaded");
    return false;
  }
  d->display = d->x.XOpenDisplay(nullptr);
  if (d->display == nullptr) {
    // With no display open this only unloads the library. It must come before the record holding
    // the library is freed.
    close_display(d);
    std::free(d);
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_UNAVAILABLE, "cannot open X11 display '%s'",
                              display_name());
    return false;
  }
  d->screen = d->x.XDefaultScreen(d->display);
  d->root = d->x.XRootWindow(d->display, d->screen);
  d->black = d->x.XBlackPixel(d->display, d->screen);
  d->white = d->x.XWhitePixel(d->display, d->screen);
  d->colormap = d->x.XDefaultColormap(d->display, d->screen);
  // Must follow the lines that set black, white and the colormap, since refused colours fall back
  // on them.
  allocate_colours(d);
  d->delete_window = d->x.XInternAtom(d->display, "WM_DELETE_WINDOW", 0);
  // A missing font is no failure. Text widths then assume 8 pixels per byte, and ascent and
  // descent are 10 and 3.
  d->font = d->x.XLoadQueryFont(d->display, "fixed");
  d->ascent = d->font != nullptr ? d->font->ascent : 10;
  d->descent = d->font != nullptr ? d->font->descent : 3;
  // Stored only after everything has succeeded, so a failed creation leaves no pointer to freed
  // data.
  runtime->backend_data = d;
  return true;
}

void x11_runtime_destroy(YLGuiRuntime* runtime) {
  RuntimeData* d = runtime_data(runtime);
  if (d == nullptr) return;
  // Cursors and font are freed while the connection is still open, since freeing them goes through
  // it and through the loaded library.
  for (Cursor cursor : d->cursors)
    if (cursor != 0) d->x.XFreeCursor(d->display, cursor);
  if (d->font != nullptr) d->x.XFreeFont(d->display, d->font);
  close_display(d);
  std::free(d);
  runtime->backend_data = nullptr;
}

// The size of a form's window: its root's, 640 x 480 where that is not positive.
YLGuiRect window_size(const YLGuiRect& root) {
  return {0, 0, root.width > 0 ? root.width : 640, root.height > 0 ? root.height : 480};
}

const char* window_title(const YLGuiForm* form) {
  const YLGuiControl* root = &form->controls[0];
  return root->text != nullptr && root->text[0] != '\0' ? root->text : form->name;
}

bool x11_form_create(YLGuiForm* form, YLGuiError* error) {
  RuntimeData* d = runtime_data(form->runtime);
  auto* f = static_cast<FormData*>(std::calloc(1, sizeof(FormData)));
  if (d == nullptr || f == nullptr) {
    std::free(f);
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory creating X11 form");
    return false;
  }
  // Zero from calloc would be a valid control index, so no previous click is marked by -1.
  f->last_click_index = -1;
  const YLGuiRect& b = form->controls[0].bounds;
  const YLGuiRect size = window_size(b);
  f->window =
      d->x.XCreateSimpleWindow(d->display, d->root, b.x, b.y, static_cast<unsigned>(size.width),
                               static_cast<unsigned>(size.height), 1, d->black, d->colours[kBackground]);
  if (f->window == 0) {
    std::free(f);
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "XCreateSimpleWindow failed");
    return false;
  }
  d->x.XSelectInput(d->display, f->window, kEventMask);
  // With this protocol the window manager sends a message when the user closes the window instead
  // of cutting the connection.
  d->x.XSetWMProtocols(d->display, f->window, &d->delete_window, 1);
  d->x.XStoreName(d->display, f->window, window_title(form));
  f->gc = d->x.XCreateGC(d->display, f->window, 0, nullptr);
  if (f->gc == nullptr) {
    // From here on the window exists, so a failure has to destroy it as well as free the record.
    d->x.XDestroyWindow(d->display, f->window);
    std::free(f);
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "XCreateGC failed");
    return false;
  }
  d->x.XSetBackground(d->display, f->gc, d->colours[kBackground]);
  if (d->font != nullptr) d->x.XSetFont(d->display, f->gc, d->font->fid);
  form->backend_data = f;
  return true;
}

void x11_form_destroy(YLGuiForm* form) {
  RuntimeData* d = runtime_data(form->runtime);
  FormData* f = form_data(form);
  if (f == nullptr) return;
  // When the runtime data is already gone, its connection has closed and the server has dropped
  // the window with it, so only the record is left to free.
  if (d != nullptr) {
    if (f->gc != nullptr) d->x.XFreeGC(d->display, f->gc);
    d->x.XDestroyWindow(d->display, f->window);
    d->x.XFlush(d->display);
  }
  std::free(f);
  form->backend_data = nullptr;
}

bool x11_form_show(YLGuiForm* form, YLGuiError*) {
  RuntimeData* d = runtime_data(form->runtime);
  FormData* f = form_data(form);
  if (d == nullptr || f == nullptr) return false;
  d->x.XMapWindow(d->display, f->window);
  // Must be set before draw_form, which returns at once for a form not shown.
  f->shown = true;
  d->x.XFlush(d->display);
  draw_form(form);
  return true;
}

bool x11_form_hide(YLGuiForm* form, YLGuiError*) {
  RuntimeData* d = runtime_data(form->runtime);
  FormData* f = form_data(form);
  if (d != nullptr && f != nullptr && f->shown) {
    d->x.XUnmapWindow(d->display, f->window);
    f->shown = false;
    d->x.XFlush(d->display);
  }
  // Hiding a form that is already hidden, or has no window, counts as success.
  return true;
}

bool x11_form_sync(YLGuiForm* form, YLGuiError*) {
  RuntimeData* d = runtime_data(form->runtime);
  FormData* f = form_data(form);
  if (d == nullptr || f == nullptr) return false;
  d->x.XStoreName(d->display, f->window, window_title(form));
  const YLGuiRect& b = form->controls[0].bounds;
  // Unlike creation, a root without a positive size does not fall back to 640 x 480 here; the
  // window keeps its current size.
  if (b.width > 0 && b.height > 0)
    d->x.XResizeWindow(d->display, f->window, static_cast<unsigned>(b.width),
                       static_cast<unsigned>(b.height));
  yl_gui_internal_layout_form(form);
  if (f->shown) draw_form(form);
  return true;
}

bool x11_control_focus(YLGuiControl* control, YLGuiError*) {
  RuntimeData* d = runtime_data(control->form->runtime);
  FormData* f = form_data(control->form);
  if (d == nullptr || f == nullptr) return false;
  // Controls are drawn, not windows of their own, so X focus goes to the form's window. The redraw
  // then shows which control has its focused flag set.
  d->x.XSetInputFocus(d->display, f->window, kRevertToParent, 0);
  d->x.XFlush(d->display);
  draw_form(control->form);
  return true;
}

bool x11_clipboard_set(YLGuiRuntime* runtime, const char* text, YLGuiError* error) {
  RuntimeData* d = runtime_data(runtime);
  if (text == nullptr || d == nullptr || std::strlen(text) > static_cast<size_t>(INT_MAX)) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "invalid X11 clipboard text");
    return false;
  }
  // The text goes to X cut buffer 0, not to the CLIPBOARD selection. Its length is passed as int,
  // hence the limit checked above.
  d->x.XStoreBuffer(d->display, text, static_cast<int>(std::strlen(text)), 0);
  d->x.XFlush(d->display);
  return true;
}

bool x11_clipboard_get(YLGuiRuntime* runtime, char** out, YLGuiError* error) {
  RuntimeData* d = runtime_data(runtime);
  if (d == nullptr || out == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "invalid X11 clipboard request");
    return false;
  }
  int size = 0;
  char* data = d->x.XFetchBuffer(d->display, &size, 0);
  // An empty or absent buffer is no error: the caller receives an allocated "" to free.
  const size_t length = data != nullptr && size > 0 ? static_cast<size_t>(size) : 0;
  *out = static_cast<char*>(std::malloc(length + 1));
  if (*out != nullptr) {
    if (length > 0) std::memcpy(*out, data, length);
    (*out)[length] = '\0';
  }
  // Xlib's buffer is released before the allocation check, so it does not leak when malloc fails.
  if (data != nullptr) d->x.XFree(data);
  if (*out == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory returning X11 clipboard text");
    return false;
  }
  return true;
}

bool x11_measure_text(YLGuiRuntime* runtime, const char* text, const char*, int32_t,
                      YLGuiTextMetrics* metrics, YLGuiError*, double font_size) {
  const RuntimeData* d = runtime_data(runtime);
  if (d == nullptr) return false;
  // Only the one loaded font is measured, and the result is scaled from a nominal size of 13. Size
  // 26 doubles everything: "abc" without a font is 24 * 2 = 48 wide. Zero or negative sizes mean
  // unscaled; the two unnamed parameters have no effect.
  const double scale = font_size > 0 ? font_size / 13.0 : 1.0;
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  const int sum = d->ascent + d->descent;
  metrics->width = text_width(d, text != nullptr ? text : "", length) * scale;
  metrics->height = (sum < 1 ? 13 : sum) * scale;
  metrics->ascent = d->ascent * scale;
  metrics->descent = d->descent * scale;
  metrics->line_gap = 0;
  return true;
}

bool x11_set_cursor(YLGuiControl* control, YLGuiCursorShape shape, YLGuiError* error) {
  if (control == nullptr || control->form == nullptr || control->form->runtime == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "X11 cursor requires a GUI control");
    return false;
  }
  if (runtime_data(control->form->runtime) == nullptr || form_data(control->form) == nullptr) return false;
  return set_window_cursor(control->form, shape, error);
}

void x11_quit(YLGuiRuntime* runtime, int32_t) {
  RuntimeData* d = runtime_data(runtime);
  if (d != nullptr) d->x.XFlush(d->display);
}

// Filled by position, so the order must match the fields of YLGuiBackendOps exactly.
constexpr YLGuiBackendOps kX11 = {
    YL_GUI_BACKEND_X11,
    "x11",
    x11_available,
    x11_runtime_create,
    x11_runtime_destroy,
    x11_form_create,
    x11_form_destroy,
    x11_form_show,
    x11_form_hide,
    x11_form_sync,
    x11_control_focus,
    platform_info,
    x11_clipboard_set,
    x11_clipboard_get,
    x11_measure_text,
    x11_set_cursor,
    mouse_capture,
    show_file_dialog,
    poll,
    x11_quit,
};

}  // namespace

RuntimeData* runtime_data(const YLGuiRuntime* runtime) {
  return runtime != nullptr ? static_cast<RuntimeData*>(runtime->backend_data) : nullptr;
}

FormData* form_data(const YLGuiForm* form) {
  return form != nullptr ? static_cast<FormData*>(form->backend_data) : nullptr;
}

// Creates each cursor on first use and keeps it in the runtime, which frees it at destruction;
// callers must not free it. Returns 0 for a shape outside 1 to 8 or a failed creation, and a
// failed shape is tried again next time.
Cursor cursor_for(RuntimeData* d, YLGuiCursorShape shape) {
  if (shape < 1 || shape > 8) return 0;
  if (d->cursors[shape] == 0) d->cursors[shape] = d->x.XCreateFontCursor(d->display, kCursorGlyphs[shape]);
  return d->cursors[shape];
}

// Expects the runtime and form data to exist and does not check them; x11_set_cursor does so
// before calling.
bool set_window_cursor(YLGuiForm* form, YLGuiCursorShape shape, YLGuiError* error) {
  RuntimeData* d = runtime_data(form->runtime);
  FormData* f = form_data(form);
  if (shape == YL_GUI_CURSOR_DEFAULT) {
    // A window without a cursor of its own shows its parent's.
    d->x.XUndefineCursor(d->display, f->window);
  } else {
    const Cursor cursor = cursor_for(d, shape);
    if (cursor == 0) {
      yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "cannot create X11 cursor '%s'",
                                yl_gui_cursor_shape_name(shape));
      return false;
    }
    d->x.XDefineCursor(d->display, f->window, cursor);
  }
  d->x.XFlush(d->display);
  return true;
}

// Repaints the whole form from its controls. Calls for a hidden form return early and leave its
// dirty flag as it was.
void draw_form(YLGuiForm* form) {
  RuntimeData* d = runtime_data(form->runtime);
  FormData* f = form_data(form);
  if (d == nullptr || f == nullptr || !f->shown) return;
  yl_gui_internal_layout_form(form);
  const Canvas k{d, f};
  // The background covers the whole window, also when the root has no size of its own and the window
  // the default one, so that nothing drawn before stays behind.
  const YLGuiRect size = window_size(form->controls[0].bounds);
  k.fill(0, 0, size.width, size.height, d->colours[kBackground]);
  // Index 0 is the root, already represented by the background. Controls are painted in array
  // order, so a later one covers an earlier one where they overlap.
  for (size_t i = 1; i < form->control_count; ++i) {
    YLGuiControl* c = &form->controls[i];
    if (!c->effectively_visible || c->type == YL_GUI_TYPE_WINDOW || c->type == YL_GUI_TYPE_TIMER ||
        c->type == YL_GUI_TYPE_POPUPMENU)
      continue;
    YLGuiRect r;
    // Bounds are read after the layout above has run, as controls may have moved. Empty rectangles
    // are dropped here so that the drawing code can count on positive sizes.
    if (!yl_gui_internal_absolute_bounds(c, &r) || r.width <= 0 || r.height <= 0) continue;
    draw_control(k, form, c, r);
  }
  d->x.XFlush(d->display);
  form->dirty = false;
}

}  // namespace qarvi::x11

// The table is a constant with static lifetime, so the caller never frees it.
const YLGuiBackendOps* yl_gui_x11_backend(void) {
  return &qarvi::x11::kX11;
}
