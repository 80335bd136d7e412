// Value transfer between runtimes: capture, rebuild and free of transfer trees.
#include "host/task_transfer.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "host/sync_values.h"
#include "host/task_message.h"
#include "host/task_values.h"
#include "runtime/decimal.h"
#include "runtime/native_resource.h"

using namespace qarvi::host;

namespace {

// Record kinds.
enum TransferKind : uint32_t {
  // Must stay 0: child records come out of calloc and count as NULL until a capture fills them, so
  // a tree abandoned halfway can still be walked and freed.
  kNull = 0,
  kLogical = 1,
  kInteger = 2,
  kNumber = 3,
  kDecimal = 4,
  kString = 5,
  kDate = 6,
  kDateTime = 7,
  kArray = 8,
  kMap = 9,
  kObject = 10,
  kDatabase = 11, /* the settings of a DATABASE value */
  kTask = 12,     /* a reference to the task */
  kSync = 13,     /* a reference to the MUTEX, ATOMICINTEGER or CHANNEL record */
  kError = 14,
};

// Used by transfer_capture_value when a capture stops without a message of its own, which here
// means that an allocation returned NULL.
constexpr const char kOutOfMemory[] = "out of memory copying value into async task";

// NULL until a crossing is installed. Capture, rebuild and free each load it again, and only the
// pointer is kept, so the table it points to must outlive every tree that holds a kDatabase
// record. The acquire loads pair with the release store of the install.
std::atomic<const QarviTaskDatabaseCrossing*> database_crossing{nullptr};
// A capture counts the expanded size of its value only once it has made this many records, so that
// small values never pay for the count (they cannot expand past the budget before it).
constexpr uint64_t kSizeCheckAfter = 1u << 16;
static_assert(kSizeCheckAfter <= QARVI_TASK_TRANSFER_MAX_ADDED_VALUES);

struct TransferText;
struct TransferItems;
struct TransferObject;
struct TransferError;

}  // namespace

/* One record of a tree; a zeroed record is a NULL that owns nothing. */
struct QarviTaskTransfer {
  // Selects the member of `as` that counts. A kind that owns memory may stand beside a NULL
  // pointer, when the source had no text or an allocation failed, so readers and free_record have
  // to allow for that.
  uint32_t kind;
  uint32_t truth; /* LOGICAL */
  union {
    int64_t integer;
    uint64_t bits;
    TransferText* text;   /* DECIMAL digits, STRING, DATE, DATETIME; NULL: missing */
    TransferItems* items; /* ARRAY elements; MAP keys and values, alternating */
    TransferObject* object;
    TransferError* error;
    QarviTask* task;
    QarviSyncShared* shared;
    void* database; /* the installed crossing's settings record */
  } as;
};

