// IR executor test harness.
#include "engines/support/ir_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "compiler/lexer.h"
#include "compiler/lowering.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "program/ir_verify.h"
#include "runtime/diagnostics.h"

namespace irtest {

namespace {

// Lists every diagnostic, not just the errors, so warnings that came before a failure show up in
// its message too.
std::string diagnostic_lines(const YLDiag& diagnostics) {
  std::string text;
  for (uint64_t i = 0; i < diagnostics.count; ++i) {
    const YLDiagItem& item = diagnostics.items[i];
    text += std::to_string(item.location.line) + ":" + std::to_string(item.location.column) + " " +
            item.code + " " + item.message + "\n";
  }
  return text;
}

// The stream stays open; run closes it after reading. The rewind moves back to the start from
// where the executor stopped writing.
std::string read_all(FILE* stream) {
  std::string text;
  std::fflush(stream);
  std::rewind(stream);
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  return text;
}

}  // namespace

Module compile(const std::string& source, const char* name) {
  YLDiag diagnostics;
  yl_diag_init(&diagnostics);
  YLTokenArray tokens = yl_lex_source(name, source.c_str(), &diagnostics);
  YLAstNode* tree = yl_parse_program(&tokens, &diagnostics);
  // Parsing runs even after lexer errors, so one failure can report both. Analysis and lowering
  // each need an error-free result from the stages before them and are skipped otherwise.
  YLSemanticModel* model =
      yl_diag_has_errors(&diagnostics) ? nullptr : yl_semantic_analyze(tree, &diagnostics);
  YLIrModule* ir =
      yl_diag_has_errors(&diagnostics) ? nullptr : yl_ir_lower_program(tree, model, &diagnostics);
  // The verifier adds to the same diagnostics, so the check that follows catches an error from any
  // stage.
  if (ir != nullptr && !yl_diag_has_errors(&diagnostics)) yl_ir_verify(ir, &diagnostics);
  if (yl_diag_has_errors(&diagnostics)) {
    ADD_FAILURE() << diagnostic_lines(diagnostics);
    yl_ir_module_free(ir);
    ir = nullptr;
  }
  // Released in reverse order of creation: the model was built from the tree, and the tree from
  // the tokens.
  yl_semantic_model_free(model);
  yl_ast_free(tree);
  yl_token_array_free(&tokens);
  yl_diag_free(&diagnostics);
  return Module(ir);
}

Module finish(YLIrBuilder* builder) {
  // The message is streamed only when the check fails, so a null error is not printed. The check
  // is non-fatal and the builder is still finished.
  EXPECT_EQ(builder->error, nullptr) << builder->error;
  return Module(yl_ir_builder_finish(builder));
}

// Leaves output and trace empty, since the result does not carry them; the caller reads those from
// its streams. The tree harness uses this function as well.
Outcome take(YLIrExecutionResult& result) {
  Outcome outcome;
  outcome.success = result.success;
  outcome.exit_code = result.exit_code;
  outcome.steps = result.steps;
  // When the value is not an error, code, message, where and stack keep their empty defaults.
  if (const YLRuntimeError* error = yl_value_as_error(&result.value); error != nullptr) {
    outcome.code = error->code;
    outcome.message = error->message != nullptr ? error->message : "";
    outcome.where = std::to_string(error->location.line) + ":" + std::to_string(error->location.column);
    for (uint64_t i = 0; i < error->frame_count; ++i) {
      const YLRuntimeErrorFrame& frame = error->frames[i];
      // Two frames give text such as "Inner@3:5 < Main@7:3"; a frame without a routine name shows
      // "?".
      if (i > 0) outcome.stack += " < ";
      outcome.stack += std::string(frame.routine_name != nullptr ? frame.routine_name : "?") + "@" +
                       std::to_string(frame.line) + ":" + std::to_string(frame.column);
    }
  }
  if (char* text = yl_value_to_string(&result.value); text != nullptr) {
    outcome.value = text;
    yl_value_string_free(text);
  }
  // Must come last: the error and its frames are read through pointers obtained from the result,
  // and the outcome keeps copies.
  yl_ir_execution_result_free(&result);
  return outcome;
}

Outcome run(const YLIrModule* module, const std::function<void(YLIrExecutionOptions&)>& configure) {
  FILE* output = std::tmpfile();
  FILE* trace = std::tmpfile();
  YLIrExecutionOptions options;
  yl_ir_execution_options_init(&options);
  options.output_stream = output;
  options.trace_stream = trace;
  options.context = yl_execution_context_current();
  // Runs after the streams and context are set, so a test can replace them. With another output
  // stream, outcome.output comes back empty.
  if (configure) configure(options);
  YLIrExecutionResult result = yl_ir_execute_program(module, &options);
  Outcome outcome = take(result);
  outcome.output = read_all(output);
  outcome.trace = read_all(trace);
  std::fclose(output);
  std::fclose(trace);
  return outcome;
}

}  // namespace irtest
