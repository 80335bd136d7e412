/* The program generator of the execution fuzzer: turns arbitrary bytes into the source of a valid Qarvi
 * program (one that compiles without errors) whose run ends by itself or at the step or call-depth
 * limit: PUBLIC, LOCAL and STATIC variables, routines with typed and untyped parameters and recursion
 * over a shrinking depth argument, classes with inheritance, typed properties, Init and overridden
 * methods, code blocks, IF, DO CASE, FOR with every kind of STEP, FOR EACH, DO WHILE, EXIT, LOOP,
 * BREAK, TRY with CATCH and FINALLY (in loops a RETURN inside TRY or CATCH that a FINALLY leaving the
 * loop by EXIT, LOOP or BREAK abandons), RETURN, PRINT, the core built-ins that give the same result on
 * every run, and values at the edges of the INTEGER range.
 *
 * The bytes are read as a stream of choices; once they are used up every choice takes its simplest
 * option, so any input, the empty one included, gives a complete program. The same bytes always give
 * the same text. */
#ifndef QARVI_FUZZ_VM_EXEC_PROGRAM_GENERATOR_H
#define QARVI_FUZZ_VM_EXEC_PROGRAM_GENERATOR_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vmfuzz {

std::string generate_program(const uint8_t* data, size_t size);

}  // namespace vmfuzz

#endif
