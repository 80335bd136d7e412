/* The compiled form resource: encoder, strict decoder, accessors, printers and the atomic file write. */
#include "forms/form_resource.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "containers/bundle.h"
#include "forms/form_internal.h"
#include "host/form_event_dispatcher.h"
#include "program/crc32.h"
#include "runtime/platform.h"
#include "runtime/sha256.h"

// An opened resource keeps both the image bytes and the form decoded from them: the accessors read
// the form, while yl_form_resource_verify decodes the image again. decode_resource hands it out
// once every part is filled in, and closing it frees all of it.
struct YLFormResource {
  std::string origin;
  std::vector<uint8_t> image;
  uint16_t format_major = 0;
  uint16_t format_minor = 0;
  uint16_t gui_major = 0;
  uint16_t gui_minor = 0;
  uint8_t id[32] = {};
  std::unique_ptr<YLForm> form;
};

namespace qarvi::forms {
namespace {

// The payload starts here. Offsets in payload errors count from this point, not from the start of
// the image.
constexpr size_t kHeaderSize = YL_FORM_RESOURCE_HEADER_SIZE;
// The 32 identity bytes start here. They count as zero in the hash they hold, both when the image
// is sealed and when it is checked.
constexpr size_t kIdentityOffset = 64;
/* The fewest payload bytes a control, a property and an event record can take: what a declared count
 * must leave room for before anything is allocated for it. */
constexpr size_t kSmallestControl = 36;
// Four words for name length, type, line and column make 16 bytes, and the smallest value, a
// boolean or an empty string, takes 4 more.
constexpr size_t kSmallestProperty = 20;
// Three string lengths and seven plain words, 4 bytes each.
constexpr size_t kSmallestEvent = 40;

uint16_t load_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Each byte is widened to unsigned before the shift, since a top byte of 0x80 or more shifted by
// 24 would not fit a signed int. The image is little-endian whatever the host is: 78 56 34 12
// reads as 0x12345678.
uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// The low word comes first, matching store_u64.
uint64_t load_u64(const uint8_t* p) {
  return load_u32(p) | static_cast<uint64_t>(load_u32(p + 4)) << 32;
}
void store_u16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
// Writes byte by byte from the lowest, so neither the host's byte order nor the alignment of p
// matters.
void store_u32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
void store_u64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Controls for which the encoder leaves out the properties.
bool database_control(YLGuiControlType type) {
  return type == YL_GUI_TYPE_SQLITE || type == YL_GUI_TYPE_VARNODB || type == YL_GUI_TYPE_POSTGRESQL;
}

// The DatePicker properties whose text must be a valid date; its other string properties are not
// held to that.
bool date_field(const std::string& name) {
  return name == "value" || name == "minDate" || name == "maxDate";
}

/* ---- Encoding ---- */

class Encoder {
 public:
  explicit Encoder(YLFormError* error) : error_(error) { image_.reserve(1024); }

  // The output vector is assigned at the very end, so a failed encoding leaves it as it was.
  bool encode(const YLForm& form, std::vector<uint8_t>* out) {
    // The zero fill matters beyond reserving room: seal() hashes the image while the identity
    // bytes are still zero.
    image_.assign(kHeaderSize, 0);
    if (!string(form.name) || !string(form.slots_module)) return false;
    u32(static_cast<uint32_t>(form.controls.size()));
    for (const FormControl& control : form.controls) {
      if (!encode_control(control)) return false;
    }
    seal(form);
    *out = std::move(image_);
    return true;
  }

 private:
  void u32(uint32_t value) {
    uint8_t bytes[4];
    store_u32(bytes, value);
    image_.insert(image_.end(), bytes, bytes + 4);
  }
  void u64(uint64_t value) {
    uint8_t bytes[8];
    store_u64(bytes, value);
    image_.insert(image_.end(), bytes, bytes + 8);
  }
  bool string(const std::string& text) {
    // The length prefix has 32 bits, so a longer text could not be described by it.
    if (text.size() > UINT32_MAX) {
      yl_form_set_error(error_, YL_FORM_LIMIT_EXCEEDED, "YLF7210", 0, 0, 0,
                        "form resource string is too large");
      return false;
    }
    u32(static_cast<uint32_t>(text.size()));
    image_.insert(image_.end(), text.begin(), text.end());
    return true;
  }

  // A STRING property with a 4-byte name and a 2-byte text takes 4 + 4 bytes for the name, 12 for
  // type, line and column, and 4 + 2 for the text: 26 in all.
  bool encode_property(const FormProperty& property) {
    if (!string(property.name)) return false;
    u32(property.type);
    u32(property.line);
    u32(property.column);
    switch (property.type) {
      case YL_GUI_PROPERTY_STRING:
        return string(property.text);
      case YL_GUI_PROPERTY_INTEGER:
        u64(static_cast<uint64_t>(property.integer));
        return true;
      case YL_GUI_PROPERTY_NUMBER: {
        uint64_t bits = 0;
        // The bit pattern is stored rather than printed digits, so the decoder gets back exactly
        // the same double.
        std::memcpy(&bits, &property.number, sizeof bits);
        u64(bits);
        return true;
      }
      case YL_GUI_PROPERTY_BOOLEAN:
        u32(property.boolean ? 1 : 0);
        return true;
      default:
        yl_form_set_error(error_, YL_FORM_RESOURCE_CORRUPT, "YLF7205", 0, 0, 0,
                          "unsupported property type in form model");
        return false;
    }
  }

  // No padding separates the fields, so this order must stay the same as the order of reads in
  // Decoder::event.
  bool encode_event(const FormEvent& event) {
    if (!string(event.event_name)) return false;
    u32(event.event_id);
    if (!string(event.slot_module) || !string(event.slot_routine)) return false;
    u32(event.optional ? 1 : 0);
    u32(event.resolved ? 1 : 0);
    u32(event.routine_kind);
    u32(event.parameter_count);
    u32(event.line);
    u32(event.column);
    return true;
  }