namespace {

// Header and bytes share one allocation, so a single free releases both. `length` leaves out the
// terminating zero that new_text adds behind the bytes.
struct TransferText {
  uint64_t length;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

// The records follow the header in the same block, so the header's size must stay a multiple of
// their alignment. For a MAP, `count` is the number of records, not of entries: three entries give
// a count of 6, with the keys at 0, 2 and 4.
struct TransferItems {
  uint64_t count;
  QarviTaskTransfer* at() { return reinterpret_cast<QarviTaskTransfer*>(this + 1); }
};

// Both names are owned heap copies. They are NULL until the capture reaches the property, which
// free() accepts.
struct TransferProperty {
  char* name;
  char* type_name;
  QarviTaskTransfer value;
};

// The member has to be called `count`, because allocate_with_entries fills it in by that name for
// every header type.
struct TransferObject {
  char* class_name;
  uint64_t module_id_high;
  uint64_t module_id_low;
  uint64_t count;
  TransferProperty* properties() { return reinterpret_cast<TransferProperty*>(this + 1); }
};

struct TransferError {
  char code[YL_RUNTIME_ERROR_CODE_SIZE];
  char* message;
  char* path;
  uint64_t offset;
  int32_t line;
  int32_t column;
};

// The text must not be NULL; callers put a default in its place first. A NULL result means
// exhaustion and becomes the out-of-memory message.
char* copy_text(const char* text) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// Zeroed storage for a record header followed by `count` entries; NULL on exhaustion or overflow.
template <typename Header, typename Entry>
Header* allocate_with_entries(uint64_t count) {
  // Dividing the limit avoids a product that wraps. With 16-byte entries and a 64-bit size_t, a
  // count of 2 to the power 60 would multiply to 0 and yield a block with room for the header
  // alone.
  if (count > (SIZE_MAX - sizeof(Header)) / sizeof(Entry)) return nullptr;
  // The count is stored before any entry is filled, so free_record later visits all of them. That
  // works only because calloc leaves each unfilled entry as a record or property that owns
  // nothing.
  auto* header = static_cast<Header*>(std::calloc(1, sizeof(Header) + count * sizeof(Entry)));
  if (header != nullptr) header->count = count;
  return header;
}

TransferText* new_text(const char* bytes, uint64_t length) {
  if (length > SIZE_MAX - sizeof(TransferText) - 1) return nullptr;
  auto* text = static_cast<TransferText*>(std::malloc(sizeof(TransferText) + length + 1));
  if (text == nullptr) return nullptr;
  text->length = length;
  // Skipped for an empty text, since memcpy must not be given a NULL pointer even for zero bytes.
  if (length > 0) std::memcpy(text->bytes(), bytes, length);
  // DATE and DATETIME are rebuilt from the bytes alone and rely on this terminator. STRING is
  // rebuilt with its stored length, so zero bytes inside it survive.
  text->bytes()[length] = '\0';
  return text;
}

// A container kind without a body counts as a leaf, which keeps visit_children and the path from
// touching a NULL body.
bool is_container(const YLValue* value) {
  return (value->kind == YL_VALUE_ARRAY || value->kind == YL_VALUE_MAP || value->kind == YL_VALUE_OBJECT) &&
         value->as.body != nullptr;
}

// Calls visit(child) for every value a container holds: elements, keys and values, property values.
template <typename Visit>
void visit_children(const YLValue* value, Visit&& visit) {
  if (value->kind == YL_VALUE_ARRAY) {
    for (size_t i = 0, n = yl_array_count(value); i < n; ++i) visit(yl_array_at(value, i));
  } else if (value->kind == YL_VALUE_MAP) {
    for (size_t i = 0, n = yl_map_count(value); i < n; ++i) {
      const YLMapEntry* entry = yl_map_entry_at(value, i);
      visit(&entry->key);
      visit(&entry->value);
    }
  } else {
    // Callers have checked is_container, so what is neither ARRAY nor MAP is an OBJECT with a
    // body.
    const YLObject* object = yl_value_as_object(value);
    for (uint64_t i = 0; i < object->property_count; ++i) visit(&object->properties[i].value);
  }
}

// The containers on the path from the top value to the one being walked.
class BodyPath {
 public:
  // Compares identity, not content: two equal arrays with separate bodies do not match. A body
  // that was already popped does not match either, so the same array held twice side by side is
  // sharing and not a cycle.
  bool contains(const YLValueHeader* body) const {
    for (unsigned i = 0; i < size_; ++i)
      if (bodies_[i] == body) return true;
    return false;
  }
  // There is no bounds check here. Both users turn away depths above the limit before they push,
  // and the path holds one body per depth; a new caller must do the same.
  void push(const YLValueHeader* body) { bodies_[size_++] = body; }
  void pop() { --size_; }

 private:
  // Containers sit at depths 0 to QARVI_TASK_TRANSFER_MAX_DEPTH.
  const YLValueHeader* bodies_[QARVI_TASK_TRANSFER_MAX_DEPTH + 1] = {};
  unsigned size_ = 0;
};

/* How many more records a copy of a value made once per path holds than the value itself: what sharing
 * adds. Bodies that more than one reference holds are remembered with the size of their copy, so the
 * walk visits each body once however often it is shared, and it goes no deeper than a capture does.
 * Paths that the capture refuses (cycles, too deep) count as one record: it fails there anyway. */
class ExpandedSize {
 public:
  // Example: an outer array holds one inner array [1, 2] twice. The first visit counts 4 distinct
  // values and remembers 3 for the inner array; the second adds those 3 again without counting
  // them as distinct. The total is 7, so sharing adds 3.
  uint64_t added_values(const YLValue* top) {
    const uint64_t total = walk(top, 0);
    // The total is capped while distinct_ is not, so the difference is guarded: an unsigned result
    // below zero would wrap to a huge number.
    return total > distinct_ ? total - distinct_ : 0;
  }

