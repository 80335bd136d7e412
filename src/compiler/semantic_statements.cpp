// Semantic analysis of statements: storage declarations, assignments, returns, loops, conditions, TRY
// blocks and the control flow that finds unreachable statements and missing return values.
#include <cstdio>

#include "compiler/semantic_internal.h"

namespace qarvi::semantic {

namespace {

// In a Flow the first value is can_complete (control can reach the next statement) and the second
// is always_returns (each path through it ends in RETURN).
Flow completes() {
  return Flow{true, false};
}
// Control does not go on to the next statement, yet no RETURN was proved. EXIT, LOOP and an
// endless loop without EXIT give this, so a block ending here is not counted as returning.
Flow stops() {
  return Flow{false, false};
}
Flow returns() {
  return Flow{false, true};
}

Flow analyze_statement(Analyzer& a, const YLAstNode* node);

// The default case stands for STATIC: the one caller, analyze_storage, is dispatched for LOCAL,
// PRIVATE and STATIC nodes only.
uint32_t storage_symbol_kind(uint32_t node_kind) {
  switch (node_kind) {
    case YL_AST_LOCAL:
      return YL_SYMBOL_LOCAL;
    case YL_AST_PRIVATE:
      return YL_SYMBOL_PRIVATE;
    default:
      return YL_SYMBOL_STATIC;
  }
}

void analyze_storage(Analyzer& a, const YLAstNode* node) {
  uint32_t kind = storage_symbol_kind(node->kind);
  // Inside a routine the variable goes into the routine's own scope even when a.scope is the
  // nested scope of a CATCH. A LOCAL written in a CATCH block therefore clashes with one of the
  // same name elsewhere in the routine.
  YLSemanticScope* routine_scope = a.routine != nullptr ? a.routine->scope : a.scope;
  for (uint64_t i = 0; i < node->child_count; ++i) {
    const YLAstNode* variable = node->children[i];
    std::string_view name = node_text(variable);
    if (const YLSemanticSymbol* previous = routine_scope->find(name)) {
      a.error(variable, text_span(variable), "YL2002",
              "duplicate %s variable '%s'; names are case-insensitive (previous %s at %s:%d:%d)",
              yl_symbol_kind_name(kind), node_cstr(variable), yl_symbol_kind_name(previous->kind),
              location_source(previous->location), previous->location.line, previous->location.column);
      // The first declaration stays in force. The annotation of the duplicate is not resolved, so
      // it cannot add further messages.
      continue;
    }
    YLTypeKind type = resolve_annotation(a, variable);
    // Shadowing is only a warning, and the new symbol is still added below.
    if (const YLSemanticSymbol* shadowed = a.model.module_scope->find(name)) {
      a.warning(variable, text_span(variable), "YLW2103",
                "%s variable '%s' shadows a PUBLIC variable declared at %s:%d:%d", yl_symbol_kind_name(kind),
                node_cstr(variable), location_source(shadowed->location), shadowed->location.line,
                shadowed->location.column);
    }
    // The symbol is entered when the walk reaches the declaration, so the order in which
    // statements are visited matters for name lookup.
    a.model.add_symbol(routine_scope, name, kind, type, variable->location);
  }
}

void analyze_assign(Analyzer& a, const YLAstNode* node) {
  const YLAstNode* target = child_at(node, 0);
  // The value is analysed before the target is looked at, so mistakes on the right-hand side are
  // reported even when the target is undefined or not assignable.
  ExprInfo value = analyze_expression(a, child_at(node, 1));
  if (target == nullptr) return;
  switch (target->kind) {
    case YL_AST_IDENTIFIER: {
      std::string_view name = node_text(target);
      YLSemanticSymbol* symbol = lookup_symbol(a.scope, name);
      if (symbol == nullptr) {
        if (auto suggestion = suggest_symbol(a.scope, name)) {
          a.error(target, text_span(target), "YL2003",
                  "assignment to undefined variable '%s'; did you mean '%s'?", node_cstr(target),
                  suggestion->c_str());
        } else {
          a.error(target, text_span(target), "YL2003", "assignment to undefined variable '%s'",
                  node_cstr(target));
        }
        return;
      }
      // Only `assigned` is set here. A plain assignment does not count as a use, unlike the FOR
      // variables further down, which get both flags. The flag is set even if the type check below
      // fails.
      symbol->assigned = true;
      if (!yl_type_is_assignable(symbol->type, value.type)) {
        a.error(target, text_span(target), "YL2007", "cannot assign %s to %s variable '%s'",
                yl_type_name(value.type), yl_type_name(symbol->type), node_cstr(target));
      }
      return;
    }
    // An element or member target is checked like any other expression. The type of the assigned
    // value is not compared with anything here.
    case YL_AST_INDEX:
    case YL_AST_MEMBER:
      analyze_expression(a, target);
      return;
    default:
      a.error(target, text_span(target), "YL2020", "expression is not an assignable target");
  }
}

void analyze_return(Analyzer& a, const YLAstNode* node) {
  const YLSemanticRoutine* routine = a.routine;
  const YLAstNode* value_node = child_at(node, 0);
  // A RETURN outside a routine has no declared type to check against, so its value is only
  // analysed for its own errors.
  if (routine == nullptr) {
    if (value_node != nullptr) analyze_expression(a, value_node);
    return;
  }
  const char* name = node_cstr(routine->declaration);
  // What is left after this branch is a FUNCTION or a METHOD. Methods are kept out of it because
  // they may return with or without a value, depending on their annotation.
  if (!routine->value_returning && !routine->method) {
    if (value_node != nullptr) {
      analyze_expression(a, value_node);
      a.error(node, text_span(node), "YL2012", "PROCEDURE '%s' cannot RETURN a value", name);
    }
    return;
  }
  // Without an AS type any value is accepted, and a METHOD may also RETURN nothing. A FUNCTION
  // needs a value whether it is typed or not.
  bool typed = routine->declaration->type_name != nullptr && routine->declaration->type_name[0] != '\0';
  if (value_node == nullptr) {
    if (!routine->method) {
      a.error(node, text_span(node), "YL2011", "FUNCTION RETURN must provide a value");
    } else if (typed) {
      a.error(node, text_span(node), "YL2011", "typed METHOD RETURN must provide a value");
    }
    return;
  }
  ExprInfo value = analyze_expression(a, value_node);
  if (typed && !yl_type_is_assignable(routine->return_type, value.type)) {
    a.error(node, text_span(node), "YL2011", "%s '%s' returns %s but is declared AS %s",
            routine->method ? "METHOD" : "FUNCTION", name, yl_type_name(value.type),
            yl_type_name(routine->return_type));
  }
}

void analyze_expression_statement(Analyzer& a, const YLAstNode* node) {
  const YLAstNode* expression = child_at(node, 0);
  if (expression == nullptr) return;
  // A call may be written for its effect, so it goes directly to analyze_call and skips the
  // unused-result warning that other expressions get below.
  if (expression->kind == YL_AST_CALL) {
    analyze_call(a, expression, false);
    return;
  }
  analyze_expression(a, expression);
  a.warning(expression, text_span(expression), "YLW2104", "expression result is unused");
}

// Checks a branch or loop condition and answers its constant truth value, if it has one.
ExprInfo validate_condition(Analyzer& a, const YLAstNode* condition, const char* context) {
  ExprInfo info = analyze_expression(a, condition);
  // An open type passes, since it may still turn out to be LOGICAL; only a type known to be
  // something else is an error.
  if (!is_open_type(info.type) && info.type != YL_TYPE_LOGICAL) {
    a.error(condition, text_span(condition), "YL2018", "%s condition must be LOGICAL, not %s", context,
            yl_type_name(info.type));
    return info;
  }
  // DO WHILE with a constant true condition is an accepted way to write an endless loop and gets
  // no warning. A constant false one still does. The test compares the context text, so
  // analyze_while must pass exactly "DO WHILE".
  bool endless_loop = info.truth && std::string_view(context) == "DO WHILE";
  if (info.is_logical_constant() && !endless_loop) {
    a.warning(condition, text_span(condition), "YLW2101", "%s condition is always %s", context,
              info.truth ? "true" : "false");
  }
  return info;
}

// IF and DO CASE: `branches` are IfBranch or CaseBranch nodes; `default_word` names the branch without
// a condition (ELSE, OTHERWISE).
Flow analyze_branches(Analyzer& a, const YLAstNode* node, const char* default_word) {
  bool has_default = false;
  bool any_completes = false;
  bool all_return = true;
  for (uint64_t i = 0; i < node->child_count; ++i) {
    const YLAstNode* branch = node->children[i];
    // The branch's text holds its keyword. A default branch has its block as child 0; the others
    // have the condition as child 0 and the block as child 1, hence the index chosen below.
    bool is_default = iequal(node_text(branch), default_word);
    if (is_default) {
      has_default = true;
    } else {
      validate_condition(a, child_at(branch, 0), node_cstr(branch));
    }
    Flow flow = analyze_block(a, child_at(branch, is_default ? 0 : 1));
    any_completes = any_completes || flow.can_complete;
    all_return = all_return && flow.always_returns;
  }
  // Without a default branch control may pass all conditions by, so the statement can complete and
  // cannot count as returning. Example: IF and ELSE that both RETURN give {false, true}; the same
  // IF without ELSE gives {true, false}; RETURN in one and EXIT in the other give {false, false}.
  return Flow{!has_default || any_completes, has_default && all_return};
}

// The flow of the body is dropped because the body may run zero times: a RETURN inside a FOR does
// not prove that the routine returns. The depth is a counter, not a flag, so that leaving an inner
// loop keeps EXIT and LOOP valid in the outer one.
Flow analyze_loop_body(Analyzer& a, const YLAstNode* body) {
  ++a.loop_depth;
  analyze_block(a, body);
  --a.loop_depth;
  return completes();
}

bool is_loop_variable_type(YLTypeKind type) {
  return is_open_type(type) || is_numeric_type(type);
}

Flow analyze_for(Analyzer& a, const YLAstNode* node) {
  std::string_view name = node_text(node);
  if (YLSemanticSymbol* variable = lookup_symbol(a.scope, name)) {
    // The loop itself reads and writes its variable, so both flags are set even if the body does
    // not mention it.
    variable->used = true;
    variable->assigned = true;
    if (!is_loop_variable_type(variable->type)) {
      a.error(node, text_span(node), "YL2007", "FOR variable '%s' must be numeric, not %s", node_cstr(node),
              yl_type_name(variable->type));
    }
  } else if (auto suggestion = suggest_symbol(a.scope, name)) {
    a.error(node, text_span(node), "YL2003", "FOR variable '%s' is not declared; did you mean '%s'?",
            node_cstr(node), suggestion->c_str());
  } else {
    a.error(node, text_span(node), "YL2003", "FOR variable '%s' is not declared", node_cstr(node));
  }
  // The last child is the body and the ones before it are the bounds. The test for zero keeps the
  // unsigned subtraction from wrapping round.
  uint64_t bound_count = node->child_count > 0 ? node->child_count - 1 : 0;
  for (uint64_t i = 0; i < bound_count; ++i) {
    const YLAstNode* bound = node->children[i];
    ExprInfo info = analyze_expression(a, bound);
    // Index 2 is the STEP. FOR i = 1 TO 10 STEP 0 has the bounds 1, 10 and 0, so the third is
    // refused in the branch below; without STEP there are only two bounds and the index is not
    // reached. Only a constant zero can be found here.
    if (!is_loop_variable_type(info.type)) {
      a.error(bound, text_span(bound), "YL2008", "FOR bounds and STEP must be numeric, not %s",
              yl_type_name(info.type));
    } else if (i == 2 && info.is_numeric_constant() && info.number == 0.0) {
      a.error(bound, text_span(bound), "YL2017", "FOR STEP cannot be zero");
    }
  }
  return analyze_loop_body(a, child_at(node, node->child_count - 1));
}

bool is_iterable_type(YLTypeKind type) {
  return is_open_type(type) || type == YL_TYPE_ARRAY || type == YL_TYPE_MAP || type == YL_TYPE_JSON;
}

// FOR EACH and ITERATE: one or two variables, the collection (for ITERATE the QARVIFIND call), the body.
Flow analyze_for_each(Analyzer& a, const YLAstNode* node) {
  // One variable, a collection and a body are the least a complete node has. Anything shorter is
  // passed over, which also keeps the subtraction below from wrapping.
  if (node->child_count < 3) return completes();
  uint64_t variable_count = node->child_count - 2;
  for (uint64_t i = 0; i < variable_count; ++i) {
    const YLAstNode* variable = node->children[i];
    // The second variable must differ from the first, ignoring case. The repeated one is skipped,
    // as its symbol was already handled in the first round.
    if (i == 1 && iequal(node_text(variable), node_text(node->children[0]))) {
      a.error(variable, text_span(variable), "YL2030",
              "FOR EACH key/index and value variables must be different");
      continue;
    }
    if (YLSemanticSymbol* symbol = lookup_symbol(a.scope, node_text(variable))) {
      symbol->used = true;
      symbol->assigned = true;
    } else {
      a.error(variable, text_span(variable), "YL2003", "FOR EACH variable '%s' is not declared",
              node_cstr(variable));
    }
  }
  const YLAstNode* collection = node->children[variable_count];
  ExprInfo info = analyze_expression(a, collection);
  if (!is_iterable_type(info.type)) {
    a.error(collection, text_span(collection), "YL2027", "FOR EACH requires ARRAY or MAP, not %s",
            yl_type_name(info.type));
  }
  return analyze_loop_body(a, node->children[node->child_count - 1]);
}

// True when `node` holds an EXIT or BREAK that leaves the loop being examined (nested loops excluded).
bool leaves_enclosing_loop(const YLAstNode* node) {
  if (node == nullptr) return false;
  switch (node->kind) {
    case YL_AST_EXIT:
      return true;
    // An EXIT in a nested loop ends that loop only, so the search does not go into it.
    case YL_AST_FOR:
    case YL_AST_FOR_EACH:
    case YL_AST_WHILE:
      return false;
    case YL_AST_BLOCK:
    case YL_AST_IF:
    case YL_AST_IF_BRANCH:
    case YL_AST_DO_CASE:
    case YL_AST_CASE_BRANCH:
    case YL_AST_TRY:
    case YL_AST_CATCH:
    case YL_AST_FINALLY:
      for (uint64_t i = 0; i < node->child_count; ++i) {
        if (leaves_enclosing_loop(node->children[i])) return true;
      }
      return false;
    // LOOP and RETURN end up here too: LOOP goes on with the same loop, and RETURN leaves the
    // routine without reaching the statement after the loop.
    default:  // expressions hold no statements (code blocks have an expression body)
      return false;
  }
}

Flow analyze_while(Analyzer& a, const YLAstNode* node) {
  ExprInfo condition = validate_condition(a, child_at(node, 0), "DO WHILE");
  const YLAstNode* body = child_at(node, 1);
  analyze_loop_body(a, body);
  if (condition.is_logical_constant() && condition.truth) {
    // The search looks only at the structure, so an EXIT in a branch that cannot run still counts.
    // Without one, the statements after DO WHILE .T. are unreachable; the result is stops() even
    // when the body holds a RETURN.
    return leaves_enclosing_loop(body) ? completes() : stops();
  }
  return completes();
}

const YLAstNode* find_child(const YLAstNode* node, uint32_t kind) {
  // The search starts at 1 because child 0 is the body of the TRY.
  for (uint64_t i = 1; i < node->child_count; ++i) {
    if (node->children[i]->kind == kind) return node->children[i];
  }
  return nullptr;
}

Flow analyze_catch(Analyzer& a, const YLAstNode* catch_node) {
  char name[512];
  const char* routine_name = a.routine != nullptr ? node_cstr(a.routine->declaration) : "";
  // The scope's name is built from the routine and the line of the CATCH, as in "Load::catch@12".
  // A longer name is cut to the buffer.
  snprintf(name, sizeof name, "%s::catch@%d", routine_name, catch_node->location.line);
  YLSemanticScope* outer = a.scope;
  YLSemanticScope* scope = a.model.add_scope(name, outer);
  if (catch_node->text != nullptr && catch_node->text[0] != '\0') {
    // The caught object belongs to the new scope and not to the routine's, so the name does not
    // resolve to it after the CATCH.
    a.model.add_symbol(scope, catch_node->text, YL_SYMBOL_CATCH, YL_TYPE_OBJECT, catch_node->location);
  }
  a.scope = scope;
  Flow flow = analyze_block(a, child_at(catch_node, 0));
  // The outer scope must be put back before returning, or the FINALLY block and the statements
  // after the TRY would be resolved in the CATCH scope.
  a.scope = outer;
  return flow;
}

Flow analyze_try(Analyzer& a, const YLAstNode* node) {
  const YLAstNode* catch_node = find_child(node, YL_AST_CATCH);
  const YLAstNode* finally_node = find_child(node, YL_AST_FINALLY);
  if (catch_node == nullptr && finally_node == nullptr) {
    a.error(node, text_span(node), "YL2016", "TRY must contain CATCH, FINALLY, or both");
    return analyze_block(a, child_at(node, 0));
  }
  Flow body = analyze_block(a, child_at(node, 0));
  Flow handler{};
  if (catch_node != nullptr) handler = analyze_catch(a, catch_node);
  if (finally_node != nullptr) {
    Flow final_flow = analyze_block(a, child_at(finally_node, 0));
    // A FINALLY that cannot complete decides the outcome alone: its own RETURN or EXIT replaces
    // whatever the body and the handler did.
    if (!final_flow.can_complete) return final_flow;
  }
  // `handler` is read only when there is a CATCH. Body and handler must both return; if the body
  // returns and the handler leaves by EXIT, neither this line nor the next applies and the result
  // is stops().
  if (body.always_returns && (catch_node == nullptr || handler.always_returns)) return returns();
  if (body.can_complete || (catch_node != nullptr && handler.can_complete)) return completes();
  return stops();
}

Flow analyze_loop_control(Analyzer& a, const YLAstNode* node) {
  if (a.loop_depth == 0) {
    a.error(node, text_span(node), "YL2015", "%s is valid only inside FOR or DO WHILE", node_cstr(node));
  }
  // The flow is the same after the error, so statements behind a misplaced EXIT or LOOP are still
  // reported as unreachable.
  return stops();
}

Flow dispatch_statement(Analyzer& a, const YLAstNode* node) {
  switch (node->kind) {
    case YL_AST_PARAMETERS:
      // The comparison is by node, not by content: only the very statement recorded for the
      // routine is accepted, so a second one is refused even if it reads the same.
      if (a.routine == nullptr || node != a.routine->parameter_statement) {
        a.error(node, text_span(node), "YL2013",
                "PARAMETERS or LPARAMETERS is valid only once at the start of a routine");
      }
      return completes();
    case YL_AST_LOCAL:
    case YL_AST_PRIVATE:
    case YL_AST_STATIC:
      analyze_storage(a, node);
      return completes();
    case YL_AST_ASSIGN:
      analyze_assign(a, node);
      return completes();
    case YL_AST_RETURN:
      analyze_return(a, node);
      // RETURN counts as returning even when analyze_return reported an error, which avoids a
      // second complaint about a missing return value.
      return returns();
    case YL_AST_PRINT:
      for (uint64_t i = 0; i < node->child_count; ++i) analyze_expression(a, node->children[i]);
      return completes();
    case YL_AST_EXPR_STMT:
      analyze_expression_statement(a, node);
      return completes();
    case YL_AST_IF:
      return analyze_branches(a, node, "ELSE");
    case YL_AST_FOR:
      return analyze_for(a, node);
    case YL_AST_FOR_EACH:
      return analyze_for_each(a, node);
    case YL_AST_WHILE:
      return analyze_while(a, node);
    case YL_AST_DO_CASE:
      return analyze_branches(a, node, "OTHERWISE");
    case YL_AST_TRY:
      return analyze_try(a, node);
    case YL_AST_EXIT:
    case YL_AST_LOOP:
      return analyze_loop_control(a, node);
    default:  // PUBLIC was handled with the declarations
      return completes();
  }
}

Flow analyze_statement(Analyzer& a, const YLAstNode* node) {
  DepthGuard guard(a, node);
  // A statement refused by the guard is not analysed and is taken to complete, so what follows it
  // is not called unreachable.
  if (!guard.ok()) return completes();
  return dispatch_statement(a, node);
}

}  // namespace

// An absent or empty block completes. This function and analyze_statement call each other through
// the nested statements.
Flow analyze_block(Analyzer& a, const YLAstNode* block) {
  Flow result = completes();
  if (block == nullptr) return result;
  for (uint64_t i = 0; i < block->child_count; ++i) {
    const YLAstNode* statement = block->children[i];
    bool reachable = result.can_complete;
    if (!reachable) a.warning(statement, text_span(statement), "YLW2102", "unreachable statement");
    Flow flow = analyze_statement(a, statement);
    // The first statement that cannot complete fixes the result. In RETURN, PRINT, EXIT the last
    // two each get a warning and are still analysed for errors, but the block keeps the flow of
    // the RETURN.
    if (reachable) result = flow;
  }
  return result;
}

}  // namespace qarvi::semantic
