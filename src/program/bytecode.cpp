/* The bytecode layer's error record, status and kind names, loader defaults, and the rules that the
 * reader and the writer share. */
#include "program/bytecode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program/bytecode_internal.h"
#include "runtime/builtin_catalog.h"
#include "runtime/platform.h"

using namespace qarvi::program;

namespace {

// Fills and prints the bytecode layer's error record, supplies the loader's default options, and
// holds the naming, export lookup and ABI floor rules. Errors pass from ylb_set_error through
// ylb_set_error_v to format_message, and the record owns the resulting heap text until
// yl_bytecode_error_free. The record's struct_size tells whether it has been set up, and so
// whether its message pointer may be freed. Names are matched without regard to ASCII case, either
// through the prebuilt YlbExportIndex or by a direct scan of the module, and both pick the lowest
// id among equal names.
constexpr size_t kInlineMessageBytes = 512;

// Formats into a stack buffer first and allocates for the full length only when that is too small.
// The result is a heap string for the caller to free; a formatting failure gives a fixed text
// instead.
char* format_message(const char* format, va_list arguments) {
  char inline_buffer[kInlineMessageBytes];
  va_list copy;
  // vsnprintf uses up the list it is given, so each pass works on its own copy and the caller's
  // list stays usable for the second one.
  va_copy(copy, arguments);
  int length = std::vsnprintf(inline_buffer, sizeof inline_buffer, format, copy);
  va_end(copy);
  if (length < 0) return yl_xstrdup("bytecode error");
  // The length leaves out the NUL, so 511 characters still fit in the 512 bytes, while 512 go to a
  // heap block of 513.
  if (static_cast<size_t>(length) < sizeof inline_buffer) return yl_xstrdup(inline_buffer);
  char* message = static_cast<char*>(yl_xmalloc(static_cast<size_t>(length) + 1));
  va_copy(copy, arguments);
  int again = std::vsnprintf(message, static_cast<size_t>(length) + 1, format, copy);
  va_end(copy);
  if (again < 0) {
    std::free(message);
    return yl_xstrdup("bytecode error");
  }
  return message;
}

}  // namespace