 private:
  // Low enough that a capped total plus a capped child still fits in 64 bits. Without the cap, a
  // chain in which each array holds the next one twice doubles per level and would wrap round to a
  // small, acceptable-looking size.
  static constexpr uint64_t kSaturated = UINT64_MAX / 4;

  uint64_t walk(const YLValue* value, unsigned depth) {
    if (!is_container(value) || depth > QARVI_TASK_TRANSFER_MAX_DEPTH || path_.contains(value->as.body)) {
      distinct_ += 1;
      return 1;
    }
    const YLValueHeader* body = value->as.body;
    // A body with a single reference can be met only once, so remembering it would cost a map
    // entry and bring nothing.
    const bool shared = body->node.ref_count > 1;
    if (shared) {
      const auto found = sizes_.find(body);
      // distinct_ stays as it is on this path: the body and its contents were counted on the first
      // visit, and the gap this leaves is exactly what added_values reports.
      if (found != sizes_.end()) return found->second;
    }
    distinct_ += 1;
    uint64_t total = 1;
    path_.push(body);
    visit_children(value, [&](const YLValue* child) {
      total += walk(child, depth + 1);
      if (total > kSaturated) total = kSaturated;
    });
    path_.pop();
    // Stored only once the children are summed. Until then path_ is what recognises the body when
    // it turns up inside itself.
    if (shared) sizes_.emplace(body, total);
    return total;
  }

  std::unordered_map<const YLValueHeader*, uint64_t> sizes_;
  BodyPath path_;
  uint64_t distinct_ = 0;
};

// ---- Capture -------------------------------------------------------------------------------------

struct NativeFamily {
  // Unused slots are NULL, and the lookup skips them.
  const char* type_names[3];
  const char* word;    /* a family not built yet: its name in the refusal */
  const char* refusal; /* a family whose values never travel: its own refusal */
};

// Native resources a task start meets besides TASK and synchronisation values, by type name; a resource
// of another family, or one that is not reachable from here, gets the general refusal.
constexpr NativeFamily kNativeFamilies[] = {
    {{"qarvi.websocket.client"},
     nullptr,
     "WEBSOCKET values are owner-session resources and cannot cross an async task boundary; return "
     "transferable data from the task and send it on the owner session"},
    {{"QARVI.IMAGE"},
     nullptr,
     "IMAGE values are GUI owner-session resources and cannot cross an async task boundary; pass the image "
     "path to the task and call SetImage on the owner session"},
};

// The match is exact, including case. NULL means that the family is unknown and leads to the
// general refusal.
const NativeFamily* native_family_of(const char* type_name) {
  for (const NativeFamily& family : kNativeFamilies)
    for (const char* name : family.type_names)
      if (name != nullptr && std::strcmp(name, type_name) == 0) return &family;
  return nullptr;
}

// Serves one capture. value() picks a handler by kind, and the container handlers call value()
// again for each child. A false result passes straight up without cleaning up, because every piece
// is hung into the tree as soon as it exists and transfer_capture_value frees the whole tree.
class Capture {
 public:
  Capture(const YLValue* top, bool native_resources_allowed, char** message)
      : top_(top), native_resources_allowed_(native_resources_allowed), message_(message) {}

  bool reported() const { return reported_; }

