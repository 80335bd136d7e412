// qasm: assembles the qasm text form of an IR module into a ".qbc" image through the bytecode
// writer, and prints any ".qbc" back in the same text form.
//
//   qasm [-o OUT.qbc] FILE.qasm    assemble (OUT defaults to FILE with the extension ".qbc")
//   qasm --print FILE.qbc          write the module's qasm text to standard output
//
// Exit status: 0 success, 1 a file that cannot be read, parsed, encoded or loaded, 2 usage errors.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"
#include "program/qasm.h"
#include "runtime/diagnostics.h"
#include "runtime/platform.h"

namespace {

int usage() {
  std::fputs("usage: qasm [-o OUT.qbc] FILE.qasm\n       qasm --print FILE.qbc\n", stderr);
  return 2;
}

std::string default_output(const std::string& input) {
  size_t slash = input.find_last_of('/');
  size_t dot = input.find_last_of('.');
  bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has_extension ? input.substr(0, dot) : input) + ".qbc";
}

int print_module(const char* path) {
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  YLBytecodeModule* module = yl_bytecode_load_file(path, nullptr, &error);
  if (module == nullptr) {
    yl_bytecode_error_print(&error, stderr);
    yl_bytecode_error_free(&error);
    return 1;
  }
  yl_qasm_print(module, stdout);
  yl_bytecode_module_free(module);
  yl_bytecode_error_free(&error);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int assemble(const char* input, const std::string& output) {
  size_t size = 0;
  char* text = yl_read_file(input, &size);  // reports its own error line
  if (text == nullptr) return 1;
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLQasmDocument* document = yl_qasm_parse(text, size, input, &diagnostics);
  int status = 1;
  if (document == nullptr) {
    yl_diag_print(&diagnostics, stderr);
  } else {
    YLBytecodeError error;
    yl_bytecode_error_init(&error);
    if (yl_bytecode_write_ir_file(yl_qasm_document_ir(document), output.c_str(),
                                  yl_qasm_document_write_options(document), &error)) {
      status = 0;
    } else {
      yl_bytecode_error_print(&error, stderr);
    }
    yl_bytecode_error_free(&error);
  }
  yl_qasm_document_free(document);
  yl_diag_free(&diagnostics);
  std::free(text);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--print") == 0) return print_module(argv[2]);
  if (argc == 2 && argv[1][0] != '-') return assemble(argv[1], default_output(argv[1]));
  if (argc == 4 && std::strcmp(argv[1], "-o") == 0 && argv[3][0] != '-') return assemble(argv[3], argv[2]);
  return usage();
}
