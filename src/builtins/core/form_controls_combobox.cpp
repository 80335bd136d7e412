/* ComboBox controls: the Items check, the seven methods and the members ItemCount and SelectedValue.
 * Items is never changed in place: a method builds a new ARRAY, stores it, and derives the selection
 * again from the new items. */
#include <string_view>

#include "builtins/core/form_controls.h"
#include "builtins/core/form_controls_internal.h"

namespace qarvi_form_controls {
namespace {

// A new enumerator also needs a row in kComboMethods to be reachable by name, a case in
// run_combo_method, and a place in edits_items if its body works on call.items.
enum class ComboMethod { SetItems, ClearItems, ContainsItem, AddItem, InsertItem, RemoveItemAt, RemoveItem };

struct ComboMethodName {
  std::string_view name;
  ComboMethod method;
};

// A name without a row here makes combobox_invoke answer NOT_HANDLED before Items is even looked
// at.
constexpr ComboMethodName kComboMethods[] = {
    {"SetItems", ComboMethod::SetItems},         {"ClearItems", ComboMethod::ClearItems},
    {"ContainsItem", ComboMethod::ContainsItem}, {"AddItem", ComboMethod::AddItem},
    {"InsertItem", ComboMethod::InsertItem},     {"RemoveItemAt", ComboMethod::RemoveItemAt},
    {"RemoveItem", ComboMethod::RemoveItem},
};

/* The methods that change a copy of the items. */
bool edits_items(ComboMethod method) {
  // SetItems and ClearItems bring a fresh ARRAY of their own and ContainsItem only reads, so they
  // are spared the copy of up to 10,000 entries.
  return method == ComboMethod::AddItem || method == ComboMethod::InsertItem ||
         method == ComboMethod::RemoveItemAt || method == ComboMethod::RemoveItem;
}

/* The selected item as a STRING of the control (borrowed), or NULL for no selection. */
const YLValue* selected_value(const YLValue* control) {
  // A stored STRING wins over SelectedIndex, even the empty text that is stored when nothing is
  // selected; the index is consulted only while SelectedValue is missing or of another kind.
  const YLValue* stored = member_named(control, "SelectedValue");
  if (is_kind(stored, YL_VALUE_STRING)) return stored;
  const YLValue* items = member_named(control, "Items");
  const YLValue* index = member_named(control, "SelectedIndex");
  // The sign is tested before the cast below, because -1 turned into size_t would be a huge
  // position.
  if (!is_kind(items, YL_VALUE_ARRAY) || !is_kind(index, YL_VALUE_INTEGER) || index->as.integer < 0)
    return nullptr;
  // SelectedIndex is zero-based and goes to the ARRAY unchanged, unlike the one-based indexes that
  // InsertItem and RemoveItemAt take.
  const YLValue* item = yl_array_at(items, static_cast<size_t>(index->as.integer));
  return is_kind(item, YL_VALUE_STRING) ? item : nullptr;
}

/* What was selected before a method ran: a reference to its text (it may leave the control) and its
 * index. */
struct Selection {
  Owned text;
  int64_t index = -1;
};

// Text and index are read independently, so they may disagree, for example "b" stored with index
// 0; qarvi_form_control_replace_items then tries the text first and the index second.
void remember_selection(const YLValue* control, Selection* selection) {
  const YLValue* text = selected_value(control);
  if (text != nullptr) *selection->text.ptr() = yl_value_copy(*text);
  const YLValue* index = member_named(control, "SelectedIndex");
  selection->index = is_kind(index, YL_VALUE_INTEGER) ? index->as.integer : -1;
}

/* Stores the new items (taken over) and selects again: the previous text where it still stands, else
 * whatever now stands at the previous index, else nothing. */
bool qarvi_form_control_replace_items(YLValue* control, YLValue new_items, const Selection& previous,
                                      QarviFormControlError* error) {
  // The stores run in the order Items, SelectedIndex, SelectedValue. The first one that fails ends
  // the call, and those already made stay in the control.
  if (!store_member(control, "Items", new_items)) {
    qarvi_form_control_error_set(error, "QFC5103", "cannot update ComboBox Items");
    return false;
  }
  // Fetched from the control again, since the new ARRAY now belongs to it and the selection must
  // be derived from what is really stored.
  const YLValue* items = member_named(control, "Items");
  const std::string_view previous_text = text_of(previous.text.ptr());
  int64_t index = -1;
  // An empty previous text is not searched for, so it can be kept only through its index. With
  // duplicates the first equal entry is taken: "a" selected at index 2 of "a", "b", "a" comes back
  // as index 0.
  if (!previous_text.empty())
    index = qarvi_form_control_find_item(items, previous_text.data(), previous_text.size());
  // Take "a", "b", "c" with "b" selected at index 1. Removing "b" leaves index 1 in range, so "c"
  // becomes selected. With "c" selected at index 2, removing it leaves two items, 2 is out of
  // range and the index stays -1. Inserting before "b" never gets here, as its text is found at
  // index 2.
  if (index < 0 && previous.index >= 0 && static_cast<uint64_t>(previous.index) < yl_array_count(items) &&
      is_kind(yl_array_at(items, static_cast<size_t>(previous.index)), YL_VALUE_STRING))
    index = previous.index;
  // Index -1 is paired with the empty text, so both members agree on no selection.
  YLValue text =
      index >= 0 ? yl_value_copy(*yl_array_at(items, static_cast<size_t>(index))) : yl_value_string("");
  if (!store_member(control, "SelectedIndex", yl_value_integer(index))) {
    // The text has not been handed to store_member yet, so this path must release it; after the
    // store of SelectedValue below it is no longer this function's to release.
    yl_value_release(&text);
    qarvi_form_control_error_set(error, "QFC5103", "cannot update ComboBox selection");
    return false;
  }
  if (!store_member(control, "SelectedValue", text)) {
    qarvi_form_control_error_set(error, "QFC5103", "cannot update ComboBox selection");
    return false;
  }
  return true;
}

// Called after the new items are stored, so methods that return it report the count after their
// change.
YLValue item_count(const YLValue* control) {
  return yl_value_integer(static_cast<int64_t>(yl_array_count(member_named(control, "Items"))));
}

/* One ComboBox method call after the common steps. */
struct ComboCall {
  // A copy of the record only: the MAP behind it is shared with the program, so stores through it
  // reach the caller's control although combobox_invoke receives a const pointer.
  YLValue control; /* the caller's record: the body changes in place */
  // The spelling the caller used, which appears in argument errors: a call of "additem" is
  // reported as additem().
  const char* name;
  const YLValue* arguments;
  size_t argument_count;
  Selection previous;
  Owned items; /* the copy that AddItem, InsertItem, RemoveItemAt and RemoveItem change */
  QarviFormControlError* error;

