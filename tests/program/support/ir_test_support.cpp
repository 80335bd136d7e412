#include "program/support/ir_test_support.h"

#include <cstdio>
#include <cstdlib>

#include "program/ir_builder.h"
#include "program/ir_print.h"

namespace irtest {

std::ostream& operator<<(std::ostream& out, const Finding& finding) {
  return out << "{" << finding.code << " " << finding.line << ":" << finding.column << " \""
             << finding.message << "\"}";
}

std::vector<Finding> findings_of(const YLDiag& list) {
  std::vector<Finding> result;
  for (uint64_t i = 0; i < list.count; ++i) {
    const YLDiagItem& item = list.items[i];
    result.push_back({item.code, item.location.line, item.location.column, item.message});
  }
  return result;
}

std::string print_to_string(const YLIrModule* module) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  yl_ir_print(module, stream);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

/* The valid module ("valid.qv", one import):
 *   globals Counter : INTEGER, Name : STRING
 *   class @0 Base (line 2) { property Size : INTEGER initializer @2 (line 3); method Describe -> @1 (line 4)
 * } class @1 Derived extends Base (line 5)
 *   @0 function Main(arg) -> INTEGER (line 10), slots $0 arg, $1 total, $2 err [catch], $3 key, $4 item
 *     bb0.entry   (lines 11-16)  %0 = load.slot $0; %1 = const.integer 1; %2 = binary "+" %0 %1;
 *                                store.slot $1 %2; %3 = const.logical true; branch %3 bb1 bb2
 *     bb1.body    (lines 20-31)  %4 = make.map %1 %2; iter.init iter0 %4 pairs; %5 = iter.next iter0 $3 $4;
 *                                try.enter bb3 none bb2; %6 = call.builtin "LEN"(%4); %7 = call.direct
 * @0(%6); %8 = new.object class@1 "Derived"(); %9 = make.closure @3 captures($1); %10 = call.import import@0
 * "Helper"(%7); %11 = call.native "mathlib"::"sqrt"(%10); print %5 %8 %9 %11; try.leave bb2 depth 0 bb2.after
 * (lines 35-36)  %12 = load.slot $1; return %12 bb3.catch   (lines 40-42)  catch.bind $2; %13 = load.slot $2;
 * throw %13
 *   @1 method Base.Describe -> STRING (line 50), receiver $0 self
 *     bb0.entry   (lines 51-54)  %0 = load.slot $0; %1 = member.get %0 "Size"; %2 = unary "-" %1; return %2
 *   @2 property-initializer Base.Size -> INTEGER (line 60)
 *     bb0.entry   (lines 61-62)  %0 = const.integer 0; return %0
 *   @3 closure lambda -> ANY (line 70), capture $0 total
 *     bb0.entry   (lines 71-72)  %0 = load.slot $0; return %0 */
ModulePtr make_valid_module() {
  YLIrBuilder b;
  yl_ir_builder_init(&b, "valid.qv");
  b.module->import_count = 1;
  yl_ir_add_global(&b, "Counter", "INTEGER");
  yl_ir_add_global(&b, "Name", "STRING");

  yl_ir_builder_at(&b, nullptr, 10, 1);
  uint32_t main = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_FUNCTION, "Main", "INTEGER");
  yl_ir_add_parameter(&b, main, "arg", "INTEGER");
  uint32_t total = yl_ir_add_slot(&b, main, "total", "INTEGER", YL_IR_STORAGE_LOCAL);
  uint32_t err = yl_ir_add_slot(&b, main, "err", "ANY", YL_IR_STORAGE_CATCH);
  uint32_t key = yl_ir_add_slot(&b, main, "key", "ANY", YL_IR_STORAGE_LOCAL);
  uint32_t item = yl_ir_add_slot(&b, main, "item", "ANY", YL_IR_STORAGE_LOCAL);
  uint32_t iterator = yl_ir_add_iterator(&b, main);
  uint32_t entry = yl_ir_add_block(&b, main, "entry");
  uint32_t body = yl_ir_add_block(&b, main, "body");
  uint32_t after = yl_ir_add_block(&b, main, "after");
  uint32_t handler = yl_ir_add_block(&b, main, "catch");

