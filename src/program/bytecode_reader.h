/* The bytecode decoder: header checks, CRC-32, the module record and the payload reader (minors 0 to
 * 3), the first stage of loading. Internal to the bytecode layer; callers load through
 * program/bytecode_module.h.
 *
 * The image stays the caller's (the module keeps its own copy). The decoder returns a module holding
 * one reference, neither verified nor prepared, or NULL with `error` filled. */
#ifndef QARVI_PROGRAM_BYTECODE_READER_H
#define QARVI_PROGRAM_BYTECODE_READER_H

#include <cstddef>
#include <cstdint>

#include "program/bytecode.h"

namespace qarvi::program {

/* Decodes `size` bytes of `image` with the effective `options`; `origin` names the module's source
 * ("<memory>" when NULL or empty). A record whose struct_size is 0 is initialised first. */
YLBytecodeModule* ylb_decode_image(const uint8_t* image, size_t size, const char* origin,
                                   const YLBytecodeLoadOptions& options, YLBytecodeError* error);

}  // namespace qarvi::program

#endif
