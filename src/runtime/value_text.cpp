// The shared text form of values (yl_value_to_string).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/decimal.h"
#include "runtime/platform.h"
#include "runtime/value.h"
#include "runtime/value_internal.h"

using namespace yl_value_detail;

namespace {

// A value reached at this depth renders as "<depth-limit>".
constexpr unsigned kRenderDepthLimit = 65;
// Work budgets of one rendering, in values rendered: while the current path revisits a container (a
// self-referencing structure), and overall (shared structure can grow exponentially). Past either
// budget the value at hand renders as "<depth-limit>" and every open container closes at once.
constexpr uint64_t kCyclicWorkBudget = uint64_t{1} << 20;
// The depth limit alone does not bound the work: an array whose two elements are the same array,
// nested that way 24 levels down, already unfolds to 2^24 values at the bottom, well within 65
// levels.
constexpr uint64_t kTotalWorkBudget = uint64_t{1} << 24;

constexpr const char kDepthLimitText[] = "<depth-limit>";

// Growable NUL-terminated text on the process heap: 64 bytes first, then doubling.
class TextBuffer {
 public:
  TextBuffer() : data_(static_cast<char*>(yl_xmalloc(64))), capacity_(64) { data_[0] = '\0'; }
  ~TextBuffer() { std::free(data_); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  // `bytes` must not point into this buffer, because the reserve may move the storage before the
  // copy. The length test leaves room for the terminator and comes first so that the sum passed to
  // reserve cannot wrap.
  void append(const char* bytes, size_t length) {
    if (bytes == nullptr) fatal("fatal: null text passed to text buffer");
    if (length > std::numeric_limits<size_t>::max() - length_ - 1) fatal("fatal: text buffer size overflow");
    reserve(length_ + length + 1);
    std::memcpy(data_ + length_, bytes, length);
    length_ += length;
    data_[length_] = '\0';
  }
  void append(const char* text) { append(text, std::strlen(text)); }
  void append_char(char c) { append(&c, 1); }

  // Hands the text over to the caller.
  char* release() {
    // Clearing data_ leaves the destructor nothing to free. The buffer must not be appended to
    // afterwards, as capacity_ still describes the block given away.
    char* text = data_;
    data_ = nullptr;
    return text;
  }

 private:
  void reserve(size_t needed) {
    if (needed <= capacity_) return;
    size_t capacity = capacity_;
    while (capacity < needed) {
      // Tested before doubling, since a wrapped capacity would never reach `needed`. For 200
      // bytes, a 64-byte buffer goes to 128 and then 256.
      if (capacity > std::numeric_limits<size_t>::max() / 2) fatal("fatal: text buffer size overflow");
      capacity *= 2;
    }
    data_ = static_cast<char*>(yl_xrealloc(data_, capacity));
    capacity_ = capacity;
  }

  char* data_;
  size_t capacity_;
  size_t length_ = 0;
};

void append_number(TextBuffer& out, double d) {
  if (std::isnan(d)) return out.append("NaN");
  if (std::isinf(d)) return out.append(d > 0 ? "Infinity" : "-Infinity");
  if (d == 0) return out.append("0");  // negative zero too
  char text[32];
  // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 gives "0.3". The text
  // therefore need not read back as the identical double.
  const int n = std::snprintf(text, sizeof text, "%.15g", d);
  out.append(text, static_cast<size_t>(n));
}

void append_quoted(TextBuffer& out, const YLStringBody* body) {
  out.append_char('"');
  for (uint64_t i = 0; i < body->length; ++i) {
    // Unsigned, so that bytes from 0x80 up pass through unchanged as parts of UTF-8 sequences; as
    // negative chars they would fall into the control-character branch below.
    const auto byte = static_cast<unsigned char>(body->text[i]);
    switch (byte) {
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        if (byte < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out.append(escape, 6);
        } else {
          out.append_char(static_cast<char>(byte));
        }
    }
  }
  out.append_char('"');
}

// Walks a value depth first, appending to a borrowed buffer that must outlive it. The budgets are
// never refilled, so one instance serves one rendering.
class Renderer {
 public:
  explicit Renderer(TextBuffer& out) : out_(out) {}

  // `element` is true for array elements, map keys and map values (where STRING values are quoted).
  void render(const YLValue* v, unsigned depth, bool element) {
    // Comes before the depth and budget tests, so a quoted string costs no budget and is written
    // in full even at the depth limit.
    if (element && v->kind == YL_VALUE_STRING && v->as.body != nullptr) {
      return append_quoted(out_, string_body(v));
    }
    // Depth is tested first, which keeps every index into the path below its capacity of 66.
    // Reaching the depth limit replaces just this value and its siblings go on; a spent budget
    // stops the whole walk.
    if (depth >= kRenderDepthLimit || !spend(v, depth)) return out_.append(kDepthLimitText);
    switch (v->kind) {
      case YL_VALUE_NULL:
        return out_.append("NULL");
      case YL_VALUE_LOGICAL:
        return out_.append(v->as.logical != 0 ? ".T." : ".F.");
      case YL_VALUE_INTEGER: {
        char text[24];
        // to_chars writes no terminator, so the length comes from the end pointer.
        const char* end = std::to_chars(text, text + sizeof text, v->as.integer).ptr;
        return out_.append(text, static_cast<size_t>(end - text));
      }
      case YL_VALUE_NUMBER:
        return append_number(out_, v->as.number);
      default:
        break;
    }
    // Must precede render_body, whose default case treats whatever kind is left as an ERROR body.
    if (v->kind > YL_VALUE_ERROR) return out_.append("<invalid-value>");
    if (v->as.body == nullptr) return out_.append("NULL");
    render_body(v, depth);
  }