  // Fills `out` (a zeroed record that the tree already owns) with the copy of `value` at `depth`.
  bool value(const YLValue* value, unsigned depth, QarviTaskTransfer* out) {
    // The equality makes the measurement run once, at the 65536th record, with missing values
    // counted too. It starts from the top value rather than from this one, so its verdict covers
    // the whole capture.
    if (++records_ == kSizeCheckAfter && !size_fits()) return false;
    if (value == nullptr) return true;
    // The top value has depth 0, so a value exactly at the limit still passes. This check bounds
    // the recursion of the capture and thereby that of Rebuild and free_record, and it keeps
    // BodyPath within its array.
    if (depth > QARVI_TASK_TRANSFER_MAX_DEPTH) return fail("async value exceeds the maximum transfer depth");
    switch (value->kind) {
      case YL_VALUE_NULL:
        return true;
      case YL_VALUE_LOGICAL:
        out->kind = kLogical;
        out->truth = value->as.logical != 0;
        return true;
      case YL_VALUE_INTEGER:
        out->kind = kInteger;
        out->as.integer = value->as.integer;
        return true;
      case YL_VALUE_NUMBER:
        out->kind = kNumber;
        // The raw bits are copied instead of a converted number, so negative zero and NaN patterns
        // arrive unchanged.
        out->as.bits = value->as.bits;
        return true;
      case YL_VALUE_DECIMAL:
        return decimal(value, out);
      case YL_VALUE_STRING:
      case YL_VALUE_DATE:
      case YL_VALUE_DATETIME:
        return text(value, out);
      case YL_VALUE_ARRAY:
      case YL_VALUE_MAP:
      case YL_VALUE_OBJECT:
        return container(value, depth, out);
      case YL_VALUE_CODEBLOCK:
        return fail("CODEBLOCK values cannot cross an async task boundary");
      case YL_VALUE_NATIVE_RESOURCE:
        return native_resource(value, out);
      case YL_VALUE_ERROR:
        return error(value, out);
      default:
        return fail("value of type %s cannot cross an async task boundary", yl_value_kind_name(value->kind));
    }
  }

 private:
  // The format string is argument 2 in the attribute because the hidden `this` is argument 1.
  bool fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list arguments;
    va_start(arguments, format);
    qarvi_task_message_setv(message_, format, arguments);
    va_end(arguments);
    // Tells transfer_capture_value that a reason is already given; otherwise it would put the
    // out-of-memory text in its place.
    reported_ = true;
    return false;
  }

  // The whole value is measured once a capture grows large: shared bodies must not multiply it past
  // the budget (a chain of arrays that each hold the next one twice doubles with every level).
  bool size_fits() {
    uint64_t added = 0;
    // The map of ExpandedSize can throw. An exception that got past here would skip the freeing of
    // the half-built tree and leave through the extern "C" entry, so it is turned into an ordinary
    // failure.
    try {
      added = ExpandedSize().added_values(top_);
    } catch (const std::bad_alloc&) {
      return fail("out of memory tracking async value graph");
    }
    if (added <= QARVI_TASK_TRANSFER_MAX_ADDED_VALUES) return true;
    return fail(
        "async value exceeds the maximum transfer size: its shared ARRAY, MAP, or OBJECT values, copied once "
        "per path, would add more than %u values",
        QARVI_TASK_TRANSFER_MAX_ADDED_VALUES);
  }

  // A DECIMAL travels as its digits and is parsed again on the other side.
  bool decimal(const YLValue* value, QarviTaskTransfer* out) {
    out->kind = kDecimal;
    // The record stays without text here, and Rebuild turns that into 0.
    if (value->as.body == nullptr) return true;
    char* digits = yl_decimal_to_string(value);
    out->as.text = new_text(digits, std::strlen(digits));
    std::free(digits);
    return out->as.text != nullptr;
  }

  bool text(const YLValue* value, QarviTaskTransfer* out) {
    out->kind = value->kind == YL_VALUE_STRING ? kString : value->kind == YL_VALUE_DATE ? kDate : kDateTime;
    const char* bytes = yl_value_string_data(value);
    // A value without bytes keeps its kind and is rebuilt from an empty text, so it does not turn
    // into NULL.
    if (bytes == nullptr) return true;
    out->as.text = new_text(bytes, yl_value_string_length(value));
    return out->as.text != nullptr;
  }

  bool container(const YLValue* value, unsigned depth, QarviTaskTransfer* out) {
    // Returns before a kind is set, so a container without a body arrives as NULL and not as an
    // empty container.
    if (value->as.body == nullptr) return true;
    if (path_.contains(value->as.body))
      return fail("cyclic ARRAY, MAP, or OBJECT values cannot cross an async task boundary");
    path_.push(value->as.body);
    const bool copied = value->kind == YL_VALUE_ARRAY ? array(value, depth, out)
                        : value->kind == YL_VALUE_MAP ? map(value, depth, out)
                                                      : object(value, depth, out);
    // Popped on failure as well as on success, so that each push has its pop whatever the children
    // returned.
    path_.pop();
    return copied;
  }

