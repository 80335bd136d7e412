// Tree interpreter classes: objects made by NEW (metadata, properties with their initial values, Init)
// and the class metadata built from class declarations.
#include <vector>

#include "engines/tree_interpreter_internal.h"
#include "runtime/platform.h"
#include "runtime/types.h"

namespace qarvi_tree {

namespace {

/* The most classes that take part in one object or one class's metadata, the class itself included. */
constexpr uint64_t kClassChainLimit = 1025;

// This name serves error messages only, so an object without a class name still prints as
// "<object>".
const char* class_name_of(const YLValue& object) {
  const YLObject* body = yl_value_as_object(&object);
  return body != nullptr && body->class_name != nullptr ? body->class_name : "<object>";
}

// A class node keeps the name of its base in type_name. A missing name, an empty one and one that
// find_class does not know all give null, and the class is then treated as having no base.
const YLAstNode* base_class(const YLAstNode* program, const YLAstNode* class_node) {
  const char* base = class_node->type_name;
  return base != nullptr && base[0] != '\0' ? find_class(program, base) : nullptr;
}

/* Defines one PropertyDecl on the object and stores its initial value. */
Flow define_property(State& state, const YLAstNode* property, YLValue* object) {
  const char* name = property->text;
  // The property is defined with NULL before its initializer is evaluated, so it already exists on
  // the object while that code runs. A class that repeats a property of its base fails here,
  // because the base's properties were defined first.
  if (name == nullptr || !yl_object_define_property(object, name, property->type_name, yl_value_null()))
    co_return fail(state, "YLR3014", property->location,
                   "property '%s' is duplicated in class hierarchy '%s'",
                   name != nullptr ? name : "<unnamed>", class_name_of(*object));
  if (property->child_count > 1)
    co_return fail(state, "YLR3009", property->location, "malformed initializer for property '%s'", name);
  // Without an initializer the property keeps the NULL it was defined with, and no type check
  // takes place.
  if (property->child_count == 0) co_return normal(yl_value_null());
  Completion initial = co_await evaluate_expression(state, property->children[0]);
  // An error or other control flow from the initializer is passed on as it is, and the property
  // keeps its NULL.
  if (initial.kind != kNormal) co_return initial;
  const YLTypeKind type = normalized_declared_type(property->type_name);
  // A property of type ANY takes every value. For the others the check comes before the store, so
  // an unsuitable value never reaches the object.
  if (type != YL_TYPE_ANY && !runtime_type_assignable(type, &initial.value)) {
    // The message reads the kind of the rejected value, so the error must be built before that
    // value is released.
    Completion failure =
        fail(state, "YLR3004", property->location, "cannot initialize property '%s' of type %s with %s", name,
             yl_type_name(type), kind_name(initial.value));
    yl_value_release(&initial.value);
    co_return failure;
  }
  // The slot is looked up after the initializer has run and not held across the co_await, during
  // which program code can work on the object. It must exist, since the definition above
  // succeeded.
  YLObjectProperty* slot = yl_object_find_property(object, name);
  yl_value_release(&slot->value);
  // Ownership moves from the completion to the slot, so the initial value is neither copied nor
  // released here. The old value had to be released first.
  slot->value = initial.value;
  co_return normal(yl_value_null());
}

/* define_class_properties: the base class's properties first, then the class's own in order. */
Flow define_class_properties(State& state, const YLAstNode* class_node, YLValue* object, uint64_t depth) {
  // The depth starts at 0 for the class named in NEW, so depths 0 to 1024 admit 1025 classes and
  // the next one fails. This is also what ends a cyclic base chain.
  if (depth == kClassChainLimit)
    co_return fail(state, "YLR3014", class_node->location,
                   "invalid or cyclic class inheritance while creating an object");
  if (const YLAstNode* base = base_class(state.program, class_node); base != nullptr) {
    // The base is finished before the class's own properties begin, so their initializers can read
    // inherited properties that already have their values.
    Completion done = co_await define_class_properties(state, base, object, depth + 1);
    if (done.kind != kNormal) co_return done;
  }
  for (uint64_t i = 0; i < class_node->child_count; ++i) {
    const YLAstNode* member = class_node->children[i];
    if (member == nullptr || member->kind != YL_AST_PROPERTY_DECL) continue;
    Completion done = co_await define_property(state, member, object);
    if (done.kind != kNormal) co_return done;
  }
  co_return normal(yl_value_null());
}

/* Steps 4 and 5 of NEW: the properties, with THIS naming the object in the frame that runs NEW. */
Flow initialise_properties(State& state, const YLAstNode* class_node, YLValue* object) {
  // The frame is remembered in a local because current_frame can change while initializers run,
  // and THIS must be removed from the same frame that received it.
  YLInterpreterFrame* frame = state.current_frame;
  const size_t bound = frame != nullptr ? frame->bindings.size() : 0;
  if (frame != nullptr) {
    YLRuntimeCell* cell = yl_runtime_cell_new(YL_TYPE_OBJECT, yl_value_copy(*object));
    frame_add_binding(*frame, "THIS", BindingKind::kLocal, cell);
    // This drops the reference from the cell's creation once the binding has been added.
    yl_runtime_cell_release(cell);
  }
  Completion done = co_await define_class_properties(state, class_node, object, 0);
  // This runs before the outcome is looked at, so THIS also disappears after a failed initializer.
  // With three bindings at the start, THIS becomes the fourth and the cut goes back to three.
  if (frame != nullptr) frame_truncate_bindings(*frame, bound);
  co_return done;
}

}  // namespace

Flow evaluate_new(State& state, const YLAstNode* node) {
  if (node->text == nullptr) co_return fail(state, "YLR3009", node->location, "malformed NEW expression");
  const YLAstNode* class_node = find_class(state.program, node->text);
  if (class_node == nullptr)
    co_return fail(state, "YLR3014", node->location, "class '%s' was not found", node->text);
  Values arguments;
  // The arguments are evaluated before the object exists, so a failing argument ends NEW with
  // nothing built, and their side effects precede those of the property initializers.
  Completion done = co_await evaluate_all(state, node->children, node->child_count, &arguments);
  if (done.kind != kNormal) co_return done;
  // The metadata is built anew for each NEW, and the null runtime is resolved inside the call. A
  // cyclic or overlong base chain is already refused here, before any property is defined.
  YLClassMetadata* metadata = yl_class_metadata_from_ast(nullptr, state.program, class_node);
  if (metadata == nullptr)
    co_return fail(state, "YLR3014", node->location, "unable to construct runtime metadata for class '%s'",
                   node->text);
  // The holder owns the object through the steps that can fail, until take() hands it over at the
  // end.
  HeldValue object(yl_value_object(metadata));
  yl_class_metadata_release(metadata);
  done = co_await initialise_properties(state, class_node, object.ptr());
  if (done.kind != kNormal) co_return done;
  if (const YLAstNode* init = find_method_in_class(state, class_node, "Init"); init != nullptr) {
    // Init receives its own copy of the object value as receiver, while the holder keeps the one
    // that NEW returns.
    done = co_await invoke_user_callable(state, init, yl_value_copy(object.get()), std::move(arguments),
                                         node->location);
    if (done.kind != kNormal) co_return done;
    // What Init returns is discarded, because the value of NEW is always the object.
    yl_value_release(&done.value);
  } else if (arguments.size() > 0) {
    // Arguments need an Init to take them, but a class without one can still be created with none.
    // The property initializers have already run when this error is raised.
    co_return fail(state, "YLR3002", node->location,
                   "class '%s' has no Init method and accepts no constructor arguments", node->text);
  }
  co_return normal(object.take());
}

}  // namespace qarvi_tree

