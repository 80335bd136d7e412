/* The records of the form model, shared by the source loader and the resource encoder and decoder, and
 * the fills of the info records from them. Not part of the public interface. */
#ifndef QARVI_FORMS_FORM_INTERNAL_H
#define QARVI_FORMS_FORM_INTERNAL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/ast.h"
#include "compiler/lexer.h"
#include "compiler/semantic_model.h"
#include "forms/form_source.h"
#include "runtime/diagnostics.h"

namespace qarvi::forms {

struct FormProperty {
  std::string name;
  YLGuiPropertyType type = 0;
  std::string text; /* STRING only */
  int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  uint32_t line = 0;
  uint32_t column = 0;
};

struct FormEvent {
  std::string event_name;
  YLGuiEventKind event_id = 0;
  std::string slot_module;
  std::string slot_routine;
  bool optional = false;
  bool resolved = false;
  uint32_t routine_kind = YL_FORM_ROUTINE_UNRESOLVED;
  uint32_t parameter_count = 0;
  uint32_t line = 0;
  uint32_t column = 0;
};

struct FormControl {
  uint32_t index = 0;
  uint32_t parent = YL_FORM_NO_PARENT;
  std::string id;
  YLGuiControlType type = 0;
  uint32_t child_count = 0;
  std::vector<FormProperty> properties; /* sorted by name */
  std::vector<FormEvent> events;        /* sorted by event name */
  uint32_t line = 0;
  uint32_t column = 0;
};

/* The property of `control` named `name`, or NULL. */
const FormProperty* find_property(const FormControl& control, const char* name);

/* The Slider rule over a Slider's properties and the DatePicker range rule over a DatePicker's, absent
 * properties taking their defaults. */
bool slider_rule_holds(const FormControl& control);
bool date_range_holds(const FormControl& control);

void fill_control_info(const FormControl& control, YLFormControlInfo* info);
void fill_property_info(const FormProperty& property, YLFormPropertyInfo* info);
void fill_event_info(const FormEvent& event, YLFormEventInfo* info);

/* One run of the compiler front end (lexer, parser, semantic analysis) over a slots source, stopping at
 * the first stage that reports an error; the destructor frees every result. */
class SlotsFrontEnd {
 public:
  SlotsFrontEnd();
  ~SlotsFrontEnd();
  SlotsFrontEnd(const SlotsFrontEnd&) = delete;
  SlotsFrontEnd& operator=(const SlotsFrontEnd&) = delete;

  /* Compiles the NUL-terminated `text` named `name` (both must outlive this); true without errors. */
  bool compile(const char* name, const char* text);
  /* The first diagnostic, or NULL when the list is empty. */
  const YLDiagItem* first_diagnostic() const;
  const YLAstNode* tree() const { return tree_; }
  const YLSemanticModel* model() const { return model_; }

 private:
  YLDiag diagnostics_{};
  YLTokenArray tokens_{};
  YLAstNode* tree_ = nullptr;
  YLSemanticModel* model_ = nullptr;
};

/* The begin and end marker lines of one generation of a managed block of a slots source. */
struct BlockMarkers {
  const char* begin;
  const char* end;
};

enum class BlockCut { kNone, kCut, kIncomplete };

/* Cuts the managed block out of `source`: the first generation whose begin marker occurs names it, and
 * its own end marker must follow; an end marker of any generation without a begin marker makes the block
 * incomplete. The text before the block loses the line breaks right before it, the text after loses every
 * line break right after the end marker, and the two join with one empty line when both are non-empty.
 * kNone leaves `source` in `out` unchanged. */
BlockCut cut_managed_block(std::string_view source, const BlockMarkers* generations, size_t count,
                           std::string* out);
/* Drops every carriage return and line feed at the end. */
void trim_trailing_line_breaks(std::string* text);
/* A copy of the text on the process heap (the caller frees it), or NULL on exhaustion. */
char* heap_copy(std::string_view text);
/* printf into a new std::string. */
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Where an atomic file write stopped, with the system's error code (0 when the directory path names a
 * file) and the names involved. */
enum class AtomicWriteStage { kDirectory, kCreate, kMode, kWrite, kFlush, kClose, kReplace };
struct AtomicWriteFailure {
  AtomicWriteStage stage = AtomicWriteStage::kDirectory;
  int error_number = 0;
  std::string directory;
  std::string temporary;
};
/* Give the new file the permission bits of the file it replaces (0600 when there is none). */
constexpr int kKeepTargetMode = -1;

/* Replaces the file at `path` with `size` bytes in one step, creating the missing directories on the way:
 * the bytes go to a temporary file beside the target, created exclusively (never through a planted file
 * or link) and given `mode` (or kKeepTargetMode) before anything is written, then flushed to the device
 * and renamed over the target. A failure removes the temporary file and leaves the target as it was. */
bool write_file_atomically(const void* bytes, size_t size, const char* path, const char* tag, int mode,
                           AtomicWriteFailure* failure);

/* The compiled resource image of a form whose slots are bound, in `image`; false with `error` set. */
bool encode_resource(const YLForm* form, std::vector<uint8_t>* image, YLFormError* error);

}  // namespace qarvi::forms

struct YLForm {
  std::string origin;
  std::string name;
  std::string slots_module;
  std::vector<qarvi::forms::FormControl> controls; /* index order, the root first */
  bool slots_bound = false;
};

#endif