  bool array(const YLValue* value, unsigned depth, QarviTaskTransfer* out) {
    const size_t count = yl_array_count(value);
    out->kind = kArray;
    out->as.items = allocate_with_entries<TransferItems, QarviTaskTransfer>(count);
    if (out->as.items == nullptr) return false;
    QarviTaskTransfer* items = out->as.items->at();
    for (size_t i = 0; i < count; ++i)
      if (!this->value(yl_array_at(value, i), depth + 1, &items[i])) return false;
    return true;
  }

  bool map(const YLValue* value, unsigned depth, QarviTaskTransfer* out) {
    const size_t count = yl_map_count(value);
    out->kind = kMap;
    // The product is formed before allocate_with_entries can check it, so the doubling needs a
    // guard of its own.
    out->as.items =
        count <= SIZE_MAX / 2 ? allocate_with_entries<TransferItems, QarviTaskTransfer>(count * 2) : nullptr;
    if (out->as.items == nullptr) return false;
    QarviTaskTransfer* items = out->as.items->at();
    for (size_t i = 0; i < count; ++i) {
      const YLMapEntry* entry = yl_map_entry_at(value, i);
      if (!this->value(&entry->key, depth + 1, &items[2 * i]) ||
          !this->value(&entry->value, depth + 1, &items[2 * i + 1]))
        return false;
    }
    return true;
  }

  bool object(const YLValue* value, unsigned depth, QarviTaskTransfer* out) {
    const YLObject* source = yl_value_as_object(value);
    out->kind = kObject;
    TransferObject* object = allocate_with_entries<TransferObject, TransferProperty>(source->property_count);
    // Attached before anything is copied into it, so each early return below leaves a block that
    // transfer_free can reach.
    out->as.object = object;
    if (object == nullptr) return false;
    object->module_id_high = source->module_id_high;
    object->module_id_low = source->module_id_low;
    object->class_name = copy_text(source->class_name != nullptr ? source->class_name : "Object");
    if (object->class_name == nullptr) return false;
    for (uint64_t i = 0; i < source->property_count; ++i) {
      const YLObjectProperty& property = source->properties[i];
      TransferProperty& copy = object->properties()[i];
      copy.name = copy_text(property.name != nullptr ? property.name : "");
      copy.type_name = copy_text(property.type_name != nullptr ? property.type_name : "ANY");
      // Both copies are tried before the check. If just one of them failed, the other already
      // hangs in the tree and is freed with it.
      if (copy.name == nullptr || copy.type_name == nullptr) return false;
      if (!this->value(&property.value, depth + 1, &copy.value)) return false;
    }
    return true;
  }

  bool native_resource(const YLValue* value, QarviTaskTransfer* out) {
    const char* type_name = yl_native_resource_type_name(value);
    if (type_name == nullptr) type_name = "<unknown>";
    // Tested before the kind of resource is looked at, so this mode refuses TASK and
    // synchronisation values too.
    if (!native_resources_allowed_)
      return fail("native resource '%s' cannot be sent through a CHANNEL", type_name);
    if (QarviTask* task = task_payload(value)) {
      out->kind = kTask;
      // This reference belongs to the record and keeps the task alive while the tree exists;
      // free_record gives it back.
      out->as.task = qarvi_task_retain(task);
      return true;
    }
    const QarviTaskDatabaseCrossing* database = database_crossing.load(std::memory_order_acquire);
    if (database != nullptr && database->is_value(value)) {
      out->as.database = database->capture(value, message_);
      if (out->as.database == nullptr) {
        // The crossing's own message wins, and the general text fills in only when there is none.
        // reported_ is set by hand because fail() would replace that message.
        if (message_ != nullptr && *message_ == nullptr)
          qarvi_task_message_set(message_, "cannot transfer DATABASE value into async task");
        reported_ = true;
        return false;
      }
      // Set only after the capture succeeded. On failure the record is still kNull, so free_record
      // does not call the crossing's release with a NULL pointer.
      out->kind = kDatabase;
      return true;
    }
    if (qarvi_sync_value_is(value)) {
      out->as.shared = qarvi_sync_shared_capture(value, message_);
      if (out->as.shared == nullptr) {
        reported_ = true;
        return false;
      }
      out->kind = kSync;
      return true;
    }
    const NativeFamily* family = native_family_of(type_name);
    // A resource of a known family that has lost its payload gets the general refusal as well.
    if (family == nullptr || yl_native_resource_payload(value) == nullptr)
      return fail("native resource '%s' cannot cross an async task boundary", type_name);
    if (family->refusal != nullptr) return fail("%s", family->refusal);
    return fail(
        "native resource '%s' cannot cross an async task boundary: the %s value family is not available in "
        "this engine build",
        type_name, family->word);
  }