  yl_ir_builder_at(&b, nullptr, 2, 1);
  uint32_t base = yl_ir_add_class(&b, "Base", nullptr);
  yl_ir_builder_at(&b, nullptr, 50, 1);
  uint32_t describe = yl_ir_add_method(&b, base, "Describe", "STRING");
  yl_ir_builder_at(&b, nullptr, 60, 1);
  uint32_t size_init = yl_ir_add_property_initializer(&b, base, "Size", "INTEGER");
  yl_ir_builder_at(&b, nullptr, 70, 1);
  uint32_t lambda = yl_ir_add_function(&b, YL_IR_FUNCTION_KIND_CLOSURE, "lambda", nullptr);
  yl_ir_builder_at(&b, nullptr, 3, 1);
  yl_ir_add_property(&b, base, "Size", "INTEGER", size_init);
  b.module->classes[base].methods[0].span.location.line = 4;
  yl_ir_builder_at(&b, nullptr, 5, 1);
  uint32_t derived = yl_ir_add_class(&b, "Derived", "Base");

  auto at = [&](int line) { yl_ir_builder_at(&b, nullptr, line, 1); };
  at(11);
  uint32_t v0 = yl_ir_emit_load_slot(&b, main, entry, 0);
  at(12);
  uint32_t v1 = yl_ir_emit_const_integer(&b, main, entry, 1);
  at(13);
  uint32_t v2 = yl_ir_emit_binary(&b, main, entry, "+", v0, v1);
  at(14);
  yl_ir_emit_store_slot(&b, main, entry, total, v2);
  at(15);
  uint32_t v3 = yl_ir_emit_const_logical(&b, main, entry, true);
  at(16);
  yl_ir_emit_branch(&b, main, entry, v3, body, after);

  at(20);
  uint32_t v4 = yl_ir_emit_make_map(&b, main, body, {v1, v2});
  at(21);
  yl_ir_emit_iter_init(&b, main, body, iterator, v4, true);
  at(22);
  uint32_t v5 = yl_ir_emit_iter_next(&b, main, body, iterator, key, item);
  at(23);
  yl_ir_emit_try_enter(&b, main, body, handler, YL_IR_NONE, after);
  at(24);
  uint32_t v6 = yl_ir_emit_call_builtin(&b, main, body, "LEN", {v4});
  at(25);
  uint32_t v7 = yl_ir_emit_call_direct(&b, main, body, main, {v6});
  at(26);
  uint32_t v8 = yl_ir_emit_new_object(&b, main, body, derived, "Derived", {});
  at(27);
  uint32_t v9 = yl_ir_emit_make_closure(&b, main, body, lambda, {total});
  at(28);
  uint32_t v10 = yl_ir_emit_call_import(&b, main, body, 0, "Helper", {v7});
  at(29);
  uint32_t v11 = yl_ir_emit_call_native(&b, main, body, "mathlib", "sqrt", {v10});
  at(30);
  yl_ir_emit_print(&b, main, body, {v5, v8, v9, v11});
  at(31);
  yl_ir_emit_try_leave(&b, main, body, after, 0);

  at(35);
  uint32_t v12 = yl_ir_emit_load_slot(&b, main, after, total);
  at(36);
  yl_ir_emit_return(&b, main, after, v12);

  at(40);
  yl_ir_emit_catch_bind(&b, main, handler, err);
  at(41);
  uint32_t v13 = yl_ir_emit_load_slot(&b, main, handler, err);
  at(42);
  yl_ir_emit_throw(&b, main, handler, v13);

  at(50);
  uint32_t self = yl_ir_add_receiver(&b, describe, "self", "Base");
  uint32_t describe_entry = yl_ir_add_block(&b, describe, "entry");
  at(51);
  uint32_t d0 = yl_ir_emit_load_slot(&b, describe, describe_entry, self);
  at(52);
  uint32_t d1 = yl_ir_emit_member_get(&b, describe, describe_entry, d0, "Size");
  at(53);
  uint32_t d2 = yl_ir_emit_unary(&b, describe, describe_entry, "-", d1);
  at(54);
  yl_ir_emit_return(&b, describe, describe_entry, d2);

  uint32_t init_entry = yl_ir_add_block(&b, size_init, "entry");
  at(61);
  uint32_t i0 = yl_ir_emit_const_integer(&b, size_init, init_entry, 0);
  at(62);
  yl_ir_emit_return(&b, size_init, init_entry, i0);

  at(70);
  uint32_t captured = yl_ir_add_capture(&b, lambda, "total", "INTEGER");
  uint32_t lambda_entry = yl_ir_add_block(&b, lambda, "entry");
  at(71);
  uint32_t l0 = yl_ir_emit_load_slot(&b, lambda, lambda_entry, captured);
  at(72);
  yl_ir_emit_return(&b, lambda, lambda_entry, l0);

  if (b.error != nullptr) std::abort();  // the fixture itself must be well built
  return ModulePtr(yl_ir_builder_finish(&b));
}

}  // namespace irtest