  // The fixed fields and the id come first because the decoder validates them before it reads the
  // properties, whose schema depends on the control type.
  bool encode_control(const FormControl& control) {
    u32(control.index);
    u32(control.parent);
    u32(control.type);
    u32(control.child_count);
    u32(control.line);
    u32(control.column);
    if (!string(control.id)) return false;
    // Connection settings of database controls reach programs only through the database environment file.
    bool keeps_properties = !database_control(control.type);
    // The count is written as 0 when the properties are left out, so the decoder reads a control
    // that simply has none.
    u32(keeps_properties ? static_cast<uint32_t>(control.properties.size()) : 0);
    for (size_t i = 0; keeps_properties && i < control.properties.size(); ++i) {
      if (!encode_property(control.properties[i])) return false;
    }
    u32(static_cast<uint32_t>(control.events.size()));
    for (const FormEvent& event : control.events) {
      if (!encode_event(event)) return false;
    }
    return true;
  }

  // Picks the GUI minor version the form needs: 10 with a Slider, otherwise 9 with a DatePicker,
  // otherwise 7. A Slider settles it at once, while a DatePicker must wait for the end of the loop
  // in case a Slider follows.
  static uint16_t gui_minor(const YLForm& form) {
    bool date_picker = false;
    for (const FormControl& control : form.controls) {
      if (control.type == YL_GUI_TYPE_SLIDER) return 10;
      date_picker = date_picker || control.type == YL_GUI_TYPE_DATEPICKER;
    }
    return date_picker ? 9 : 7;
  }

  // Fills the header in once the payload is complete. The sizes, the checksum and the control
  // count all describe finished bytes, so nothing may be appended or changed afterwards.
  void seal(const YLForm& form) {
    uint8_t* header = image_.data();
    std::memcpy(header, YL_FORM_RESOURCE_MAGIC, 8);
    store_u16(header + 8, YL_FORM_RESOURCE_FORMAT_MAJOR);
    store_u16(header + 10, YL_FORM_RESOURCE_FORMAT_MINOR);
    store_u16(header + 12, 1);
    store_u16(header + 14, gui_minor(form));
    store_u32(header + 16, YL_FORM_RESOURCE_BYTE_ORDER_MARK);
    store_u32(header + 20, 1);
    store_u32(header + 24, kHeaderSize);
    store_u32(header + 28, 1);
    store_u64(header + 32, image_.size());
    store_u64(header + 40, kHeaderSize);
    store_u64(header + 48, image_.size() - kHeaderSize);
    // The checksum covers the payload alone.
    store_u32(header + 56, yl_form_crc32(header + kHeaderSize, image_.size() - kHeaderSize));
    store_u32(header + 60, static_cast<uint32_t>(form.controls.size()));
    // This must be the last write: the digest covers the whole image, the checksum and the sizes
    // included, with its own 32 bytes still zero.
    yl_sha256(header, image_.size(), header + kIdentityOffset);
  }

  YLFormError* error_;
  std::vector<uint8_t> image_;
};

/* ---- Decoding ---- */

/* Reads the payload forward; every failure is reported at the payload offset where it happened. */
class Decoder {
 public:
  // Expects an image that header_valid has accepted: the subtraction needs size to be at least
  // kHeaderSize, and the loads read fixed header offsets. The image is borrowed and must outlive
  // the decoder.
  Decoder(const uint8_t* image, size_t size, const YLFormLimits& limits, YLFormError* error)
      : payload_(image + kHeaderSize),
        size_(size - kHeaderSize),
        gui_minor_(load_u16(image + 14)),
        header_controls_(load_u32(image + 60)),
        limits_(limits),
        error_(error) {}

  // The order matters: controls() relies on the count from metadata(), and child_counts() on
  // parents that controls() has proved to be in range. A failure at any point returns NULL, and
  // the partial form goes with the decoder.
  std::unique_ptr<YLForm> decode() {
    form_ = std::make_unique<YLForm>();
    if (!metadata() || !controls() || !trailing_data() || !child_counts()) return nullptr;
    // An encoded image came from a bound form, so the decoded one counts as bound too and
    // encode_resource would take it again.
    form_->slots_bound = true;
    if (!value_rules()) return nullptr;
    return std::move(form_);
  }

 private:
  // Returns false so that callers can report and leave in one statement. The format attribute
  // counts the implicit this as argument 1, which makes the format the fifth.
  bool fail(YLFormStatus status, const char* code, uint64_t offset, const char* format, ...)
      __attribute__((format(printf, 5, 6))) {
    va_list arguments;
    va_start(arguments, format);
    yl_form_set_error_v(error_, status, code, offset, 0, 0, format, arguments);
    va_end(arguments);
    return false;
  }
  bool corrupt(const char* message) { return fail(YL_FORM_RESOURCE_CORRUPT, "YLF7205", pos_, "%s", message); }
  bool truncated() { return corrupt("truncated form resource payload"); }

  // Cannot wrap, because every read tests the remaining bytes before it moves pos_.
  size_t left() const { return size_ - pos_; }