  bool error(const YLValue* value, QarviTaskTransfer* out) {
    const YLRuntimeError* source = yl_value_as_error(value);
    // An ERROR value without a record behind it arrives as NULL.
    if (source == nullptr) return true;
    out->kind = kError;
    auto* error = static_cast<TransferError*>(std::calloc(1, sizeof(TransferError)));
    out->as.error = error;
    if (error == nullptr) return false;
    std::memcpy(error->code, source->code, sizeof error->code);
    // Ends the code in any case, since the copy takes the whole array as it is.
    error->code[sizeof error->code - 1] = '\0';
    error->message = copy_text(source->message != nullptr ? source->message : "async task failed");
    error->path = copy_text(source->location.path != nullptr ? source->location.path : "<async>");
    error->offset = source->location.offset;
    error->line = source->location.line;
    error->column = source->location.column;
    // A failed copy leaves the error in the tree with one or both texts NULL, which free_record
    // accepts.
    return error->message != nullptr && error->path != nullptr;
  }

  const YLValue* top_;
  bool native_resources_allowed_;
  char** message_;
  bool reported_ = false;
  uint64_t records_ = 0;
  BodyPath path_;
};

// ---- Rebuild -------------------------------------------------------------------------------------

class Rebuild {
 public:
  // Walks the tree read-only and in the same order as the capture. value() sets its result to NULL
  // first, and a handler that fails releases what it has built so far, so a failure deep down
  // unwinds to a NULL at the top.
  Rebuild(YLExecutionContext* context, char** message) : context_(context), message_(message) {}

  // Sets *out to the value of `transfer` in the current runtime; false (*out NULL) with the message.
  bool value(const QarviTaskTransfer* transfer, YLValue* out) {
    *out = yl_value_null();
    switch (transfer->kind) {
      case kNull:
        return true;
      case kLogical:
        *out = yl_value_logical(transfer->truth != 0);
        return true;
      case kInteger:
        *out = yl_value_integer(transfer->as.integer);
        return true;
      case kNumber:
        *out = yl_value_number(0);
        // The constructor only provides the kind; the stored bits then replace its 0.
        out->as.bits = transfer->as.bits;
        return true;
      case kDecimal:
        return decimal(transfer->as.text, out);
      case kString:
        *out = yl_value_string_n(text_bytes(transfer),
                                 transfer->as.text != nullptr ? transfer->as.text->length : 0);
        return true;
      case kDate:
        *out = yl_value_date(text_bytes(transfer));
        return true;
      case kDateTime:
        *out = yl_value_datetime(text_bytes(transfer));
        return true;
      case kArray:
        return array(transfer->as.items, out);
      case kMap:
        return map(transfer->as.items, out);
      case kObject:
        return object(transfer->as.object, out);
      case kTask:
        return task(transfer->as.task, out);
      case kSync:
        return shared(transfer->as.shared, out);
      case kDatabase:
        return database(transfer->as.database, out);
      case kError:
        *out = error(transfer->as.error);
        return true;
      default:
        return fail("unknown transferred async value kind");
    }
  }

 private:
  bool fail(const char* text) {
    qarvi_task_message_set(message_, "%s", text);
    return false;
  }

  // Releases a container that could not be completed, with the reason when its own step failed (a
  // failing child has left its reason already).
  bool abandon(YLValue* built, const char* reason = nullptr) {
    yl_value_release(built);
    return reason != nullptr ? fail(reason) : false;
  }

