/* Helpers shared by the bytecode reader, module, writer and prepared tables; not part of the public
 * interface. Every function fills the caller's error record (when one is given) and keeps nothing. */
#ifndef QARVI_PROGRAM_BYTECODE_INTERNAL_H
#define QARVI_PROGRAM_BYTECODE_INTERNAL_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "program/bytecode.h"
#include "program/bytecode_writer.h"

namespace qarvi::program {

/* Stores status, offset, code (cut to 15 characters) and the formatted message into `error`, freeing
 * its previous message when the record is initialised (struct_size 40). NULL `error` is ignored. */
void ylb_set_error(YLBytecodeError* error, uint32_t status, uint64_t offset, const char* code,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));
void ylb_set_error_v(YLBytecodeError* error, uint32_t status, uint64_t offset, const char* code,
                     const char* format, va_list arguments);

/* Initialises a record whose struct_size is 0, so later errors can replace its message safely. */
void ylb_prepare_error(YLBytecodeError* error);

/* The load options in effect: the defaults for a NULL or short record, the default limits when the
 * embedded limits are short; never reads more than both sides know. */
YLBytecodeLoadOptions ylb_effective_load_options(const YLBytecodeLoadOptions* options);

/* Copy of `text` on the process heap (yl_xmalloc); "" for NULL. */
char* ylb_strdup_or_empty(const char* text);

/* `text` with a to z turned into A to Z (the key of yl_ascii_iequal); NULL gives a key no real text
 * can have. */
std::string ylb_ascii_upper(const char* text);

/* For each name, whether a later name of the list equals it ignoring ASCII case: the duplicate test
 * of import local names and export symbols in one pass, reporting in list order. */
std::vector<bool> ylb_later_duplicates(const std::vector<const char*>& names);

/* resolve_export_target over hash indexes built once per module, for tables too large to scan for
 * every export. Answers exactly as yl_bytecode_resolve_export_target. */
class YlbExportIndex {
 public:
  explicit YlbExportIndex(const YLIrModule* ir);
  bool resolve(uint32_t kind, const char* name, uint32_t* out_id) const;

 private:
  std::unordered_map<std::string, uint32_t> by_kind_[4]; /* symbol kinds 1 to 4 */
};

/* The encoder behind yl_bytecode_encode_ir. With `checked` false it skips the IR verifier and the
 * metadata validation (names, import and export records, duplicates, signature texts), so
 * tests can make images that the loader refuses on purpose; unresolved export targets are then
 * written as YL_IR_NONE. Only the test-support entry point passes false. */
bool ylb_encode_image(const YLIrModule* ir, const YLBytecodeWriteOptions* write_options, bool checked,
                      uint8_t** out_image, size_t* out_size, YLBytecodeError* error);

}  // namespace qarvi::program

#endif