namespace {

using qarvi_tree::text_of;

/* The parameter names of a MethodDecl as metadata gives them: the first child when it is a Parameters
 * node, else the Parameters node that begins the last child when that is a Block. */
std::vector<const char*> method_parameter_names(const YLAstNode* method) {
  // The first child takes precedence, and the last is examined only when the first is not a
  // Parameters node. A method whose only child is a Block that starts with Parameters a and b
  // therefore gives a, b. With neither form the list stays empty.
  const YLAstNode* parameters = nullptr;
  if (method->child_count > 0 && method->children[0] != nullptr &&
      method->children[0]->kind == YL_AST_PARAMETERS) {
    parameters = method->children[0];
  } else if (method->child_count > 0) {
    const YLAstNode* last = method->children[method->child_count - 1];
    if (last != nullptr && last->kind == YL_AST_BLOCK && last->child_count > 0 &&
        last->children[0] != nullptr && last->children[0]->kind == YL_AST_PARAMETERS)
      parameters = last->children[0];
  }
  std::vector<const char*> names;
  for (uint64_t i = 0; parameters != nullptr && i < parameters->child_count; ++i)
    names.push_back(text_of(parameters->children[i]));
  return names;
}

/* The members of one class's metadata, the inherited ones first. */
struct MemberLists {
  std::vector<YLPropertyDescriptor> properties;
  std::vector<YLMethodDescriptor> methods;
  // The method descriptors point into the buffers of these inner vectors. When the outer vector
  // grows it moves them, which leaves their buffers in place, so earlier pointers stay valid. The
  // list of a replaced method stays here unused.
  std::vector<std::vector<const char*>> parameter_names; /* one list per class method seen */
};

void add_class_members(const YLAstNode* class_node, MemberLists& lists) {
  // A method without parameters gets this array, because data() of an empty vector may be null.
  static const char* const kNoNames[1] = {nullptr};
  for (uint64_t i = 0; i < class_node->child_count; ++i) {
    const YLAstNode* member = class_node->children[i];
    if (member == nullptr || member->text == nullptr) continue;
    if (member->kind == YL_AST_PROPERTY_DECL) {
      lists.properties.push_back(
          YLPropertyDescriptor{YL_PROPERTY_DESCRIPTOR_SIZE, 0, member->text,
                               member->type_name != nullptr ? member->type_name : "ANY", 0});
      continue;
    }
    if (member->kind != YL_AST_METHOD_DECL) continue;
    // The list is stored before its address is taken. A descriptor pointing into a local vector
    // would dangle after this iteration.
    lists.parameter_names.push_back(method_parameter_names(member));
    const std::vector<const char*>& names = lists.parameter_names.back();
    const YLMethodDescriptor method{YL_METHOD_DESCRIPTOR_SIZE,
                                    0,
                                    member->text,
                                    member->type_name != nullptr ? member->type_name : "ANY",
                                    names.size(),
                                    names.empty() ? kNoNames : names.data(),
                                    0};
    bool replaced = false;
    for (YLMethodDescriptor& inherited : lists.methods) {
      // Names are compared without regard to ASCII case, and a match is overwritten in place, so
      // it keeps its inherited position. If Init and Show are inherited and the class declares
      // SHOW and Draw, the result is Init, SHOW, Draw.
      if (!yl_ascii_iequal(inherited.name, member->text)) continue;
      inherited = method;
      replaced = true;
      break;
    }
    if (!replaced) lists.methods.push_back(method);
  }
}

}  // namespace

