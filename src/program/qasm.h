/* The qasm text form: a complete text of one IR module plus its bytecode metadata, so modules can be
 * written by hand (tests, examples, benchmarks) and assembled into ".qbc" images through the writer,
 * and any loaded module printed back in the same form. The syntax is the IR listing's, extended with
 * every field the listing omits; docs/qasm.md describes it.
 *
 * Ownership: a parsed document owns its IR module and every text its write options point to; free it
 * with yl_qasm_document_free. Parse diagnostics are appended to the caller's list; their locations
 * borrow `origin`, which must outlive the list. The printer only reads the module. */
#ifndef QARVI_PROGRAM_QASM_H
#define QARVI_PROGRAM_QASM_H

#include <stddef.h>
#include <stdio.h>

#include "program/bytecode.h"
#include "program/bytecode_writer.h"
#include "program/ir.h"
#include "runtime/diagnostics.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct YLQasmDocument YLQasmDocument;

/* Parses `length` bytes of qasm `text` (outside input: any bytes are accepted and refused cleanly).
 * `origin` names the text in diagnostics. A new document, or NULL after adding one error diagnostic
 * with the line and column of the first fault. The IR is not verified here (the writer does that). */
YLQasmDocument* yl_qasm_parse(const char* text, size_t length, const char* origin, YLDiag* diagnostics);

/* The parsed IR module (owned by the document). */
const YLIrModule* yl_qasm_document_ir(const YLQasmDocument* document);

/* Write options carrying the document's metadata header (texts owned by the document). */
const YLBytecodeWriteOptions* yl_qasm_document_write_options(const YLQasmDocument* document);

/* Frees the document with its IR and texts. NULL is ignored. */
void yl_qasm_document_free(YLQasmDocument* document);

/* Writes the complete qasm text of a loaded module to `stream` (standard output when NULL); text that
 * yl_qasm_parse turns back into the same module. False for a NULL module or one without IR. */
bool yl_qasm_print(const YLBytecodeModule* module, FILE* stream);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