  bool u32(uint32_t* value) {
    // Testing what is left, rather than computing pos_ + 4, avoids any overflow.
    if (left() < 4) return truncated();
    *value = load_u32(payload_ + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t* value) {
    if (left() < 8) return truncated();
    *value = load_u64(payload_ + pos_);
    pos_ += 8;
    return true;
  }
  bool string(std::string* text) {
    uint32_t length = 0;
    if (!u32(&length)) return false;
    // The configured limit is applied before the length is compared with the remaining bytes, so
    // an oversized length reports the limit even when the payload is also too short.
    if (length > limits_.max_string_bytes)
      return fail(YL_FORM_LIMIT_EXCEEDED, "YLF7210", pos_, "form resource string exceeds configured limit");
    if (length > left()) return truncated();
    size_t bad = 0;
    // The validator's offset is relative to the string, so pos_ is added to name the exact payload
    // byte.
    if (!yl_form_utf8_validate(payload_ + pos_, length, &bad))
      return fail(YL_FORM_RESOURCE_CORRUPT, "YLF7205", pos_ + bad, "invalid UTF-8 string in form resource");
    text->assign(reinterpret_cast<const char*>(payload_ + pos_), length);
    pos_ += length;
    return true;
  }

  bool metadata() {
    uint32_t count = 0;
    if (!string(&form_->name) || !string(&form_->slots_module) || !u32(&count)) return false;
    // The count stands both in the header and in the payload, and the two must agree. At least one
    // control is required, since the first record is the root window.
    if (!yl_form_identifier_valid(form_->name.c_str()) ||
        !yl_form_qualified_identifier_valid(form_->slots_module.c_str()) || count < 1 ||
        count != header_controls_ || count > limits_.max_controls)
      return corrupt("invalid form metadata or control count");
    // Reserves no more records than the remaining bytes could hold: with 360 bytes left, a
    // declared count of 1000000 reserves 10.
    form_->controls.reserve(std::min<size_t>(count, left() / kSmallestControl));
    control_count_ = count;
    return true;
  }

  // Ids are unique without regard to ASCII case, so "Save" and "save" clash. The scan covers the
  // controls decoded before this one.
  bool id_taken(const std::string& id) const {
    for (const FormControl& earlier : form_->controls) {
      if (yl_ascii_iequal(earlier.id.c_str(), id.c_str())) return true;
    }
    return false;
  }

  bool control_valid(const FormControl& control, uint32_t i) const {
    if (!yl_form_identifier_valid(control.id.c_str()) || control.index != i) return false;
    // The first record has to be a window without a parent, and it is the root of the tree.
    if (i == 0) return control.type == YL_GUI_TYPE_WINDOW && control.parent == YL_FORM_NO_PARENT;
    // parent < i is tested before the parent is looked up. It guarantees that the parent is
    // already decoded and rules out cycles, which child_counts relies on as well.
    return !id_taken(control.id) && control.type >= 1 && control.type <= 40 && control.parent < i &&
           yl_form_child_type_allowed(form_->controls[control.parent].type, control.type);
  }

  bool property(const FormControl& control, const std::string* previous, FormProperty* record) {
    if (!string(&record->name) || !u32(&record->type) || !u32(&record->line) || !u32(&record->column))
      return false;
    YLGuiPropertyType schema_type = 0;
    // The control type fixes which names exist and which type each one has. Requiring each name to
    // be strictly greater than the previous one enforces the sort order and refuses duplicates in
    // the same test.
    if (!yl_form_property_schema(control.type, record->name.c_str(), &schema_type) ||
        schema_type != record->type || (previous != nullptr && !(*previous < record->name)))
      return fail(YL_FORM_RESOURCE_CORRUPT, "YLF7205", pos_,
                  "invalid or unsorted property '%s' for control '%s'", record->name.c_str(),
                  control.id.c_str());
    uint64_t bits = 0;
    uint32_t flag = 0;
    switch (record->type) {
      case YL_GUI_PROPERTY_NUMBER:
        if (!u64(&bits)) return false;
        std::memcpy(&record->number, &bits, sizeof bits);
        // corrupt() returns false, so the expression is true for a good value and otherwise
        // reports and fails.
        return std::isfinite(record->number) || corrupt("non-finite numeric property in form resource");
      case YL_GUI_PROPERTY_BOOLEAN:
        if (!u32(&flag)) return false;
        record->boolean = flag == 1;
        // The raw word is tested, so a 2 is refused instead of being read as false.
        return flag <= 1 || corrupt("invalid boolean property encoding");
      case YL_GUI_PROPERTY_INTEGER:
        if (!u64(&bits)) return false;
        record->integer = static_cast<int64_t>(bits);
        return true;
      case YL_GUI_PROPERTY_STRING:
        if (!string(&record->text)) return false;
        // The date check applies to a DatePicker's three date fields; any other text passes as it
        // is. How the dates relate to each other is checked later, in value_rules.
        return control.type != YL_GUI_TYPE_DATEPICKER || !date_field(record->name) ||
               yl_form_date_valid(record->text.c_str()) || corrupt("invalid DatePicker resource field");
      default:
        return corrupt("unknown property type");
    }
  }

  // The flags arrive as raw words because the record's bools could no longer tell 2 from 0. The
  // name must be the one that belongs to the event id, so the two cannot disagree.
  bool event_valid(const FormControl& control, const FormEvent& event, const std::string* previous,
                   uint32_t optional, uint32_t resolved) const {
    if (event.event_name != yl_form_event_type_name(event.event_id) ||
        !yl_form_event_allowed(control.type, event.event_id) ||
        (previous != nullptr && !(*previous < event.event_name)) ||
        !yl_form_qualified_identifier_valid(event.slot_module.c_str()) ||
        !yl_form_identifier_valid(event.slot_routine.c_str()) || optional > 1 || resolved > 1 ||
        event.routine_kind > YL_FORM_ROUTINE_PROCEDURE)
      return false;
    // A resolved binding names a function or a procedure with exactly three parameters.
    if (resolved == 1) return event.routine_kind != YL_FORM_ROUTINE_UNRESOLVED && event.parameter_count == 3;
    // An unresolved binding is accepted only when it is optional, and then it must carry neither a
    // routine kind nor a parameter count.
    return optional == 1 && event.routine_kind == YL_FORM_ROUTINE_UNRESOLVED && event.parameter_count == 0;
  }

  bool event(const FormControl& control, const std::string* previous, FormEvent* record) {
    uint32_t optional = 0;
    uint32_t resolved = 0;
    if (!string(&record->event_name) || !u32(&record->event_id) || !string(&record->slot_module) ||
        !string(&record->slot_routine) || !u32(&optional) || !u32(&resolved) || !u32(&record->routine_kind) ||
        !u32(&record->parameter_count) || !u32(&record->line) || !u32(&record->column))
      return false;
    record->optional = optional == 1;
    record->resolved = resolved == 1;
    if (!event_valid(control, *record, previous, optional, resolved))
      return fail(YL_FORM_RESOURCE_CORRUPT, "YLF7205", pos_,
                  "invalid or unsorted event binding '%s' for control '%s'", record->event_name.c_str(),
                  control.id.c_str());
    return true;
  }

  // Decodes one record and appends it at the end, so form_->controls holds exactly i complete
  // controls while record i is being checked.
  bool control(uint32_t i) {
    FormControl record;
    if (!u32(&record.index) || !u32(&record.parent) || !u32(&record.type) || !u32(&record.child_count) ||
        !u32(&record.line) || !u32(&record.column) || !string(&record.id))
      return false;
    // Checked before the properties and events, which are validated against this control type.
    if (!control_valid(record, i))
      return fail(YL_FORM_RESOURCE_CORRUPT, "YLF7205", pos_, "invalid control record at index %u", i);
    uint32_t count = 0;
    if (!u32(&count)) return false;
    if (count > limits_.max_properties)
      return fail(YL_FORM_LIMIT_EXCEEDED, "YLF7210", pos_, "property count exceeds configured limit");
    // As with the controls, the remaining bytes bound the reservation, so a false count cannot
    // force a large allocation.
    record.properties.reserve(std::min<size_t>(count, left() / kSmallestProperty));
    for (uint32_t k = 0; k < count; ++k) {
      FormProperty property;
      // this-> is needed because the local variable hides the method. The previous name is
      // borrowed from the vector, which does not change until the call has returned.
      if (!this->property(record, k > 0 ? &record.properties.back().name : nullptr, &property)) return false;
      record.properties.push_back(std::move(property));
    }
    if (!u32(&count)) return false;
    if (count > limits_.max_event_bindings)
      return fail(YL_FORM_LIMIT_EXCEEDED, "YLF7210", pos_, "event count exceeds configured limit");
    record.events.reserve(std::min<size_t>(count, left() / kSmallestEvent));
    for (uint32_t k = 0; k < count; ++k) {
      FormEvent binding;
      if (!event(record, k > 0 ? &record.events.back().event_name : nullptr, &binding)) return false;
      record.events.push_back(std::move(binding));
    }
    form_->controls.push_back(std::move(record));
    return true;
  }

  bool controls() {
    for (uint32_t i = 0; i < control_count_; ++i) {
      if (!control(i)) return false;
    }
    return true;
  }

  // The declared counts must use up the payload to the last byte; even one byte more is refused.
  bool trailing_data() { return left() == 0 || corrupt("trailing data after form resource payload"); }

  // Recounts the children from the parent links and compares them with the stored numbers. It runs
  // after all controls are read, since the children of a control come after it.
  bool child_counts() {
    std::vector<uint32_t> children(form_->controls.size(), 0);
    for (const FormControl& control : form_->controls) {
      // In range because control_valid has required each parent to be smaller than the index of
      // its child.
      if (control.parent != YL_FORM_NO_PARENT) ++children[control.parent];
    }
    for (const FormControl& control : form_->controls) {
      if (children[control.index] != control.child_count)
        return fail(YL_FORM_RESOURCE_CORRUPT, "YLF7205", 0, "control '%s' child count is inconsistent",
                    control.id.c_str());
    }
    return true;
  }

  bool value_rules() {
    for (const FormControl& control : form_->controls) {
      // Offset 14 is the GUI minor field of the image header, not a payload offset. A DatePicker
      // is accepted from minor version 8 on, although the encoder writes 9 or 10 for it.
      if (control.type == YL_GUI_TYPE_DATEPICKER && (gui_minor_ < 8 || !date_range_holds(control)))
        return fail(YL_FORM_RESOURCE_CORRUPT, "YLF7205", 14,
                    "DatePicker requires GUI ABI 1.8 and valid ISO date/range fields");
      // The minor version must be exactly 10, which is also the highest one header_valid lets
      // through.
      if (control.type == YL_GUI_TYPE_SLIDER && (gui_minor_ != 10 || !slider_rule_holds(control)))
        return fail(YL_FORM_RESOURCE_CORRUPT, "YLF7205", 14,
                    "Slider requires GUI ABI 1.10 and valid integer range/step/value fields");
    }
    return true;
  }

  const uint8_t* payload_;
  size_t size_;
  uint16_t gui_minor_;
  uint32_t header_controls_;
  YLFormLimits limits_;
  YLFormError* error_;
  // Offset of the next unread payload byte.
  size_t pos_ = 0;
  uint32_t control_count_ = 0;
  std::unique_ptr<YLForm> form_;
};

/* Header steps 1 to 4 of the decoder: size, limits, magic, versions, layout, CRC-32 and identity. */
bool header_valid(const uint8_t* image, size_t size, const YLFormLimits* given, YLFormLimits* limits,
                  YLFormError* error) {
  // This comes first because everything below reads header fields at fixed offsets without testing
  // the size again.
  if (image == nullptr || size < kHeaderSize) {
    yl_form_set_error(error, YL_FORM_RESOURCE_BAD_FORMAT, "YLF7201", 0, 0, 0,
                      "form resource is smaller than its fixed header");
    return false;
  }
  if (!yl_form_normalize_limits(given, limits, error)) return false;
  // An image over the limit is turned away before any time goes into checksums or a copy of it.
  if (size > limits->max_input_bytes) {
    yl_form_set_error(error, YL_FORM_LIMIT_EXCEEDED, "YLF7210", 0, 0, 0,
                      "form resource exceeds configured input limit");
    return false;
  }
  if (std::memcmp(image, YL_FORM_RESOURCE_MAGIC, 8) != 0) {
    yl_form_set_error(error, YL_FORM_RESOURCE_BAD_FORMAT, "YLF7201", 0, 0, 0, "wrong form resource magic");
    return false;
  }
  unsigned format_major = load_u16(image + 8), format_minor = load_u16(image + 10);
  unsigned gui_major = load_u16(image + 12), gui_minor = load_u16(image + 14);
  // Minor versions up to the listed ones are accepted, so older images still open, while a newer
  // minor or another major is refused.
  if (format_major != 1 || format_minor > 7 || gui_major != 1 || gui_minor > 10) {
    yl_form_set_error(error, YL_FORM_RESOURCE_UNSUPPORTED_VERSION, "YLF7204", 8, 0, 0,
                      "unsupported .qres format %u.%u or GUI ABI %u.%u", format_major, format_minor,
                      gui_major, gui_minor);
    return false;
  }
  // The stored sizes must match the real one exactly: a cut or extended image fails here, before
  // the checksum is computed.
  if (load_u32(image + 16) != YL_FORM_RESOURCE_BYTE_ORDER_MARK || load_u32(image + 20) != 1 ||
      load_u32(image + 24) != kHeaderSize || load_u32(image + 28) != 1 || load_u64(image + 32) != size ||
      load_u64(image + 40) != kHeaderSize || load_u64(image + 48) != size - kHeaderSize) {
    yl_form_set_error(error, YL_FORM_RESOURCE_CORRUPT, "YLF7205", 16, 0, 0,
                      "inconsistent form resource header");
    return false;
  }
  // The cheaper test runs before the copy and the SHA-256, so ordinary payload damage is reported
  // as a checksum mismatch.
  if (yl_form_crc32(image + kHeaderSize, size - kHeaderSize) != load_u32(image + 56)) {
    yl_form_set_error(error, YL_FORM_RESOURCE_CHECKSUM_MISMATCH, "YLF7202", 56, 0, 0,
                      "form resource payload CRC-32 mismatch");
    return false;
  }
  std::vector<uint8_t> copy;
  try {
    // The caller's image is read-only, and the identity must be zeroed before hashing, so the hash
    // is taken over a copy.
    copy.assign(image, image + size);
  } catch (const std::bad_alloc&) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0,
                      "out of memory verifying form resource identity");
    return false;
  }
  // Restores the state in which seal() computed the digest; without it the identity would be part
  // of its own input and could not match.
  std::memset(copy.data() + kIdentityOffset, 0, 32);
  uint8_t digest[32];
  yl_sha256(copy.data(), copy.size(), digest);
  if (std::memcmp(digest, image + kIdentityOffset, 32) != 0) {
    yl_form_set_error(error, YL_FORM_RESOURCE_ID_MISMATCH, "YLF7203", 64, 0, 0,
                      "form resource SHA-256 identity mismatch");
    return false;
  }
  return true;
}

// Opening from a file, opening from memory and verifying all come through here, so they apply the
// same checks. The local owners free everything if an allocation throws, and release() hands the
// resource over once it is complete.
YLFormResource* decode_resource(const char* origin, const uint8_t* image, size_t size,
                                const YLFormLimits* given, YLFormError* error) {
  YLFormLimits limits;
  if (!header_valid(image, size, given, &limits, error)) return nullptr;
  try {
    Decoder decoder(image, size, limits, error);
    std::unique_ptr<YLForm> form = decoder.decode();
    if (form == nullptr) return nullptr;
    auto resource = std::make_unique<YLFormResource>();
    resource->origin = origin != nullptr ? origin : "<memory>";
    form->origin = resource->origin;
    // Copied because callers may free their bytes as soon as this returns, as
    // yl_form_resource_open does.
    resource->image.assign(image, image + size);
    resource->format_major = load_u16(image + 8);
    resource->format_minor = load_u16(image + 10);
    resource->gui_major = load_u16(image + 12);
    resource->gui_minor = load_u16(image + 14);
    std::memcpy(resource->id, image + kIdentityOffset, 32);
    resource->form = std::move(form);
    return resource.release();
  } catch (const std::bad_alloc&) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "out of memory decoding form resource");
    return nullptr;
  }
}