extern "C" YLClassMetadata* yl_class_metadata_from_ast(YLRuntime* runtime, const YLAstNode* program,
                                                       const YLAstNode* class_node) {
  if (class_node == nullptr || class_node->kind != YL_AST_CLASS_DECL) return nullptr;
  runtime = yl_runtime_resolve(runtime);
  /* The base chain is collected first and converted from its root down, so a long chain costs no native
   * recursion and a cyclic one fails. */
  std::vector<const YLAstNode*> chain{class_node};
  // Without a program the loop is skipped and the metadata covers the class's own members only.
  while (program != nullptr) {
    const YLAstNode* base = qarvi_tree::find_class(program, chain.back()->type_name);
    if (base == nullptr) break;
    // The limit is tested only after another base was found, so a chain of exactly 1025 classes
    // passes and one more fails. A cycle such as A, B, A keeps adding entries until it reaches the
    // same limit.
    if (chain.size() == qarvi_tree::kClassChainLimit) return nullptr;
    chain.push_back(base);
  }
  MemberLists lists;
  // The reverse walk starts at the root class. The order matters because add_class_members lets
  // later methods replace earlier ones, so the most derived method remains.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) add_class_members(*it, lists);
  const char* base_name = class_node->type_name;
  // The descriptor only borrows: its names and path point into the tree and its arrays into lists,
  // so both must stay alive until the creation call has returned. An empty base name is passed as
  // null.
  const YLClassDescriptor descriptor{YL_CLASS_DESCRIPTOR_SIZE,
                                     0,
                                     class_node->text,
                                     base_name != nullptr && base_name[0] != '\0' ? base_name : nullptr,
                                     class_node->location.path,
                                     class_node->location.line,
                                     class_node->location.column,
                                     lists.properties.size(),
                                     lists.properties.data(),
                                     lists.methods.size(),
                                     lists.methods.data()};
  return yl_class_metadata_create(runtime, &descriptor, nullptr);
}
