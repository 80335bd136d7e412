/* Lexer of the Qarvi language: turns one NUL-terminated source text into a flat token array that
 * always ends with an EOF token. Tokens borrow both the source text and the source name, which must
 * outlive the array; the array owns only its item storage (free it with yl_token_array_free).
 * Lexical errors become diagnostics in the caller's list and scanning always goes on to the end. */
#ifndef QARVI_COMPILER_LEXER_H
#define QARVI_COMPILER_LEXER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/diagnostics.h"
#include "runtime/source_location.h"

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Token types; the numbers are part of the interface (parser, analysis and dumps use them). */
typedef enum YLTokenType {
  YL_TOKEN_EOF = 0,
  YL_TOKEN_EOL = 1,
  YL_TOKEN_IDENTIFIER = 2,
  YL_TOKEN_NUMBER = 3,
  YL_TOKEN_DECIMAL = 4,
  YL_TOKEN_STRING = 5,
  YL_TOKEN_BOOL_TRUE = 6,
  YL_TOKEN_BOOL_FALSE = 7,
  YL_TOKEN_NULL = 8,
  YL_TOKEN_ASYNC = 9,
  YL_TOKEN_AWAIT = 10,
  YL_TOKEN_FUNCTION = 11,
  YL_TOKEN_ENDFUNC = 12,
  YL_TOKEN_PROCEDURE = 13,
  YL_TOKEN_ENDPROC = 14,
  YL_TOKEN_CLASS = 15,
  YL_TOKEN_ENDCLASS = 16,
  YL_TOKEN_PROPERTY = 17,
  YL_TOKEN_METHOD = 18,
  YL_TOKEN_ENDMETHOD = 19,
  YL_TOKEN_NEW = 20,
  YL_TOKEN_PARAMETERS = 21,
  YL_TOKEN_LPARAMETERS = 22,
  YL_TOKEN_LOCAL = 23,
  YL_TOKEN_PRIVATE = 24,
  YL_TOKEN_PUBLIC = 25,
  YL_TOKEN_STATIC = 26,
  YL_TOKEN_AS = 27,
  YL_TOKEN_RETURN = 28,
  YL_TOKEN_SHOW = 29,
  YL_TOKEN_HIDE = 30,
  YL_TOKEN_CLOSE = 31,
  YL_TOKEN_DISPOSE = 32,
  YL_TOKEN_MODULE = 33,
  YL_TOKEN_VERSION = 34,
  YL_TOKEN_IMPORT = 35,
  YL_TOKEN_EXPORT = 36,
  YL_TOKEN_FROM = 37,
  YL_TOKEN_OPTIONAL = 38,
  YL_TOKEN_IF = 39,
  YL_TOKEN_ELSEIF = 40,
  YL_TOKEN_ELSE = 41,
  YL_TOKEN_ENDIF = 42,
  YL_TOKEN_DO = 43,
  YL_TOKEN_WHILE = 44,
  YL_TOKEN_ENDDO = 45,
  YL_TOKEN_CASE = 46,
  YL_TOKEN_OTHERWISE = 47,
  YL_TOKEN_ENDCASE = 48,
  YL_TOKEN_FOR = 49,
  YL_TOKEN_EACH = 50,
  YL_TOKEN_IN = 51,
  YL_TOKEN_TO = 52,
  YL_TOKEN_STEP = 53,
  YL_TOKEN_NEXT = 54,
  YL_TOKEN_EXIT = 55,
  YL_TOKEN_LOOP = 56,
  YL_TOKEN_BREAK = 57,
  YL_TOKEN_TRY = 58,
  YL_TOKEN_CATCH = 59,
  YL_TOKEN_FINALLY = 60,
  YL_TOKEN_ENDTRY = 61,
  YL_TOKEN_AND = 62,
  YL_TOKEN_OR = 63,
  YL_TOKEN_NOT = 64,
  YL_TOKEN_QUESTION = 65,
  YL_TOKEN_COMMA = 66,
  YL_TOKEN_COLON = 67,
  YL_TOKEN_DOT = 68,
  YL_TOKEN_LPAREN = 69,
  YL_TOKEN_RPAREN = 70,
  YL_TOKEN_LBRACKET = 71,
  YL_TOKEN_RBRACKET = 72,
  YL_TOKEN_LBRACE = 73,
  YL_TOKEN_RBRACE = 74,
  YL_TOKEN_PIPE = 75,
  YL_TOKEN_PLUS = 76,
  YL_TOKEN_MINUS = 77,
  YL_TOKEN_STAR = 78,
  YL_TOKEN_SLASH = 79,
  YL_TOKEN_PERCENT = 80,
  YL_TOKEN_EQUAL = 81,
  YL_TOKEN_EQUAL_EQUAL = 82,
  YL_TOKEN_BANG_EQUAL = 83,
  YL_TOKEN_LESS = 84,
  YL_TOKEN_LESS_EQUAL = 85,
  YL_TOKEN_GREATER = 86,
  YL_TOKEN_GREATER_EQUAL = 87,
  YL_TOKEN_NOT_EQUAL_ANGLE = 88,
  YL_TOKEN_NOT_EQUAL_HASH = 89,
  YL_TOKEN_UNKNOWN = 90
} YLTokenType;

/* One token. text points into the source (not NUL-terminated); location.path is the source name
 * given to the lexer, the same pointer in every token. */
typedef struct YLToken {
  uint32_t type; /* YLTokenType */
  YLSourceLocation location;
  const char* text;
  uint64_t length;
} YLToken;

/* The token array; owns only `items`. */
typedef struct YLTokenArray {
  YLToken* items;
  uint64_t count;
  uint64_t capacity;
} YLTokenArray;

/* Lexes the NUL-terminated `source` named `source_name` (stored, not copied, in every token; may be
 * NULL). Always returns an array whose last token is EOF; lexical errors are appended to
 * `diagnostics` (which may be NULL). Memory exhaustion ends the process. */
YLTokenArray yl_lex_source(const char* source_name, const char* source, YLDiag* diagnostics);

/* Frees the item storage and zeroes the array; NULL is ignored. */
void yl_token_array_free(YLTokenArray* array);

/* The upper-case name of a token type, or "<invalid-token>" for any other number. */
const char* yl_token_type_name(uint32_t type);

/* Writes the token dump, one line per token (EOF included), to `stream`; does nothing when either
 * argument is NULL. */
void yl_print_tokens(const YLTokenArray* array, FILE* stream);

#pragma GCC visibility pop
#ifdef __cplusplus
}
static_assert(sizeof(YLToken) == 48, "YLToken layout");
static_assert(sizeof(YLTokenArray) == 24, "YLTokenArray layout");
#endif

#endif