namespace qarvi::program {

void ylb_set_error_v(YLBytecodeError* error, uint32_t status, uint64_t offset, const char* code,
                     const char* format, va_list arguments) {
  if (error == nullptr) return;
  // The old message is freed only when the size marks the record as set up. With another value the
  // pointer may be garbage, so it is overwritten without being freed.
  if (error->struct_size == YL_BYTECODE_ERROR_STRUCT_SIZE) std::free(error->message);
  error->struct_size = YL_BYTECODE_ERROR_STRUCT_SIZE;
  error->status = status;
  error->offset = offset;
  std::memset(error->code, 0, sizeof error->code);
  // The copy stops one byte short of the cleared array, so a long code is cut but still ends in a
  // NUL.
  if (code != nullptr) std::strncpy(error->code, code, sizeof error->code - 1);
  // The previous message is already gone at this point, so the format arguments must not point
  // into it.
  error->message = format_message(format, arguments);
}

void ylb_set_error(YLBytecodeError* error, uint32_t status, uint64_t offset, const char* code,
                   const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ylb_set_error_v(error, status, offset, code, format, arguments);
  va_end(arguments);
}

void ylb_prepare_error(YLBytecodeError* error) {
  // Sets up a zero-filled record and leaves one with a nonzero size alone, so a message it already
  // holds is not lost before ylb_set_error_v can free it.
  if (error != nullptr && error->struct_size == 0) yl_bytecode_error_init(error);
}

// Starts from the defaults and takes over the caller's settings only where the caller's struct is
// large enough to contain them.
YLBytecodeLoadOptions ylb_effective_load_options(const YLBytecodeLoadOptions* options) {
  YLBytecodeLoadOptions effective;
  yl_bytecode_load_options_init(&effective);
  if (options == nullptr || options->struct_size < YL_BYTECODE_LOAD_OPTIONS_STRUCT_SIZE) return effective;
  // The nested limits have a size of their own; if it is too small the default limits stay while
  // the two verify flags are still taken. Accepted limits are copied as a whole, so a zero in them
  // stays zero and is not replaced by a default.
  if (options->limits.struct_size >= YL_BYTECODE_LIMITS_STRUCT_SIZE) effective.limits = options->limits;
  // A caller with a larger struct would otherwise leave its own size in the copy, which holds just
  // the fields known here.
  effective.limits.struct_size = YL_BYTECODE_LIMITS_STRUCT_SIZE;
  effective.verify_checksum = options->verify_checksum;
  effective.verify_structure = options->verify_structure;
  return effective;
}

char* ylb_strdup_or_empty(const char* text) {
  return yl_xstrdup(text != nullptr ? text : "");
}

std::string ylb_ascii_upper(const char* text) {
  // A null name becomes a single NUL byte, a key that no C string can produce. It therefore
  // differs from "" and equals only another null name.
  if (text == nullptr) return std::string(1, '\0');
  std::string key(text);
  for (char& byte : key) {
    if (byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
  }
  return key;
}

// Marks each name that occurs again further on, ignoring ASCII case, so the last of a group of
// equals stays unmarked: {"a", "B", "A"} gives true, false, false.
std::vector<bool> ylb_later_duplicates(const std::vector<const char*>& names) {
  std::vector<bool> duplicated(names.size(), false);
  std::unordered_map<std::string, bool> seen;
  // Walking from the end means that seen holds exactly the names after position i when i is
  // tested.
  for (size_t i = names.size(); i-- > 0;) {
    auto [entry, inserted] = seen.emplace(ylb_ascii_upper(names[i]), true);
    duplicated[i] = !inserted;
  }
  return duplicated;
}

// Builds one upper-case name table per exportable kind. emplace leaves an existing key alone, so
// among equal names the lowest id wins, as in the scan of yl_bytecode_resolve_export_target.
// Unnamed entries are left out.
YlbExportIndex::YlbExportIndex(const YLIrModule* ir) {
  if (ir == nullptr) return;
  for (uint64_t i = 0; i < ir->function_count; ++i) {
    const YLIrFunction& function = ir->functions[i];
    if (function.name == nullptr) continue;
    if (function.kind == YL_IR_FUNCTION_KIND_FUNCTION) by_kind_[0].emplace(ylb_ascii_upper(function.name), i);
    if (function.kind == YL_IR_FUNCTION_KIND_PROCEDURE)
      by_kind_[1].emplace(ylb_ascii_upper(function.name), i);
  }
  for (uint64_t i = 0; i < ir->class_count; ++i) {
    if (ir->classes[i].name != nullptr) by_kind_[2].emplace(ylb_ascii_upper(ir->classes[i].name), i);
  }
  for (uint64_t i = 0; i < ir->global_count; ++i) {
    if (ir->global_names[i] != nullptr) by_kind_[3].emplace(ylb_ascii_upper(ir->global_names[i]), i);
  }
}

bool YlbExportIndex::resolve(uint32_t kind, const char* name, uint32_t* out_id) const {
  // The range test protects the array index below, which relies on the function, procedure, class
  // and global kinds being consecutive from 1, in the order the constructor fills the tables.
  if (name == nullptr || kind < YL_MODULE_SYMBOL_FUNCTION || kind > YL_MODULE_SYMBOL_GLOBAL) return false;
  const auto& index = by_kind_[kind - 1];
  auto found = index.find(ylb_ascii_upper(name));
  // A failed lookup leaves *out_id untouched, so callers must test the answer before using the id.
  if (found == index.end()) return false;
  if (out_id != nullptr) *out_id = found->second;
  return true;
}

}  // namespace qarvi::program

extern "C" {

// Clears the record without freeing anything, so it is meant for a fresh record; one that holds a
// message goes through yl_bytecode_error_free first.
void yl_bytecode_error_init(YLBytecodeError* error) {
  if (error == nullptr) return;
  std::memset(error, 0, sizeof *error);
  error->struct_size = YL_BYTECODE_ERROR_STRUCT_SIZE;
}

void yl_bytecode_error_free(YLBytecodeError* error) {
  if (error == nullptr) return;
  std::free(error->message);
  // Clearing the pointer makes a second call harmless, and the zero size lets ylb_prepare_error
  // set the record up again.
  std::memset(error, 0, sizeof *error);
}

void yl_bytecode_error_print(const YLBytecodeError* error, FILE* stream) {
  if (error == nullptr || error->status == YL_BYTECODE_OK) return;
  const char* code = error->code[0] != '\0' ? error->code : "YLB5000";
  // A record with a status but no message still prints something useful, the general name of its
  // status.
  const char* message = error->message != nullptr ? error->message : yl_bytecode_status_name(error->status);
  std::fprintf(stream != nullptr ? stream : stderr, "bytecode:%lu: error %s: %s\n",
               static_cast<unsigned long>(error->offset), code, message);
}

const char* yl_bytecode_status_name(uint32_t status) {
  static constexpr const char* kNames[] = {"ok",
                                           "invalid argument",
                                           "out of memory",
                                           "I/O error",
                                           "bad magic",
                                           "unsupported version",
                                           "truncated bytecode",
                                           "corrupt bytecode",
                                           "loader limit exceeded",
                                           "checksum mismatch",
                                           "verification failed"};
  // The status is the index into the table, so the names must stay in the order of the status
  // values; numbers past the end get the general text.
  return status < std::size(kNames) ? kNames[status] : "unknown bytecode status";
}

const char* yl_bytecode_symbol_kind_name(uint32_t kind) {
  static constexpr const char* kNames[] = {"unknown", "function", "procedure", "class",
                                           "global",  "native",   "builtin"};
  return kind >= 1 && kind < std::size(kNames) ? kNames[kind] : "unknown";
}

void yl_bytecode_limits_init(YLBytecodeLimits* limits) {
  if (limits == nullptr) return;
  std::memset(limits, 0, sizeof *limits);
  limits->struct_size = YL_BYTECODE_LIMITS_STRUCT_SIZE;
  // The image limit is 512 MiB, and the text and signature limits are 16 MiB each.
  limits->max_image_bytes = 536870912u;
  limits->max_text_bytes = 16777216u;
  limits->max_globals = 100000u;
  limits->max_classes = 100000u;
  limits->max_functions = 100000u;
  limits->max_slots_per_function = 100000u;
  limits->max_blocks_per_function = 100000u;
  limits->max_instructions_per_block = 1000000u;
  limits->max_operands_per_instruction = 1000000u;
  limits->max_imports = 100000u;
  limits->max_exports = 100000u;
  limits->max_signature_bytes = 16777216u;
  limits->max_total_records = 10000000u;
}

void yl_bytecode_load_options_init(YLBytecodeLoadOptions* options) {
  if (options == nullptr) return;
  std::memset(options, 0, sizeof *options);
  options->struct_size = YL_BYTECODE_LOAD_OPTIONS_STRUCT_SIZE;
  yl_bytecode_limits_init(&options->limits);
  // Both checks are on by default, so a caller has to pass a full-size options struct with a zero
  // flag to turn one off.
  options->verify_checksum = 1;
  options->verify_structure = 1;
}

// Derives a module name from the last path part: "lib/my app.v2.ylb" becomes "my app.v2.ylb",
// loses its last extension, and ends as "my_app.v2". The result is a heap string for the caller to
// free.
char* yl_bytecode_default_module_name(const char* path) {
  const char* base = path != nullptr ? path : "";
  for (const char* cursor = base; *cursor != '\0'; ++cursor) {
    // Both kinds of slash separate on every platform. The last one wins, so a path ending in a
    // slash leaves an empty base and gets the name "module".
    if (*cursor == '/' || *cursor == '\\') base = cursor + 1;
  }
  size_t length = std::strlen(base);
  const char* last_dot = std::strrchr(base, '.');
  // A dot in first place is not taken for an extension, so ".profile" keeps its full name instead
  // of becoming empty.
  if (last_dot != nullptr && last_dot != base) length = static_cast<size_t>(last_dot - base);
  if (length == 0) return yl_xstrdup("module");
  char* name = yl_xstrndup(base, length);
  for (size_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(name[i]);
    bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                (byte >= '0' && byte <= '9') || byte == '_' || byte == '-' || byte == '.';
    // Replacement goes byte by byte and keeps the length, so a two-byte UTF-8 letter turns into
    // two underscores.
    if (!kept) name[i] = '_';
  }
  return name;
}

// Finds one export by scanning the module directly, without building an index. The first match in
// id order wins, and *out_id is written only on success.
bool yl_bytecode_resolve_export_target(const YLIrModule* ir, uint32_t kind, const char* name,
                                       uint32_t* out_id) {
  if (ir == nullptr || name == nullptr) return false;
  auto found = [&](uint64_t id) {
    if (out_id != nullptr) *out_id = static_cast<uint32_t>(id);
    return true;
  };
  switch (kind) {
    case YL_MODULE_SYMBOL_FUNCTION:
    case YL_MODULE_SYMBOL_PROCEDURE: {
      // Functions and procedures share one array, so the kind must match as well as the name; a
      // procedure does not satisfy a request for a function of the same name.
      uint32_t wanted =
          kind == YL_MODULE_SYMBOL_FUNCTION ? YL_IR_FUNCTION_KIND_FUNCTION : YL_IR_FUNCTION_KIND_PROCEDURE;
      for (uint64_t i = 0; i < ir->function_count; ++i) {
        const YLIrFunction& function = ir->functions[i];
        if (function.kind == wanted && function.name != nullptr && yl_ascii_iequal(function.name, name))
          return found(i);
      }
      return false;
    }
    case YL_MODULE_SYMBOL_CLASS:
      for (uint64_t i = 0; i < ir->class_count; ++i) {
        if (ir->classes[i].name != nullptr && yl_ascii_iequal(ir->classes[i].name, name)) return found(i);
      }
      return false;
    case YL_MODULE_SYMBOL_GLOBAL:
      for (uint64_t i = 0; i < ir->global_count; ++i) {
        if (ir->global_names[i] != nullptr && yl_ascii_iequal(ir->global_names[i], name)) return found(i);
      }
      return false;
    default:
      return false;
  }
}

// Renumbering either set of bits alone stops the build here.
static_assert(YL_BUILTIN_NEEDS_FILE_READ == YL_CAPABILITY_FILE_READ &&
                  YL_BUILTIN_NEEDS_FILE_WRITE == YL_CAPABILITY_FILE_WRITE &&
                  YL_BUILTIN_NEEDS_NETWORK_ACCESS == YL_CAPABILITY_NETWORK &&
                  YL_BUILTIN_NEEDS_POSTGRESQL_ACCESS == YL_CAPABILITY_POSTGRESQL &&
                  YL_BUILTIN_NEEDS_APP_DATA_ACCESS == YL_CAPABILITY_APP_DATA &&
                  YL_BUILTIN_NEEDS_TOTP_CODES == YL_CAPABILITY_TOTP,
              "the built-in table's needs are capability bits");

uint32_t yl_bytecode_builtin_abi_floor(uint32_t builtin_id) {
  const YLBuiltinRow* row = yl_builtin_row_for_id(builtin_id);
  // A built-in without a row, or with a floor below the base, answers the base minor version, so
  // the result is never lower than that.
  return row != nullptr ? std::max<uint32_t>(row->interface_floor, YL_BYTECODE_VM_ABI_BASE_MINOR)
                        : YL_BYTECODE_VM_ABI_BASE_MINOR;
}

// Answers the highest floor among the built-ins the module calls and those listed as imports,
// starting from the base. Either source may be null, which simply skips its loop.
uint32_t yl_bytecode_module_abi_floor(const YLIrModule* ir, const char* const* builtin_imports,
                                      size_t builtin_import_count) {
  uint32_t floor = YL_BYTECODE_VM_ABI_BASE_MINOR;
  auto raise = [&](const char* name) {
    if (name != nullptr) floor = std::max(floor, yl_bytecode_builtin_abi_floor(yl_builtin_id_for_name(name)));
  };
  for (uint64_t f = 0; ir != nullptr && f < ir->function_count; ++f) {
    const YLIrFunction& function = ir->functions[f];
    for (uint64_t b = 0; b < function.block_count; ++b) {
      const YLIrBlock& block = function.blocks[b];
      for (uint64_t i = 0; i < block.instruction_count; ++i) {
        // The name of the called built-in is in the instruction's text; instructions with other
        // opcodes do not affect the floor.
        if (block.instructions[i].opcode == YL_IR_OP_CALL_BUILTIN) raise(block.instructions[i].text);
      }
    }
  }
  for (size_t i = 0; builtin_imports != nullptr && i < builtin_import_count; ++i) raise(builtin_imports[i]);
  return floor;
}

// Refuses null, empty text and ASCII control characters, tab and newline included. Bytes from 0x80
// up pass without a check that they form valid UTF-8, and reading them as unsigned keeps them out
// of the 0x20 test.
bool yl_bytecode_text_is_printable(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(text); *byte != '\0'; ++byte) {
    if (*byte < 0x20 || *byte == 0x7F) return false;
  }
  return true;
}

}  // extern "C"