 private:
  // Counts one value; false once a budget is used up.
  bool spend(const YLValue* v, unsigned depth) {
    if (exhausted_) return false;
    const bool container = v->kind == YL_VALUE_ARRAY || v->kind == YL_VALUE_MAP;
    // Everything below a revisited container counts as cyclic, scalars included, and draws on both
    // budgets. An array holding itself twice would branch 2^65 ways by the depth limit; the
    // smaller budget ends it after about a million values.
    const bool cyclic = revisiting_levels_ > 0 || (container && revisits(v, depth));
    if (total_work_ == 0 || (cyclic && cyclic_work_ == 0)) {
      exhausted_ = true;
      return false;
    }
    --total_work_;
    if (cyclic) --cyclic_work_;
    return true;
  }

  bool revisits(const YLValue* v, unsigned depth) const { return path_.contains(v->as.body, depth); }

  void render_body(const YLValue* v, unsigned depth) {
    switch (v->kind) {
      case YL_VALUE_DECIMAL: {
        char* digits = yl_decimal_to_string(v);
        if (digits != nullptr) out_.append(digits);
        std::free(digits);
        return;
      }
      case YL_VALUE_STRING:
      case YL_VALUE_DATE:
      case YL_VALUE_DATETIME:
        return out_.append(string_body(v)->text, string_body(v)->length);
      case YL_VALUE_ARRAY:
      case YL_VALUE_MAP:
        return render_container(v, depth);
      case YL_VALUE_CODEBLOCK:
        return out_.append("<codeblock>");
      case YL_VALUE_OBJECT: {
        const YLObject* object = yl_value_as_object(v);
        out_.append("<");
        out_.append(object->class_name != nullptr ? object->class_name : "Object");
        return out_.append(" object>");
      }
      case YL_VALUE_NATIVE_RESOURCE: {
        const YLNativeResource* resource = yl_value_as_native_resource(v);
        out_.append("<native-resource:");
        out_.append(resource->type_name != nullptr ? resource->type_name : "unknown");
        if (resource->closed) out_.append(":closed");
        return out_.append(">");
      }
      default: {
        const YLRuntimeError* error = yl_value_as_error(v);
        out_.append(error->code);
        out_.append(": ");
        return out_.append(error->message != nullptr ? error->message : "");
      }
    }
  }

  void render_container(const YLValue* v, unsigned depth) {
    // Only containers still open on the path count as revisited. In [s, s] the first s is popped
    // before the second is reached, so neither is; an array holding itself is revisited from depth
    // 1 on.
    const bool revisiting = revisits(v, depth);
    path_.push(v->as.body, depth);
    // A count rather than a flag, because revisits nest: leaving an inner one must not end the
    // cyclic state of an outer one.
    if (revisiting) ++revisiting_levels_;
    if (v->kind == YL_VALUE_ARRAY) {
      const YLArrayBody* array = array_body(v);
      out_.append_char('[');
      // Once a budget is spent the loop ends but the bracket below is still written, so the output
      // stays balanced.
      for (uint64_t i = 0; i < array->count && !exhausted_; ++i) {
        if (i > 0) out_.append(", ");
        render(&array->items[i], depth + 1, true);
      }
      out_.append_char(']');
    } else {
      const YLMapBody* map = map_body(v);
      out_.append_char('{');
      for (uint64_t i = 0; i < map->count && !exhausted_; ++i) {
        if (i > 0) out_.append(", ");
        render(&map->entries[i].key, depth + 1, true);
        out_.append(": ");
        // Exhaustion is tested per entry, so a key that spends the budget is still followed by its
        // separator and a value, giving "<depth-limit>: <depth-limit>" for a non-string value.
        render(&map->entries[i].value, depth + 1, true);
      }
      out_.append_char('}');
    }
    if (revisiting) --revisiting_levels_;
    path_.pop(v->as.body);
  }

  TextBuffer& out_;
  ContainerPath path_;
  unsigned revisiting_levels_ = 0;
  uint64_t cyclic_work_ = kCyclicWorkBudget;
  uint64_t total_work_ = kTotalWorkBudget;
  bool exhausted_ = false;
};

}  // namespace

extern "C" {

// The caller owns the result and releases it with yl_value_string_free. A null pointer gives the
// same text as a NULL value, and a top-level STRING comes out unquoted.
char* yl_value_to_string(const YLValue* value) {
  TextBuffer out;
  if (value == nullptr) {
    out.append("NULL");
  } else {
    Renderer(out).render(value, 0, false);
  }
  return out.release();
}

void yl_value_string_free(char* text) {
  std::free(text);
}

}  // extern "C"