  static const char* text_bytes(const QarviTaskTransfer* transfer) {
    return transfer->as.text != nullptr ? transfer->as.text->bytes() : "";
  }

  bool decimal(TransferText* text, YLValue* out) {
    bool parsed = false;
    *out = text != nullptr ? yl_value_decimal_n(text->bytes(), text->length, &parsed)
                           : yl_value_decimal("0", &parsed);
    // When parsing failed, fail() records the reason and its false becomes the result.
    return parsed || fail("cannot materialize transferred DECIMAL value");
  }

  bool array(TransferItems* items, YLValue* out) {
    // Built in a local and handed to `out` only when complete, so a failing element leaves the
    // caller with the NULL that value() stored. The MAP and OBJECT handlers work the same way.
    YLValue array = yl_value_array();
    for (uint64_t i = 0; i < items->count; ++i) {
      YLValue element;
      if (!value(&items->at()[i], &element)) return abandon(&array);
      if (!yl_array_append(&array, element))
        return abandon(&array, "cannot materialize transferred ARRAY value");
    }
    *out = array;
    return true;
  }

  bool map(TransferItems* items, YLValue* out) {
    YLValue map = yl_value_map();
    // Takes the records in pairs, key first, as the capture laid them out.
    for (uint64_t i = 0; i + 1 < items->count; i += 2) {
      YLValue key;
      YLValue entry_value;
      if (!value(&items->at()[i], &key)) return abandon(&map);
      if (!value(&items->at()[i + 1], &entry_value)) {
        // The key is not in the map yet, so releasing the map would not reach it.
        yl_value_release(&key);
        return abandon(&map);
      }
      if (!yl_map_set(&map, key, entry_value))
        return abandon(&map, "cannot materialize transferred MAP value");
    }
    *out = map;
    return true;
  }

  bool object(TransferObject* source, YLValue* out) {
    YLValue object =
        yl_value_object_with_class_name(source->class_name, source->module_id_high, source->module_id_low);
    for (uint64_t i = 0; i < source->count; ++i) {
      const TransferProperty& property = source->properties()[i];
      YLValue property_value;
      if (!value(&property.value, &property_value)) return abandon(&object);
      if (!yl_object_define_property(&object, property.name, property.type_name, property_value))
        return abandon(&object, "cannot materialize transferred OBJECT property");
    }
    *out = object;
    return true;
  }

  bool task(QarviTask* task, YLValue* out) {
    if (task == nullptr) return fail("cannot materialize an empty TASK dependency");
    // The new value gets a reference of its own while the record keeps the one it holds, so
    // freeing the tree later does not take the task away from the value.
    YLRuntimeStatus status = YL_RUNTIME_OK;
    *out = task_native_value(context_, qarvi_task_retain(task), &status);
    if (out->kind == YL_VALUE_NATIVE_RESOURCE) return true;
    // No value came into being to hold the reference added above, so it is given back here.
    task_payload_release(task);
    qarvi_task_message_set(message_, "cannot create TASK value: %s", yl_runtime_status_name(status));
    return false;
  }

  bool shared(QarviSyncShared* shared, YLValue* out) {
    *out = qarvi_sync_shared_materialize(context_, shared, message_);
    return out->kind == YL_VALUE_NATIVE_RESOURCE;
  }

  bool database(const void* settings, YLValue* out) {
    const QarviTaskDatabaseCrossing* crossing = database_crossing.load(std::memory_order_acquire);
    // A kDatabase record can be rebuilt only while a crossing is installed; without one it is
    // treated like an unknown kind.
    if (crossing == nullptr) return fail("unknown transferred async value kind");
    *out = crossing->materialize(context_, settings, message_);
    return out->kind == YL_VALUE_NATIVE_RESOURCE;
  }

  static YLValue error(TransferError* source) {
    const YLSourceLocation location{source->path, source->offset, source->line, source->column};
    return yl_value_error(source->code[0] != '\0' ? source->code : "YLR3033", source->message, location);
  }