  // Takes over new_items; the caller must not use or release it afterwards.
  bool replace_with(YLValue new_items) {
    return qarvi_form_control_replace_items(&control, new_items, previous, error);
  }
  // The count is tested first, so arguments[0] is not read when there are no arguments. Further
  // arguments are left to the method to check.
  bool index_argument(size_t count) const {
    return argument_count == count && arguments[0].kind == YL_VALUE_INTEGER;
  }
  // Counts the working copy, so it is meaningful only in the methods named by edits_items.
  size_t count() const { return yl_array_count(items.ptr()); }
};

int set_items(ComboCall& call, YLValue* result) {
  if (call.argument_count != 1) {
    qarvi_form_control_error_set(call.error, "QFC5101", "SetItems() expects one ARRAY argument");
    return QARVI_FORM_CONTROL_FAILED;
  }
  // The argument is checked in full before anything is copied or stored, so a bad entry leaves the
  // control as it was.
  if (!qarvi_form_control_string_array_valid(&call.arguments[0], call.error))
    return QARVI_FORM_CONTROL_FAILED;
  // The control gets an ARRAY of its own, so later changes the program makes to the ARRAY it
  // passed do not reach Items. A NULL copy means the record is already filled.
  YLValue copy = qarvi_form_control_copy_string_array(&call.arguments[0], call.error);
  if (copy.kind == YL_VALUE_NULL || !call.replace_with(copy)) return QARVI_FORM_CONTROL_FAILED;
  return finish(result, item_count(&call.control));
}

int clear_items(ComboCall& call, YLValue* result) {
  if (call.argument_count != 0) {
    qarvi_form_control_error_set(call.error, "QFC5101", "ClearItems() expects no arguments");
    return QARVI_FORM_CONTROL_FAILED;
  }
  // With no items neither the old text nor the old index can match, so the selection becomes -1
  // and the empty text.
  if (!call.replace_with(yl_value_array())) return QARVI_FORM_CONTROL_FAILED;
  return finish(result, yl_value_null());
}

/* The one STRING argument of ContainsItem, AddItem and RemoveItem; any other count fails with an empty
 * record. */
bool item_argument(const ComboCall& call) {
  return call.argument_count == 1 &&
         qarvi_form_control_expect_string(&call.arguments[0], call.name, 1, call.error);
}

int contains_item(ComboCall& call, YLValue* result) {
  if (!item_argument(call)) return QARVI_FORM_CONTROL_FAILED;
  const std::string_view item = text_of(&call.arguments[0]);
  // Reads the control's own Items and stores nothing, so the selection stays untouched. The
  // comparison is by exact bytes: "Red" does not contain-match "red", although method names ignore
  // case.
  const YLValue* items = member_named(&call.control, "Items");
  return finish(result, yl_value_logical(qarvi_form_control_find_item(items, item.data(), item.size()) >= 0));
}

int add_item(ComboCall& call, YLValue* result) {
  if (!item_argument(call)) return QARVI_FORM_CONTROL_FAILED;
  // The limit is tested before the append: with 9,999 items one more is accepted, with 10,000 the
  // append is not attempted. Both failures give the same error.
  if (call.count() >= QARVI_FORM_CONTROL_MAX_ITEMS ||
      !yl_array_append(call.items.ptr(), yl_value_copy(call.arguments[0]))) {
    qarvi_form_control_error_set(call.error, "QFC5102", "cannot add another ComboBox item");
    return QARVI_FORM_CONTROL_FAILED;
  }
  // take() gives up the working copy, so the control becomes its owner and the call no longer
  // releases it.
  if (!call.replace_with(call.items.take())) return QARVI_FORM_CONTROL_FAILED;
  return finish(result, item_count(&call.control));
}

int insert_item(ComboCall& call, YLValue* result) {
  if (!call.index_argument(2)) {
    qarvi_form_control_error_set(call.error, "QFC5101",
                                 "InsertItem() expects a one-based INTEGER index and STRING");
    return QARVI_FORM_CONTROL_FAILED;
  }
  if (!qarvi_form_control_expect_string(&call.arguments[1], call.name, 2, call.error))
    return QARVI_FORM_CONTROL_FAILED;
  const int64_t index = call.arguments[0].as.integer;
  const size_t count = call.count();
  // One past the end is allowed and appends: with 3 items, 1 to 4 are valid. Values below 1 are
  // rejected first, so the unsigned cast sees positive numbers only.
  if (index < 1 || static_cast<uint64_t>(index) > count + 1) {
    qarvi_form_control_error_set(call.error, "QFC5104", "InsertItem() index %lld is outside 1..%zu",
                                 static_cast<long long>(index), count + 1);
    return QARVI_FORM_CONTROL_FAILED;
  }
  // The one-based index becomes a zero-based position. A full list fails here even when the index
  // itself is in range.
  if (count >= QARVI_FORM_CONTROL_MAX_ITEMS ||
      !yl_array_insert(call.items.ptr(), static_cast<size_t>(index - 1), yl_value_copy(call.arguments[1]))) {
    qarvi_form_control_error_set(call.error, "QFC5103", "cannot insert ComboBox item");
    return QARVI_FORM_CONTROL_FAILED;
  }
  if (!call.replace_with(call.items.take())) return QARVI_FORM_CONTROL_FAILED;
  return finish(result, item_count(&call.control));
}

// Works on the copy only, so a failed removal leaves the control unchanged. `removed` may be NULL
// when the entry is not wanted.
bool remove_at(ComboCall& call, size_t position, YLValue* removed) {
  if (yl_array_remove(call.items.ptr(), position, removed)) return true;
  qarvi_form_control_error_set(call.error, "QFC5103", "cannot remove ComboBox item");
  return false;
}

int remove_item_at(ComboCall& call, YLValue* result) {
  if (!call.index_argument(1)) {
    qarvi_form_control_error_set(call.error, "QFC5101", "RemoveItemAt() expects one one-based INTEGER index");
    return QARVI_FORM_CONTROL_FAILED;
  }
  const int64_t index = call.arguments[0].as.integer;
  const size_t count = call.count();
  // On an empty list no index passes, and the message reads "outside 1..0".
  if (index < 1 || static_cast<uint64_t>(index) > count) {
    qarvi_form_control_error_set(call.error, "QFC5104", "RemoveItemAt() index %lld is outside 1..%zu",
                                 static_cast<long long>(index), count);
    return QARVI_FORM_CONTROL_FAILED;
  }
  // Holds the removed entry until the new items are stored; it moves to the result only on success
  // and is released on every earlier return.
  Owned removed;
  if (!remove_at(call, static_cast<size_t>(index - 1), removed.ptr()) ||
      !call.replace_with(call.items.take()))
    return QARVI_FORM_CONTROL_FAILED;
  return finish(result, removed.take());
}

int remove_item(ComboCall& call, YLValue* result) {
  if (!item_argument(call)) return QARVI_FORM_CONTROL_FAILED;
  const std::string_view item = text_of(&call.arguments[0]);
  // Only the first equal entry goes: removing "a" from "a", "b", "a" leaves "b", "a" and gives
  // TRUE.
  const int64_t found = qarvi_form_control_find_item(call.items.ptr(), item.data(), item.size());
  if (found >= 0 && !remove_at(call, static_cast<size_t>(found), nullptr)) return QARVI_FORM_CONTROL_FAILED;
  /* stored again even when nothing was removed, so the selection is derived again in both cases */
  if (!call.replace_with(call.items.take())) return QARVI_FORM_CONTROL_FAILED;
  return finish(result, yl_value_logical(found >= 0));
}

int run_combo_method(ComboMethod method, ComboCall& call, YLValue* result) {
  switch (method) {
    case ComboMethod::SetItems:
      return set_items(call, result);
    case ComboMethod::ClearItems:
      return clear_items(call, result);
    case ComboMethod::ContainsItem:
      return contains_item(call, result);
    case ComboMethod::AddItem:
      return add_item(call, result);
    case ComboMethod::InsertItem:
      return insert_item(call, result);
    case ComboMethod::RemoveItemAt:
      return remove_item_at(call, result);
    case ComboMethod::RemoveItem:
      return remove_item(call, result);
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn about an enumerator without a case.
  return QARVI_FORM_CONTROL_FAILED;
}

}  // namespace

int combobox_invoke(const YLValue* control, const char* name, const YLValue* arguments, size_t argument_count,
                    YLValue* result, QarviFormControlError* error) {
  const ComboMethodName* method = entry_named(kComboMethods, name);
  if (method == nullptr) return QARVI_FORM_CONTROL_NOT_HANDLED;
  const YLValue* items = member_named(control, "Items");
  /* a control without Items fails with an empty record: the engine's default error */
  if (items == nullptr || !qarvi_form_control_string_array_valid(items, error))
    return QARVI_FORM_CONTROL_FAILED;
  // The initializers follow the field order of ComboCall, so a field added or moved there must be
  // matched here.
  ComboCall call{*control, name, arguments, argument_count, {}, Owned{}, error};
  // Must run before any method body, because storing new Items can drop the text that was
  // selected.
  remember_selection(control, &call.previous);
  if (edits_items(method->method)) {
    *call.items.ptr() = qarvi_form_control_copy_string_array(items, error);
    // The failed copy has already filled the record.
    if (call.items.empty()) return QARVI_FORM_CONTROL_FAILED;
  }
  return run_combo_method(method->method, call, result);
}

bool combobox_get_member(const YLValue* control, const char* name, YLValue* result, bool* handled,
                         QarviFormControlError* error) {
  if (iequal(name, "ItemCount")) {
    *handled = true;
    const YLValue* items = member_named(control, "Items");
    // The same check as before a method call, so a missing Items fails with an empty record and an
    // invalid one with its reason.
    if (items == nullptr || !qarvi_form_control_string_array_valid(items, error)) return false;
    *result = yl_value_integer(static_cast<int64_t>(yl_array_count(items)));
    return true;
  }
  if (iequal(name, "SelectedValue")) {
    *handled = true;
    // Computed from SelectedIndex when no text is stored, and without checking Items as a whole.
    // No selection reads as an empty STRING, not NULL.
    const YLValue* selected = selected_value(control);
    *result = selected != nullptr ? yl_value_copy(*selected) : yl_value_string("");
    return true;
  }
  // Success with *handled left untouched tells the caller that this member is not computed here.
  return true;
}

}  // namespace qarvi_form_controls

extern "C" {

// Serves both the stored Items and the argument of SetItems, so its messages speak of Items in
// either case.
bool qarvi_form_control_string_array_valid(const YLValue* value, QarviFormControlError* error) {
  if (!qarvi_form_controls::is_kind(value, YL_VALUE_ARRAY)) {
    qarvi_form_control_error_set(error, "QFC5101", "ComboBox Items must be an ARRAY of STRING values");
    return false;
  }
  const size_t count = yl_array_count(value);
  // Exactly 10,000 entries pass; a longer ARRAY is refused before its entries are walked.
  if (count > QARVI_FORM_CONTROL_MAX_ITEMS) {
    qarvi_form_control_error_set(error, "QFC5102", "ComboBox Items exceeds the limit of %u entries",
                                 QARVI_FORM_CONTROL_MAX_ITEMS);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const YLValue* item = yl_array_at(value, i);
    if (!qarvi_form_controls::is_kind(item, YL_VALUE_STRING)) {
      // Entries are numbered from one in messages: a bad value at index 2 is reported as entry 3.
      qarvi_form_control_error_set(error, "QFC5101", "ComboBox Items entry %zu must be STRING, received %s",
                                   i + 1, item != nullptr ? yl_value_kind_name(item->kind) : "no value");
      return false;
    }
    if (yl_value_string_length(item) > QARVI_FORM_CONTROL_MAX_STRING) {
      qarvi_form_control_error_set(error, "QFC5102",
                                   "ComboBox Items entry %zu exceeds the maximum string size", i + 1);
      return false;
    }
  }
  return true;
}

// Expects entries that already passed qarvi_form_control_string_array_valid; it tests only the
// kind of the ARRAY itself.
YLValue qarvi_form_control_copy_string_array(const YLValue* array, QarviFormControlError* error) {
  if (!qarvi_form_controls::is_kind(array, YL_VALUE_ARRAY)) {
    qarvi_form_control_error_set(error, "QFC5103", "out of memory creating ComboBox Items");
    return yl_value_null();
  }
  YLValue copy = yl_value_array();
  const size_t count = yl_array_count(array);
  for (size_t i = 0; i < count; ++i) {
    if (!yl_array_append(&copy, yl_value_copy(*yl_array_at(array, i)))) {
      // Drops the partial ARRAY together with the references gathered so far, so callers see
      // either a complete copy or NULL.
      yl_value_release(&copy);
      qarvi_form_control_error_set(error, "QFC5103", "out of memory copying ComboBox Items");
      return yl_value_null();
    }
  }
  return copy;
}

}  // extern "C"