/* ---- Writing the file ---- */

/* The directory of an output path: the text before its last '/', "/" when that is the first byte, "."
 * without one. */
std::string output_directory(const std::string& path) {
  // "out/a.qres" gives "out", "/a.qres" gives "/" and "a.qres" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Turns the stage at which the write stopped into a message naming the file that was being worked
// on: the temporary one for write, flush and close, the target for create, mode and replace.
bool write_image(const void* bytes, size_t size, const char* path, YLFormError* error) {
  AtomicWriteFailure failure;
  if (write_file_atomically(bytes, size, path, "qarvi-form", kKeepTargetMode, &failure)) return true;
  const char* reason = std::strerror(failure.error_number);
  const char* temporary = failure.temporary.c_str();
  switch (failure.stage) {
    case AtomicWriteStage::kDirectory:
      yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0,
                        "cannot create output directory '%s' for '%s': %s", failure.directory.c_str(), path,
                        failure.error_number != 0 ? reason : "not a directory");
      break;
    case AtomicWriteStage::kCreate:
    case AtomicWriteStage::kMode:
      yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0,
                        "cannot create temporary file for '%s': %s", path, reason);
      break;
    case AtomicWriteStage::kWrite:
      yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "cannot write '%s': %s", temporary,
                        reason);
      break;
    case AtomicWriteStage::kFlush:
      yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "cannot flush '%s': %s", temporary,
                        reason);
      break;
    case AtomicWriteStage::kClose:
      yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "cannot close '%s': %s", temporary,
                        reason);
      break;
    case AtomicWriteStage::kReplace:
      yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "cannot replace '%s': %s", path, reason);
      break;
  }
  return false;
}