  YLExecutionContext* context_;
  char** message_;
};

// Frees what a record owns but not the record itself, because child records lie inside their
// parent's block. The top record is the exception, and transfer_free frees it.
void free_record(QarviTaskTransfer* transfer) {
  switch (transfer->kind) {
    case kDecimal:
    case kString:
    case kDate:
    case kDateTime:
      std::free(transfer->as.text);
      break;
    case kArray:
    case kMap:
      // The kind is set before the entries are allocated, so a failed allocation leaves an ARRAY
      // or MAP record without items.
      if (transfer->as.items == nullptr) break;
      for (uint64_t i = 0; i < transfer->as.items->count; ++i) free_record(&transfer->as.items->at()[i]);
      std::free(transfer->as.items);
      break;
    case kObject: {
      TransferObject* object = transfer->as.object;
      if (object == nullptr) break;
      for (uint64_t i = 0; i < object->count; ++i) {
        TransferProperty& property = object->properties()[i];
        std::free(property.name);
        std::free(property.type_name);
        free_record(&property.value);
      }
      std::free(object->class_name);
      std::free(object);
      break;
    }
    case kTask:
      task_payload_release(transfer->as.task);
      break;
    case kSync:
      qarvi_sync_shared_release(transfer->as.shared);
      break;
    case kDatabase:
      // Uses the crossing installed at this moment, so it must be able to release records that
      // were captured earlier.
      if (const QarviTaskDatabaseCrossing* database = database_crossing.load(std::memory_order_acquire))
        database->release(transfer->as.database);
      break;
    case kError:
      if (transfer->as.error == nullptr) break;
      std::free(transfer->as.error->message);
      std::free(transfer->as.error->path);
      std::free(transfer->as.error);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" {

// For data only: any native resource, at whatever depth it sits, makes the whole capture fail.
QarviTaskTransfer* qarvi_task_transfer_capture_data(const YLValue* value, char** message) {
  return transfer_capture_value(value, false, message);
}

YLValue qarvi_task_transfer_materialize_value(YLExecutionContext* context, const QarviTaskTransfer* transfer,
                                              char** message) {
  return transfer_materialize(context, transfer, message);
}

void qarvi_task_transfer_release(QarviTaskTransfer* transfer) {
  transfer_free(transfer);
}

}  // extern "C"

namespace qarvi::host {

QarviTaskTransfer* transfer_capture_value(const YLValue* value, bool native_resources_allowed,
                                          char** message) {
  auto* top = static_cast<QarviTaskTransfer*>(std::calloc(1, sizeof(QarviTaskTransfer)));
  if (top == nullptr) {
    qarvi_task_message_set(message, "%s", kOutOfMemory);
    return nullptr;
  }
  Capture capture(value, native_resources_allowed, message);
  // On success the caller owns the tree and gives it back through transfer_free.
  if (capture.value(value, 0, top)) return top;
  transfer_free(top);
  if (!capture.reported()) qarvi_task_message_set(message, "%s", kOutOfMemory);
  return nullptr;
}

YLValue transfer_materialize(YLExecutionContext* context, const QarviTaskTransfer* transfer, char** message) {
  if (transfer == nullptr) {
    qarvi_task_message_set(message, "a transferred value is required");
    return yl_value_null();
  }
  // Most constructors used by Rebuild take no context and so work in the thread's current one,
  // while TASK, synchronisation and DATABASE values use the context passed in. Requiring both to
  // be the same keeps one tree from being split between two runtimes.
  if (context == nullptr || yl_execution_context_current() != context) {
    qarvi_task_message_set(
        message, "transferred values are rebuilt only in the calling thread's current execution context");
    return yl_value_null();
  }
  YLValue value;
  // The result is not needed, since a failure leaves `value` NULL. A transferred NULL looks the
  // same, so the caller has to tell the two apart by the message.
  Rebuild(context, message).value(transfer, &value);
  return value;
}

// Stores the pointer without copying the table. The release order makes the table's contents,
// written before this call, visible to a thread that loads the pointer.
void transfer_install_database_crossing(const QarviTaskDatabaseCrossing* crossing) {
  database_crossing.store(crossing, std::memory_order_release);
}

// Also takes trees that a failed capture left partly filled.
void transfer_free(QarviTaskTransfer* transfer) {
  if (transfer == nullptr) return;
  free_record(transfer);
  std::free(transfer);
}

}  // namespace qarvi::host