/* ---- Printing ---- */

void print_value(const FormProperty& property, FILE* stream) {
  switch (property.type) {
    case YL_GUI_PROPERTY_STRING:
      std::fprintf(stream, "\"%s\"", property.text.c_str());
      break;
    case YL_GUI_PROPERTY_INTEGER:
      std::fprintf(stream, "%ld", static_cast<long>(property.integer));
      break;
    case YL_GUI_PROPERTY_NUMBER:
      // Seventeen significant digits are enough to read the same double back.
      std::fprintf(stream, "%.17g", property.number);
      break;
    case YL_GUI_PROPERTY_BOOLEAN:
      std::fputs(property.boolean ? "true" : "false", stream);
      break;
    default:
      std::fputs("<invalid>", stream);
      break;
  }
}

const char* binding_state(const FormEvent& event) {
  // Tested first because the routine kind of an unresolved binding does not name a routine.
  if (!event.resolved) return "unresolved";
  return event.routine_kind == YL_FORM_ROUTINE_PROCEDURE ? "procedure" : "function";
}

// Follows the parent links to the root: the root has depth 0 and a grandchild of it depth 2. The
// bound on depth ends the walk even if the links formed a cycle.
size_t ancestors(const YLForm& form, const FormControl& control) {
  size_t depth = 0;
  for (uint32_t parent = control.parent; parent != YL_FORM_NO_PARENT && depth < form.controls.size(); ++depth)
    parent = form.controls[parent].parent;
  return depth;
}

void indent(FILE* stream, size_t levels) {
  for (size_t i = 0; i < levels; ++i) std::fputs("  ", stream);
}

// The common guard of the accessors and printers. It also stops a NULL resource before its form is
// touched.
bool printable(const YLFormResource* resource) {
  return resource != nullptr && resource->form != nullptr;
}

/* ---- The services installed for bundles and the event dispatcher ---- */

char* copy_text(const char* text) {
  // strdup allocates on the C heap, so the copy outlives the resource or error record that the
  // text came from.
  return text != nullptr ? strdup(text) : nullptr;
}

// Opens the image under the default limits, verifies it and reports through out: name and slots
// module on success, offset and message on failure. The fields of the other outcome are not
// touched, so a caller has to look at the result first.
bool check_bundle_form(const char* origin, const uint8_t* bytes, size_t size, YLBundleFormCheck* out) {
  YLFormError error;
  yl_form_error_init(&error);
  YLFormResource* resource = yl_form_resource_open_memory(origin, bytes, size, nullptr, &error);
  // When opening fails, && skips the verification, which would otherwise clear the error that
  // opening left.
  bool ok = resource != nullptr && yl_form_resource_verify(resource, &error);
  if (out != nullptr) {
    if (ok) {
      out->name = copy_text(yl_form_resource_name(resource));
      out->slots_module = copy_text(yl_form_resource_slots_module(resource));
    } else {
      out->offset = error.byte_offset;
      out->message = copy_text(error.message);
    }
  }
  // Closed after the texts have been copied, since the name and module point into the resource.
  // Closing NULL does nothing.
  yl_form_resource_close(resource);
  yl_form_error_free(&error);
  return ok;
}

bool reader_verify(const YLFormResource* resource, char** message) {
  YLFormError error;
  yl_form_error_init(&error);
  bool ok = yl_form_resource_verify(resource, &error);
  // The message is copied because the local error record is freed next. On success *message is
  // left as it was.
  if (!ok && message != nullptr) *message = copy_text(error.message);
  yl_form_error_free(&error);
  return ok;
}

uint64_t reader_control_count(const YLFormResource* resource) {
  return yl_form_resource_control_count(resource);
}

// Narrows the full control record to the two fields the reader interface carries. On failure out
// is not written.
bool reader_control_at(const YLFormResource* resource, uint64_t control, YLFormReaderControl* out) {
  YLFormControlInfo info;
  if (out == nullptr || !yl_form_resource_control_at(resource, static_cast<size_t>(control), &info))
    return false;
  out->id = info.id;
  out->event_count = info.event_count;
  return true;
}

// Both indexes are checked by yl_form_resource_event_at, and out is written after it has
// succeeded.
bool reader_event_at(const YLFormResource* resource, uint64_t control, uint64_t event,
                     YLFormReaderEvent* out) {
  YLFormEventInfo info;
  if (out == nullptr ||
      !yl_form_resource_event_at(resource, static_cast<size_t>(control), static_cast<size_t>(event), &info))
    return false;
  out->event_name = info.event_name;
  out->event_id = info.event_id;
  out->slot_module = info.slot_module;
  out->slot_routine = info.slot_routine;
  out->optional = info.optional;
  out->resolved = info.resolved;
  return true;
}

// The entries are matched by position, so their order must follow the members of
// YLFormResourceReader. Static storage keeps the table valid after its address has been handed
// out.
constexpr YLFormResourceReader kReader = {
    reader_verify,        yl_form_resource_name, yl_form_resource_slots_module,
    reader_control_count, reader_control_at,     reader_event_at};

}  // namespace

// failure->stage is set ahead of each step from the mode change on, so a failed step needs to add
// just the error code. After a success the record still holds the last stage entered, so it means
// something only when false is returned.
bool write_file_atomically(const void* bytes, size_t size, const char* path, const char* tag, int mode,
                           AtomicWriteFailure* failure) {
  failure->directory = output_directory(path);
  // Cleared so that an error code left by an earlier call cannot be reported as the reason.
  errno = 0;
  if (!yl_platform_create_directories(failure->directory.c_str()) ||
      !yl_platform_directory_exists(failure->directory.c_str())) {
    failure->stage = AtomicWriteStage::kDirectory;
    // If something exists at that path but is not a directory, 0 is stored, and write_image prints
    // "not a directory" for it.
    failure->error_number = yl_platform_file_exists(failure->directory.c_str()) ? 0 : errno;
    return false;
  }
  char* temporary = nullptr;
  FILE* file = yl_file_create_sibling_temporary(path, tag, &temporary);
  if (file == nullptr) {
    failure->stage = AtomicWriteStage::kCreate;
    failure->error_number = errno;
    return false;
  }
  // The name moves into the failure record so that the caller can still print it after the file is
  // gone. name points into that string, which must not change from here on.
  failure->temporary = temporary;
  std::free(temporary);
  const char* name = failure->temporary.c_str();
  /* The final mode is in place before a byte is written, so the content is never readable under wider
   * permissions than the target's. */
  bool ok = true;
  failure->stage = AtomicWriteStage::kMode;
  if (mode == kKeepTargetMode) {
    // Without an existing target there is no mode to copy, and the new file keeps the one it was
    // created with.
    if (yl_platform_file_exists(path) && !yl_platform_copy_file_mode(path, name)) ok = false;
  } else if (!yl_file_set_mode(name, static_cast<unsigned int>(mode))) {
    ok = false;
  }
  if (ok) {
    failure->stage = AtomicWriteStage::kWrite;
    // A short write counts as a failure. With size 0 the result is 0 as well, so an empty file is
    // written successfully.
    ok = std::fwrite(bytes, 1, size, file) == size;
  }
  if (ok) {
    failure->stage = AtomicWriteStage::kFlush;
    ok = yl_file_flush_durable(file);
  }
  // Saved before fclose, which may overwrite errno.
  if (!ok) failure->error_number = errno;
  // The file is closed whatever happened before. A close error is recorded only if nothing failed
  // earlier, so the first cause is the one reported.
  if (std::fclose(file) != 0 && ok) {
    failure->stage = AtomicWriteStage::kClose;
    failure->error_number = errno;
    ok = false;
  }
  // The rename comes last, after flush and close, so the target name never leads to a half-written
  // file.
  if (ok && !yl_platform_atomic_replace(name, path)) {
    failure->stage = AtomicWriteStage::kReplace;
    failure->error_number = errno;
    ok = false;
  }
  // This clears the temporary file for every failure after its creation.
  if (!ok) yl_platform_remove_file(name);
  return ok;
}

bool encode_resource(const YLForm* form, std::vector<uint8_t>* image, YLFormError* error) {
  // Binding fills in the routine kinds and parameter counts that the image stores, and the decoder
  // refuses bindings without them unless they are optional.
  if (form == nullptr || !form->slots_bound) {
    yl_form_set_error(error, YL_FORM_SLOT_MISSING, "YLF7103", 0, 0, 0,
                      "form slots must be successfully bound before compiling .qres");
    return false;
  }
  // The control count is stored in 32 bits, in the header and in the payload.
  if (form->controls.size() > UINT32_MAX) {
    yl_form_set_error(error, YL_FORM_LIMIT_EXCEEDED, "YLF7210", 0, 0, 0, "form contains too many controls");
    return false;
  }
  try {
    Encoder encoder(error);
    return encoder.encode(*form, image);
  } catch (const std::bad_alloc&) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "out of memory encoding form resource");
    return false;
  }
}

}  // namespace qarvi::forms

using namespace qarvi::forms;

extern "C" {

// Limits are checked before the file is read, because they also govern the read. The bytes read
// belong to this function and are freed whether or not decoding succeeds.
YLFormResource* yl_form_resource_open(const char* path, const YLFormLimits* limits, YLFormError* error) {
  if (error != nullptr) yl_form_error_free(error);
  YLFormLimits checked;
  if (!yl_form_normalize_limits(limits, &checked, error)) return nullptr;
  size_t size = 0;
  char* bytes = yl_form_read_file(path, &size, &checked, error);
  if (bytes == nullptr) return nullptr;
  YLFormResource* resource =
      decode_resource(path, reinterpret_cast<const uint8_t*>(bytes), size, &checked, error);
  std::free(bytes);
  return resource;
}

YLFormResource* yl_form_resource_open_memory(const char* origin, const uint8_t* image, size_t size,
                                             const YLFormLimits* limits, YLFormError* error) {
  if (error != nullptr) yl_form_error_free(error);
  // The image stays the caller's and may be freed after the call, since the resource holds a copy.
  return decode_resource(origin, image, size, limits, error);
}

bool yl_form_resource_verify(const YLFormResource* resource, YLFormError* error) {
  if (error != nullptr) yl_form_error_free(error);
  if (resource == nullptr || resource->image.empty() || resource->form == nullptr) {
    yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0, "invalid form resource object");
    return false;
  }
  // Runs every check again on the stored image, under the default limits whichever ones the
  // resource was opened with. The second resource serves as proof alone and is closed at once.
  YLFormResource* again = decode_resource(resource->origin.c_str(), resource->image.data(),
                                          resource->image.size(), nullptr, error);
  bool ok = again != nullptr;
  yl_form_resource_close(again);
  return ok;
}

void yl_form_resource_close(YLFormResource* resource) {
  delete resource;
}

const char* yl_form_resource_origin(const YLFormResource* resource) {
  // The returned text belongs to the resource and ends with it, as do the name, slots module, form
  // and id returned by the functions below.
  return resource != nullptr ? resource->origin.c_str() : nullptr;
}
const char* yl_form_resource_name(const YLFormResource* resource) {
  return printable(resource) ? resource->form->name.c_str() : nullptr;
}
const char* yl_form_resource_slots_module(const YLFormResource* resource) {
  return printable(resource) ? resource->form->slots_module.c_str() : nullptr;
}
size_t yl_form_resource_control_count(const YLFormResource* resource) {
  return printable(resource) ? resource->form->controls.size() : 0;
}
const YLForm* yl_form_resource_form(const YLFormResource* resource) {
  return resource != nullptr ? resource->form.get() : nullptr;
}
const uint8_t* yl_form_resource_id(const YLFormResource* resource) {
  // Points to 32 raw bytes, not to a terminated string; yl_form_resource_id_hex gives the
  // printable form.
  return resource != nullptr ? resource->id : nullptr;
}

// The buffer must hold 65 bytes: two digits for each of the 32 identity bytes and the terminator.
// A NULL resource yields an empty string.
void yl_form_resource_id_hex(const YLFormResource* resource, char* buffer) {
  if (buffer == nullptr) return;
  if (resource == nullptr) {
    buffer[0] = '\0';
    return;
  }
  yl_hex_encode(resource->id, sizeof resource->id, buffer, 65);
}

bool yl_form_resource_control_at(const YLFormResource* resource, size_t control_index,
                                 YLFormControlInfo* info) {
  // The guard comes first so that form.get() is not reached through a NULL resource; the index
  // check is left to yl_form_control_at.
  return printable(resource) && yl_form_control_at(resource->form.get(), control_index, info);
}

bool yl_form_resource_property_at(const YLFormResource* resource, size_t control_index, size_t property_index,
                                  YLFormPropertyInfo* info) {
  return printable(resource) &&
         yl_form_property_at(resource->form.get(), control_index, property_index, info);
}

bool yl_form_resource_event_at(const YLFormResource* resource, size_t control_index, size_t event_index,
                               YLFormEventInfo* info) {
  return printable(resource) && yl_form_event_at(resource->form.get(), control_index, event_index, info);
}

// Prints totals gathered over all controls. Database controls add nothing to the property total,
// because their properties are not encoded.
void yl_form_resource_info(const YLFormResource* resource, FILE* stream) {
  if (stream == nullptr) stream = stdout;
  if (!printable(resource)) {
    std::fputs("<invalid Qarvi form resource>\n", stream);
    return;
  }
  const YLForm& form = *resource->form;
  size_t properties = 0, events = 0, unresolved_optional = 0;
  for (const FormControl& control : form.controls) {
    properties += control.properties.size();
    events += control.events.size();
    for (const FormEvent& event : control.events)
      unresolved_optional += event.optional && !event.resolved ? 1 : 0;
  }
  char id[65];
  yl_form_resource_id_hex(resource, id);
  std::fprintf(
      stream,
      "Qarvi form resource %s\n  origin: %s\n  slots module: %s\n  format: %u.%u\n  required GUI ABI: "
      "%u.%u\n  controls: %zu\n  properties: %zu\n  events: %zu\n  unresolved optional events: %zu\n  "
      "bytes: %zu\n  id: %s\n",
      form.name.c_str(), resource->origin.c_str(), form.slots_module.c_str(), resource->format_major,
      resource->format_minor, resource->gui_major, resource->gui_minor, form.controls.size(), properties,
      events, unresolved_optional, resource->image.size(), id);
}

// Lists the controls in index order, indented by depth. A parent always has a smaller index than
// its children, so it is printed before them.
void yl_form_resource_disassemble(const YLFormResource* resource, FILE* stream) {
  if (stream == nullptr) stream = stdout;
  if (!printable(resource)) {
    std::fputs("<invalid Qarvi form resource>\n", stream);
    return;
  }
  const YLForm& form = *resource->form;
  char id[65];
  yl_form_resource_id_hex(resource, id);
  std::fprintf(stream, ".form %s\n.slots %s\n.format %u.%u\n.gui-abi %u.%u\n.id %s\n\n", form.name.c_str(),
               form.slots_module.c_str(), resource->format_major, resource->format_minor, resource->gui_major,
               resource->gui_minor, id);
  for (const FormControl& control : form.controls) {
    // Found by walking up from each control, since the record stores its parent but not its depth.
    size_t depth = ancestors(form, control);
    indent(stream, depth);
    std::fprintf(stream, "control #%u %s %s parent=", control.index, yl_form_control_type_name(control.type),
                 control.id.c_str());
    if (control.parent == YL_FORM_NO_PARENT) {
      std::fputs("none", stream);
    } else {
      std::fprintf(stream, "%u", control.parent);
    }
    std::fprintf(stream, " children=%u\n", control.child_count);
    for (const FormProperty& property : control.properties) {
      indent(stream, depth + 1);
      std::fprintf(stream, "property %s = ", property.name.c_str());
      print_value(property, stream);
      std::fputc('\n', stream);
    }
    for (const FormEvent& event : control.events) {
      indent(stream, depth + 1);
      // An unresolved optional binding prints like "event click -> Main::onClick optional
      // [unresolved]".
      std::fprintf(stream, "event %s -> %s::%s%s [%s]\n", event.event_name.c_str(), event.slot_module.c_str(),
                   event.slot_routine.c_str(), event.optional ? " optional" : "", binding_state(event));
    }
  }
}

// The image is complete in memory before the disk is touched, so a form that cannot be encoded
// leaves the output and its directories alone.
bool yl_form_write_resource(const YLForm* form, const char* path, YLFormError* error) {
  if (error != nullptr) yl_form_error_free(error);
  if (form == nullptr || path == nullptr || path[0] == '\0') {
    yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0,
                      "invalid form-resource output argument");
    return false;
  }
  std::vector<uint8_t> image;
  if (!encode_resource(form, &image, error)) return false;
  try {
    return write_image(image.data(), image.size(), path, error);
  } catch (const std::bad_alloc&) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0,
                      "cannot allocate output-directory path for '%s'", path);
    return false;
  }
}

bool yl_form_replace_file(const char* path, const void* bytes, size_t size, YLFormError* error) {
  if (error != nullptr) yl_form_error_free(error);
  // NULL bytes are allowed together with size 0, which replaces the target with an empty file.
  if (path == nullptr || path[0] == '\0' || (bytes == nullptr && size != 0)) {
    yl_form_set_error(error, YL_FORM_INVALID_ARGUMENT, "YLF7001", 0, 0, 0, "invalid file-write argument");
    return false;
  }
  try {
    return write_image(bytes, size, path, error);
  } catch (const std::bad_alloc&) {
    yl_form_set_error(error, YL_FORM_IO_ERROR, "YLF7002", 0, 0, 0, "out of memory writing '%s'", path);
    return false;
  }
}

uint32_t yl_form_crc32(const void* bytes, size_t length) {
  // An empty payload has checksum 0, and bytes may then be NULL because it is not read.
  return length == 0 ? 0 : yl_crc32(bytes, length);
}

void yl_form_resource_services_install(void) {
  // Both modules receive functions of this file through pointers, so they can check and read form
  // resources without calling it by name. Until this has run, they do not have these functions.
  yl_bundle_form_checker_install(check_bundle_form);
  yl_form_resource_reader_install(&kReader);
}

}  // extern "C"
