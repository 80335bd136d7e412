/* The IR verifier. The checks run in a fixed order and each one reports and goes on, so the order and
 * number of diagnostics is part of the contract. Name-duplicate checks use hash indexes (work
 * proportional to the names plus the reports); the definite-definition analysis uses bit sets. */
#include "program/ir_verify.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "program/ir_roles.h"
#include "runtime/platform.h"

namespace {

// Containers allocate through the toolchain allocator, which ends the process on exhaustion (status
// 2) instead of throwing.
template <class T>
struct ToolchainAllocator {
  using value_type = T;
  ToolchainAllocator() = default;
  // Containers convert the allocator to other element types for their internal nodes and buckets;
  // there is no state to carry over.
  template <class U>
  ToolchainAllocator(const ToolchainAllocator<U>&) {}
  // The memory comes back zeroed and must be released with free, which is what deallocate does.
  T* allocate(size_t count) { return static_cast<T*>(yl_xcalloc(count, sizeof(T))); }
  void deallocate(T* items, size_t) { std::free(items); }
  // Instances hold no state, so any one of them may free what another allocated. Reporting them
  // equal lets containers hand over whole buffers on move instead of moving element by element.
  template <class U>
  bool operator==(const ToolchainAllocator<U>&) const {
    return true;
  }
};

template <class T>
using Vector = std::vector<T, ToolchainAllocator<T>>;

// --- Operand roles, from the opcode table ---------------------------------------------------------

using qarvi::ir::FieldRole;
using qarvi::ir::OpcodeRoles;
using qarvi::ir::OperandList;
using qarvi::ir::Role;
constexpr const OpcodeRoles* kRoles = qarvi::ir::kOpcodeRoles;

// The order of an opcode's operand checks: 'a', 'b', 'c' check a field by its role, 'T' the text,
// 'O' the operand list, 'P' the even operand count of make.map, 'E' the two handler targets of
// try.enter, 'N' the names of call.native. `text_message` is reported when 'T' finds no text.
struct CheckPlan {
  // Read from left to right by check_operands. Since diagnostics come out in that order, swapping
  // two letters changes the observable result.
  const char* steps;
  // Null for every plan without a 'T' step; a plan that gains a 'T' must gain a message too,
  // because it is passed to a "%s" format.
  const char* text_message;
};

// Chooses which of an instruction's fields are checked and when; what a field must refer to comes
// from the role table. "Tab" for a binary operation, for example, checks the operator text first,
// then a, then b.
CheckPlan plan_for(uint32_t opcode) {
  switch (opcode) {
    case YL_IR_OP_LOAD_SLOT:
      return {"a", nullptr};
    case YL_IR_OP_STORE_SLOT:
      return {"ab", nullptr};
    case YL_IR_OP_LOAD_GLOBAL:
      return {"T", "load.global requires a global name"};
    case YL_IR_OP_STORE_GLOBAL:
      return {"Ta", "store.global requires a global name"};
    case YL_IR_OP_UNARY:
      return {"Ta", "unary requires an operator spelling"};
    case YL_IR_OP_BINARY:
      return {"Tab", "binary requires an operator spelling"};
    case YL_IR_OP_REQUIRE_LOGICAL:
    case YL_IR_OP_REQUIRE_NONZERO:
    case YL_IR_OP_RETURN:
    case YL_IR_OP_THROW:
    case YL_IR_OP_CATCH_BIND:
    case YL_IR_OP_JUMP:
    case YL_IR_OP_AWAIT:
      return {"a", nullptr};
    case YL_IR_OP_FOR_TEST:
      return {"abc", nullptr};
    case YL_IR_OP_FOR_INCREMENT:
      return {"ab", nullptr};
    case YL_IR_OP_MAKE_ARRAY:
    case YL_IR_OP_PRINT:
      return {"O", nullptr};
    case YL_IR_OP_MAKE_MAP:
      // The even-count check comes before the individual operands, so an odd list is reported
      // ahead of any bad value inside it.
      return {"PO", nullptr};
    case YL_IR_OP_INDEX_GET:
      return {"ab", nullptr};
    case YL_IR_OP_INDEX_SET:
      return {"abc", nullptr};
    case YL_IR_OP_MEMBER_GET:
      return {"aT", "member.get requires a member name"};
    case YL_IR_OP_MEMBER_SET:
      return {"abT", "member.set requires a member name"};
    case YL_IR_OP_CALL_DIRECT:
    case YL_IR_OP_CALL_ASYNC_DIRECT:
    case YL_IR_OP_CALL_DYNAMIC:
    case YL_IR_OP_NEW_OBJECT:
    case YL_IR_OP_MAKE_CLOSURE:
      return {"aO", nullptr};
    case YL_IR_OP_CALL_BUILTIN:
      return {"TO", "call.builtin requires a built-in name"};
    case YL_IR_OP_CALL_METHOD:
      return {"aTO", "call.method requires a method name"};
    case YL_IR_OP_ITER_INIT:
      return {"ab", nullptr};
    case YL_IR_OP_ITER_NEXT:
      return {"abc", nullptr};
    case YL_IR_OP_TRY_ENTER:
      // The three fields are range-checked first, and only then does 'E' ask for at least one
      // handler, since each handler field may be absent on its own.
      return {"abcE", nullptr};
    case YL_IR_OP_TRY_LEAVE:
      return {"ab", nullptr};
    case YL_IR_OP_BRANCH:
      return {"abc", nullptr};
    case YL_IR_OP_CALL_IMPORT:
      return {"aTO", "call.import requires a local import name"};
    case YL_IR_OP_NEW_IMPORT_OBJECT:
      return {"aTO", "new.import.object requires a local class name"};
    case YL_IR_OP_CALL_NATIVE:
      return {"NO", nullptr};
    case YL_IR_OP_MISSING_IMPORT:
      return {"TO", "missing.import requires an import name"};
    default:
      return {"", nullptr};  // nop, the constants, finally.end, unreachable
  }
}

// --- Small helpers ----------------------------------------------------------------------------------

constexpr size_t kMessageBufferSize = 768;
// Caps words times blocks for one BitSets object at 8,388,608 words, which is 64 MiB. The analysis
// holds three such objects at once.
constexpr uint64_t kMaxBitSetWords = 0x800000;
// Once this many findings are recorded, one further diagnostic announces the stop and the rest are
// dropped.
constexpr uint64_t kMaxFindings = 100000;

// Null and empty count alike as missing metadata, although the duplicate-name checks keep the two
// apart.
bool is_missing(const char* text) {
  return text == nullptr || text[0] == '\0';
}
const char* or_empty(const char* text) {
  return text != nullptr ? text : "";
}

// Folds only A to Z, independent of the locale; bytes outside ASCII stay as they are, so accented
// letters compare by exact bytes.
char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

struct FoldedHash {
  // Hashes folded bytes because FoldedEqual ignores case: names that compare equal, such as "Foo"
  // and "foo", must give the same hash or the map would miss them. Change the two together.
  size_t operator()(std::string_view text) const {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a over the ASCII-folded bytes
    for (char c : text) hash = (hash ^ static_cast<unsigned char>(fold(c))) * 1099511628211ull;
    return static_cast<size_t>(hash);
  }
};

struct FoldedEqual {
  bool operator()(std::string_view left, std::string_view right) const {
    if (left.size() != right.size()) return false;
    for (size_t i = 0; i < left.size(); ++i) {
      if (fold(left[i]) != fold(right[i])) return false;
    }
    return true;
  }
};

// Keys are views and own no characters, so the strings they point to must outlive the map.
template <class Value>
using FoldedMap = std::unordered_map<std::string_view, Value, FoldedHash, FoldedEqual,
                                     ToolchainAllocator<std::pair<const std::string_view, Value>>>;

// Marks the end of a chain; no real index can reach this value.
constexpr uint64_t kNoIndex = UINT64_MAX;

// For each name, the next later index whose name is equal ignoring ASCII case (absent names equal each
// other, as in yl_ascii_iequal), or kNoIndex; following the chain lists every later equal name.
template <class NameAt>
Vector<uint64_t> later_equal_chain(uint64_t count, NameAt name_at) {
  // Going backwards means the map always holds the nearest later index of each name. For "a", "b",
  // "A": index 2 is stored, index 1 is stored, then index 0 finds 2, so next[0] = 2 and the entry
  // for "a" now holds 0.
  Vector<uint64_t> next(count, kNoIndex);
  FoldedMap<uint64_t> nearest;
  nearest.reserve(count);
  uint64_t nearest_absent = kNoIndex;
  // The test happens before the decrement, so the unsigned index runs from count - 1 down to 0 and
  // a count of zero skips the loop.
  for (uint64_t i = count; i-- > 0;) {
    const char* name = name_at(i);
    // A string_view cannot be built from a null pointer, so absent names get a chain of their own.
    // An empty string goes through the map and never equals an absent name.
    if (name == nullptr) {
      next[i] = nearest_absent;
      nearest_absent = i;
      continue;
    }
    auto [slot, inserted] = nearest.try_emplace(std::string_view(name), i);
    if (!inserted) {
      next[i] = slot->second;
      slot->second = i;
    }
  }
  return next;
}

// Line and column count from 1 here, so a zero in either one means the position was not filled in.
bool span_is_valid(const YLSourceSpan& span) {
  return !is_missing(span.location.path) && span.location.line != 0 && span.location.column != 0;
}

// Fixed-width bit sets, `words` 64-bit words per block, stored back to back.
class BitSets {
 public:
  // The product is not checked for overflow here; the caller has to bound it first, as
  // analyze_definitions does with kMaxBitSetWords.
  BitSets(uint64_t sets, uint64_t words) : words_(words), bits_(sets * words, 0) {}
  // Points at the first word of one set. The storage is never resized after construction, so these
  // pointers stay valid while the object lives.
  uint64_t* operator[](uint64_t set) { return bits_.data() + set * words_; }

 private:
  uint64_t words_;
  Vector<uint64_t> bits_;
};

bool test_bit(const uint64_t* set, uint64_t bit) {
  // Bit 70, for example, is bit 6 of word 1. The caller keeps the bit below the declared width, as
  // no range is checked.
  return (set[bit / 64] >> (bit % 64)) & 1u;
}
void set_bit(uint64_t* set, uint64_t bit) {
  // The one must be 64 bits wide, since shifting a plain int by up to 63 would be undefined.
  set[bit / 64] |= uint64_t{1} << (bit % 64);
}

// Adjacency lists in one array: the successors of node n are targets[start[n] .. start[n + 1]).
struct Graph {
  Vector<uint64_t> start;
  Vector<uint32_t> targets;

  // Builds the lists by a counting sort. For three nodes with edges 0-1, 0-2 and 2-1, the counts
  // give start = 0, 2, 0, 1 and the running sum turns that into 0, 2, 2, 3; targets becomes 1, 2,
  // 1. Every source node must be below the node count.
  static Graph from_edges(uint64_t nodes, const Vector<std::pair<uint32_t, uint32_t>>& edges) {
    Graph graph;
    graph.start.assign(nodes + 1, 0);
    // Counting one place to the right makes start[n] the beginning of node n's range, not its end,
    // once the sums are done.
    for (const auto& edge : edges) ++graph.start[edge.first + 1];
    for (uint64_t n = 0; n < nodes; ++n) graph.start[n + 1] += graph.start[n];
    graph.targets.resize(edges.size());
    // A separate copy of the write positions is advanced while filling, so that start keeps the
    // range boundaries.
    Vector<uint64_t> fill(graph.start.begin(), graph.start.end() - 1);
    for (const auto& edge : edges) graph.targets[fill[edge.first]++] = edge.second;
    return graph;
  }
};

// The values of a function that some instruction defines: one byte per value, or a hash set when the
// declared count is too large for that (a few bytes of image can declare four billion values).
class DefinedValues {
 public:
  // Must run before the first mark of each function; it drops the previous function's marks and
  // picks the representation from the new count.
  void reset(uint32_t count) {
    count_ = count;
    dense_mode_ = count <= kDenseValueLimit;
    dense_.assign(dense_mode_ ? count : 0, 0);
    sparse_.clear();
  }

  // Marks a value below the count; false when it was marked already.
  bool mark(uint32_t value) {
    // The dense form indexes without a range check, so check_result rejects ids at or above the
    // register count before calling this.
    if (!dense_mode_) return sparse_.insert(value).second;
    if (dense_[value] != 0) return false;
    dense_[value] = 1;
    return true;
  }

  // Calls visit(value) for each unmarked value in ascending order while visit answers true.
  template <class Visit>
  void for_each_unmarked(Visit visit) const {
    // Held in 64 bits because the value after the largest 32-bit id would otherwise wrap to zero.
    uint64_t next = 0;
    if (!dense_mode_) {
      // A hash set has no order, so the marks are copied and sorted to give ascending reports.
      // With 1 and 3 marked out of 5, the gaps yield 0 and 2, and the final loop yields 4.
      Vector<uint32_t> marked(sparse_.begin(), sparse_.end());
      std::sort(marked.begin(), marked.end());
      for (uint32_t value : marked) {
        for (; next < value; ++next) {
          if (!visit(next)) return;
        }
        next = uint64_t{value} + 1;
      }
    }
    // In dense mode this loop does the whole walk; in sparse mode it covers only the values after
    // the largest marked one, so no lookup is needed.
    for (; next < count_; ++next) {
      if ((!dense_mode_ || dense_[next] == 0) && !visit(next)) return;
    }
  }

 private:
  // At one byte per value the dense form takes at most 16 MiB.
  static constexpr uint32_t kDenseValueLimit = 1u << 24;
  uint64_t count_ = 0;
  bool dense_mode_ = true;
  Vector<uint8_t> dense_;
  std::unordered_set<uint32_t, std::hash<uint32_t>, std::equal_to<uint32_t>, ToolchainAllocator<uint32_t>>
      sparse_;
};

// --- The verifier -----------------------------------------------------------------------------------

class Verifier {
 public:
  // Keeps a reference to the module and copies nothing, so the module must stay alive and
  // unchanged during the run. Findings accumulate in the object, which is why each verification
  // uses a new one.
  Verifier(const YLIrModule& module, YLDiag* diagnostics) : module_(module), diagnostics_(diagnostics) {}

  // Goes from module-wide tables to classes and then functions, and succeeds only if nothing was
  // reported. The class index has to be built before check_class looks up base names. Both loops
  // end early once the finding limit is hit.
  bool run() {
    check_module();
    check_globals();
    build_class_index();
    for (uint64_t i = 0; i < module_.class_count && !stopped_; ++i) check_class(i, module_.classes[i]);
    for (uint64_t i = 0; i < module_.function_count && !stopped_; ++i)
      check_function(i, module_.functions[i]);
    return reports_ == 0;
  }

 private:
  // The attribute numbers count the implicit this as argument 1, so the format is argument 4 and
  // its values start at 5.
  __attribute__((format(printf, 4, 5))) void report(const char* code, const YLSourceSpan* span,
                                                    const char* format, ...) {
    if (stopped_) return;
    if (reports_ == kMaxFindings) {
      // Duplicate names report once per pair and undefined values once each, so a small image could
      // otherwise ask for billions of diagnostics.
      yl_diag_add_ex(diagnostics_, YL_DIAG_ERROR, "YLI4100", 1, YLSourceLocation{nullptr, 0, 0, 0},
                     "IR verification stopped after %zu findings", static_cast<size_t>(kMaxFindings));
      // Counting the stop message moves the total past the limit, and stopped_ makes later calls
      // return at once. Loops that could still run long test stopped_ themselves.
      ++reports_;
      stopped_ = true;
      return;
    }
    char message[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    YLSourceLocation location{nullptr, 0, 0, 0};
    uint64_t length = 1;
    if (span != nullptr) {
      location = span->location;
      // A zero length is widened to one, so a diagnostic with a span covers at least one
      // character.
      length = span->length == 0 ? 1 : span->length;
    }
    // The finished message is passed as data to "%s", because it can contain percent signs, from
    // value ids or from names in the module, that must not be read as format directives.
    yl_diag_add_ex(diagnostics_, YL_DIAG_ERROR, code, length, location, "%s", message);
    ++reports_;
  }

  // Steps 1 and 2.
  void check_module() {
    // A version mismatch is reported like any other finding, and the remaining checks still run.
    if (module_.format_version != YL_IR_FORMAT_VERSION) {
      report("YLI4101", nullptr, "unsupported IR format version %u; expected %u", module_.format_version,
             YL_IR_FORMAT_VERSION);
    }
    if (is_missing(module_.source_name)) report("YLI4102", nullptr, "IR module has no source name");
  }

  // Step 3.
  void check_globals() {
    uint64_t count = module_.global_count;
    // A missing array reads as a null name for each entry, so every declared global is then
    // reported as incomplete and nothing is dereferenced.
    auto name_at = [&](uint64_t i) {
      return module_.global_names != nullptr ? module_.global_names[i] : nullptr;
    };
    auto type_at = [&](uint64_t i) {
      return module_.global_types != nullptr ? module_.global_types[i] : nullptr;
    };
    Vector<uint64_t> next_equal = later_equal_chain(count, name_at);
    for (uint64_t i = 0; i < count; ++i) {
      if (is_missing(name_at(i)) || is_missing(type_at(i))) {
        report("YLI4102", nullptr, "global table entry %zu has incomplete metadata", static_cast<size_t>(i));
      }
      // Reports once per pair and not once per name: three equal names give two reports from the
      // first entry and one from the second, three in all.
      for (uint64_t j = next_equal[i]; j != kNoIndex && !stopped_; j = next_equal[j]) {
        report("YLI4102", nullptr, "global name '%s' appears more than once", or_empty(name_at(i)));
      }
    }
  }

  // yl_ir_find_class by a hash index: the first class in id order of each folded name.
  void build_class_index() {
    class_index_.reserve(module_.class_count);
    for (uint64_t i = 0; i < module_.class_count; ++i) {
      const char* name = module_.classes[i].name;
      // try_emplace leaves an existing entry alone, so the lowest index wins when names repeat.
      if (name != nullptr) class_index_.try_emplace(std::string_view(name), i);
    }
  }

  // Steps 4 to 7.
  void check_class(uint64_t index, const YLIrClass& klass) {
    const char* class_name = klass.name != nullptr ? klass.name : "<class>";
    // A class's id must equal its position in the table.
    if (klass.id != index || is_missing(klass.name)) {
      report("YLI4120", &klass.span, "class table entry %zu has invalid metadata",
             static_cast<size_t>(index));
    }
    // The index already covers the whole class table, so a base may be declared after the class
    // that extends it. The lookup ignores ASCII case.
    if (!is_missing(klass.base_name) &&
        class_index_.find(std::string_view(klass.base_name)) == class_index_.end()) {
      report("YLI4120", &klass.span, "class '%s' extends unknown class '%s'", class_name, klass.base_name);
    }
    for (uint64_t i = 0; i < klass.property_count; ++i) {
      const YLIrProperty& property = klass.properties[i];
      if (is_missing(property.name) || is_missing(property.type_name)) {
        report("YLI4120", &property.span, "class '%s' has incomplete property metadata", class_name);
      }
      // YL_IR_NONE means the property has no initializer; any other value must be an index into
      // the function table.
      if (property.initializer != YL_IR_NONE && property.initializer >= module_.function_count) {
        report("YLI4120", &property.span, "property '%s.%s' references invalid initializer @%u", class_name,
               or_empty(property.name), property.initializer);
      }
    }
    for (uint64_t i = 0; i < klass.method_count; ++i) check_method(klass, class_name, klass.methods[i]);
  }

  void check_method(const YLIrClass& klass, const char* class_name, const YLIrMethod& method) {
    if (is_missing(method.name) || method.function_id >= module_.function_count) {
      report("YLI4120", &method.span, "class '%s' has invalid method metadata", class_name);
      // Returning here is required, since the function id is about to be used as an index.
      return;
    }
    const YLIrFunction& target = module_.functions[method.function_id];
    // The link must agree from both sides: the function has to be of method kind and name this
    // class as its owner, ignoring case.
    if (target.kind != YL_IR_FUNCTION_KIND_METHOD || !same_name(target.owner_class, klass.name)) {
      report("YLI4120", &method.span, "method '%s.%s' references a mismatched function @%u", class_name,
             method.name, method.function_id);
    }
  }

  // yl_ascii_iequal's rule: two absent texts are equal, one absent text equals nothing.
  static bool same_name(const char* left, const char* right) {
    if (left == nullptr || right == nullptr) return left == right;
    return FoldedEqual{}(left, right);
  }

  // Steps 8 to 17.
  void check_function(uint64_t index, const YLIrFunction& function) {
    // The current function and its display name are set before anything else, because the block,
    // instruction and read checks take them from these members.
    function_ = &function;
    function_name_ = function.qualified_name != nullptr ? function.qualified_name
                     : function.name != nullptr         ? function.name
                                                        : "<function>";
    const YLSourceSpan* span = &function.span;
    if (function.id != index) {
      report("YLI4103", span, "function table entry %zu has noncanonical ID @%u", static_cast<size_t>(index),
             function.id);
    }
    check_function_metadata(function);
    if (function.block_count == 0 || function.entry_block >= function.block_count) {
      report("YLI4105", span, "function '%s' has no valid entry block", function_name_);
    }
    // The subtraction is reached only when the parameter count fits, so it cannot wrap. With 3
    // slots, 1 parameter and 3 captures, 3 exceeds the remaining 2 and is reported.
    if (function.parameter_count > function.slot_count ||
        function.capture_count > function.slot_count - function.parameter_count) {
      report("YLI4106", span, "function '%s' parameter/capture counts exceed its slot count", function_name_);
    }
    // The range test comes before the storage test, which indexes the slot table.
    if (function.receiver_slot != YL_IR_NONE &&
        (function.receiver_slot >= function.slot_count ||
         function.slots[function.receiver_slot].storage != YL_IR_STORAGE_RECEIVER)) {
      report("YLI4106", span, "function '%s' has an invalid receiver slot", function_name_);
    }
    check_slots(function);
    // Marks are made by check_result during the block loop, so the reset has to precede it, and
    // unmarked values are known only after the last block.
    defined_.reset(function.register_count);
    for (uint64_t j = 0; j < function.block_count && !stopped_; ++j) check_block(j, function.blocks[j]);
    defined_.for_each_unmarked([&](uint64_t value) {
      report("YLI4112", span, "function '%s' declares value %%%zu but no instruction defines it",
             function_name_, static_cast<size_t>(value));
      // Ends the walk as soon as reporting has stopped; a large declared count could otherwise
      // keep it busy with nothing to show.
      return !stopped_;
    });
    if (!stopped_) analyze_definitions(function);
  }

  void check_function_metadata(const YLIrFunction& function) {
    const YLSourceSpan* span = &function.span;
    if (is_missing(function.name) || is_missing(function.qualified_name) ||
        is_missing(function.return_type)) {
      report("YLI4104", span, "function @%u has incomplete metadata", function.id);
    }
    // Clears the one known flag, leaving just the bits that have no meaning here.
    uint32_t unknown = function.flags & ~YL_IR_FUNCTION_FLAG_ASYNC;
    if (unknown != 0) {
      report("YLI4104", span, "function '%s' contains unknown flag bits 0x%08x", function_name_, unknown);
    }
    bool async_allowed = function.kind != YL_IR_FUNCTION_KIND_CLOSURE &&
                         function.kind != YL_IR_FUNCTION_KIND_PROPERTY_INITIALIZER;
    if ((function.flags & YL_IR_FUNCTION_FLAG_ASYNC) != 0 && !async_allowed) {
      report("YLI4104", span, "function '%s' uses ASYNC on an unsupported IR function kind", function_name_);
    }
  }

  void check_slots(const YLIrFunction& function) {
    // Slot names are compared across the entire table, so a parameter and a local that differ only
    // in case count as duplicates.
    Vector<uint64_t> next_equal =
        later_equal_chain(function.slot_count, [&](uint64_t i) { return function.slots[i].name; });
    for (uint64_t l = 0; l < function.slot_count; ++l) {
      const YLIrSlot& slot = function.slots[l];
      if (slot.id != l) {
        report("YLI4106", &slot.span, "slot table entry %zu has noncanonical ID $%u", static_cast<size_t>(l),
               slot.id);
      }
      if (is_missing(slot.name) || is_missing(slot.type_name)) {
        report("YLI4106", &slot.span, "slot $%u has incomplete metadata", slot.id);
      }
      // The span is that of the later slot, so the diagnostic points at the repeat and not at the
      // first declaration.
      for (uint64_t j = next_equal[l]; j != kNoIndex && !stopped_; j = next_equal[j]) {
        const YLIrSlot& later = function.slots[j];
        report("YLI4106", &later.span, "function '%s' contains duplicate slot name '%s'", function_name_,
               or_empty(later.name));
      }
    }
  }

  // Step 14 (and 15 for each instruction).
  void check_block(uint64_t index, const YLIrBlock& block) {
    if (block.id != index) {
      report("YLI4105", nullptr, "block table entry %zu has noncanonical ID bb%u", static_cast<size_t>(index),
             block.id);
    }
    if (is_missing(block.name)) report("YLI4105", nullptr, "block bb%u has no name", block.id);
    if (block.instruction_count == 0) {
      report("YLI4105", nullptr, "block bb%u in function '%s' is empty", block.id, function_name_);
    }
    // Passed by reference through check_instruction, which sets it when a terminator is followed
    // by more code. For a jump followed by two nops, the jump is reported once and then each nop
    // once.
    bool after_terminator = false;
    bool has_terminator = false;
    for (uint64_t l = 0; l < block.instruction_count; ++l) {
      check_instruction(block, l, after_terminator);
      if ((block.instructions[l].flags & YL_IR_FLAG_TERMINATOR) != 0) has_terminator = true;
    }
    if (!has_terminator) {
      report("YLI4105", nullptr, "block bb%u in function '%s' has no terminator", block.id, function_name_);
    }
  }

  void check_instruction(const YLIrBlock& block, uint64_t index, bool& after_terminator) {
    const YLIrInstruction& instruction = block.instructions[index];
    const YLSourceSpan* span = &instruction.span;
    if (after_terminator) report("YLI4105", span, "instruction appears after a terminator in bb%u", block.id);
    if (instruction.opcode >= YL_IR_OPCODE_COUNT) {
      report("YLI4108", span, "instruction %zu has invalid opcode value %u", static_cast<size_t>(index),
             instruction.opcode);
      // An opcode outside the table has no name, roles or plan to go by, so the remaining checks
      // are skipped for this instruction.
      return;
    }
    const char* name = yl_ir_opcode_name(instruction.opcode);
    uint32_t canonical = yl_ir_opcode_flags(instruction.opcode);
    // Canonical flags come from the opcode table. The result check below relies on them, while the
    // terminator checks use the flags stored in the instruction.
    if (instruction.flags != canonical) {
      report("YLI4108", span, "%s has flags 0x%x but canonical flags are 0x%x", name, instruction.flags,
             canonical);
    }
    if (!span_is_valid(instruction.span)) report("YLI4107", span, "%s is missing a valid source span", name);
    check_result(instruction, name, canonical);
    check_operands(instruction, name);
    if ((instruction.flags & YL_IR_FLAG_TERMINATOR) != 0 && index + 1 < block.instruction_count) {
      report("YLI4105", span, "terminator %s is not the last instruction in bb%u", name, block.id);
      after_terminator = true;
    }
  }

  void check_result(const YLIrInstruction& instruction, const char* name, uint32_t canonical) {
    const YLSourceSpan* span = &instruction.span;
    uint32_t result = instruction.result;
    // An opcode that defines nothing must carry YL_IR_NONE as its result, and such an instruction
    // leaves no mark in defined_.
    if ((canonical & YL_IR_FLAG_DEFINES_RESULT) == 0) {
      if (result != YL_IR_NONE) report("YLI4109", span, "%s must not define result value %%%u", name, result);
      return;
    }
    // The range test guards the mark that follows. A value may have one defining instruction in
    // the whole function, whichever block it is in.
    if (result == YL_IR_NONE || result >= function_->register_count) {
      report("YLI4109", span, "%s defines invalid result value %%%u", name, result);
    } else if (!defined_.mark(result)) {
      report("YLI4112", span, "value %%%u is defined more than once in function '%s'", result,
             function_name_);
    }
  }

  void check_operands(const YLIrInstruction& instruction, const char* name) {
    const OpcodeRoles& roles = kRoles[instruction.opcode];
    CheckPlan plan = plan_for(instruction.opcode);
    const YLSourceSpan* span = &instruction.span;
    for (const char* step = plan.steps; *step != '\0'; ++step) {
      switch (*step) {
        case 'a':
          check_field(instruction, name, roles.a, instruction.a);
          break;
        case 'b':
          check_field(instruction, name, roles.b, instruction.b);
          break;
        case 'c':
          check_field(instruction, name, roles.c, instruction.c);
          break;
        case 'T':
          if (is_missing(instruction.text)) report("YLI4113", span, "%s", plan.text_message);
          break;
        case 'O':
          check_operand_list(instruction, name, roles.operands);
          break;
        case 'P':
          if (instruction.operand_count % 2 != 0)
            report("YLI4114", span, "make.map requires key/value operand pairs");
          break;
        case 'E':
          // This only asks that one of the two handlers is present; whether a given target exists
          // was already checked through its field role.
          if (instruction.a == YL_IR_NONE && instruction.b == YL_IR_NONE) {
            report("YLI4119", span, "try.enter requires a catch or finally target");
          }
          break;
        case 'N':
          if (is_missing(instruction.text) || is_missing(instruction.text2)) {
            report("YLI4113", span, "call.native requires module and function names");
          }
          break;
      }
    }
  }

  void check_field(const YLIrInstruction& instruction, const char* name, FieldRole role, uint32_t id) {
    const YLIrFunction& function = *function_;
    const YLSourceSpan* span = &instruction.span;
    switch (role.kind) {
      case Role::NONE:
        break;
      case Role::VALUE:
        // YL_IR_NONE is tested by name, so an absent id is rejected however large the register
        // count is.
        if (id == YL_IR_NONE || id >= function.register_count) {
          report("YLI4109", span, "%s in %s references invalid value %%%u in function '%s'", role.name, name,
                 id, function_name_);
        }
        break;
      case Role::SLOT:
        if (id == YL_IR_NONE || id >= function.slot_count) report_slot(span, role.name, name, id);
        break;
      case Role::OPTIONAL_SLOT:
        // Here an absent id is acceptable, and only one that is present but out of range is
        // reported.
        if (id != YL_IR_NONE && id >= function.slot_count) {
          report("YLI4110", span, "%s in %s references invalid optional slot $%u in function '%s'", role.name,
                 name, id, function_name_);
        }
        break;
      case Role::BLOCK:
        if (id == YL_IR_NONE || id >= function.block_count) {
          report("YLI4111", span, "%s in %s references invalid block bb%u in function '%s'", role.name, name,
                 id, function_name_);
        }
        break;
      case Role::OPTIONAL_BLOCK:
        if (id != YL_IR_NONE && id >= function.block_count) {
          report("YLI4111", span, "%s in %s references invalid optional block bb%u in function '%s'",
                 role.name, name, id, function_name_);
        }
        break;
      case Role::FUNCTION:
        check_function_reference(instruction, id);
        break;
      case Role::CLASS:
        if (id >= module_.class_count) report("YLI4116", span, "%s references invalid class @%u", name, id);
        break;
      case Role::IMPORT:
        if (id >= module_.import_count) {
          report("YLI4126", span, "%s references invalid import @%u (module has %zu imports)", name, id,
                 static_cast<size_t>(module_.import_count));
        }
        break;
      case Role::ITERATOR:
        if (id >= function.iterator_count)
          report("YLI4118", span, "%s references invalid iterator %u", name, id);
        break;
      case Role::DEPTH:
        if (id == YL_IR_NONE) report("YLI4124", span, "try.leave requires a canonical target handler depth");
        break;
    }
  }

  void report_slot(const YLSourceSpan* span, const char* role, const char* name, uint32_t id) {
    report("YLI4110", span, "%s in %s references invalid slot $%u in function '%s'", role, name, id,
           function_name_);
  }

  void check_function_reference(const YLIrInstruction& instruction, uint32_t id) {
    const YLSourceSpan* span = &instruction.span;
    // Direct calls and closure creation share the function role, so the opcode decides the wording
    // and whether the closure rules below apply.
    bool closure = instruction.opcode == YL_IR_OP_MAKE_CLOSURE;
    if (id >= module_.function_count) {
      report("YLI4115", span,
             closure ? "make.closure references invalid function @%u"
                     : "direct call references invalid function @%u",
             id);
      // Leaving here protects the function table lookup below.
      return;
    }
    if (!closure) return;
    const YLIrFunction& target = module_.functions[id];
    if (target.kind != YL_IR_FUNCTION_KIND_CLOSURE) {
      report("YLI4117", span, "make.closure target @%u is not a closure function", id);
    }
    // Captures are supplied by position, so the list length must equal the target's declared
    // capture count.
    if (instruction.operand_count != target.capture_count) {
      report("YLI4117", span, "make.closure supplies %zu captures but @%u expects %zu",
             static_cast<size_t>(instruction.operand_count), id, static_cast<size_t>(target.capture_count));
    }
  }

  void check_operand_list(const YLIrInstruction& instruction, const char* name, OperandList kind) {
    const YLIrFunction& function = *function_;
    for (uint64_t k = 0; k < instruction.operand_count; ++k) {
      // With a null array each declared operand reads as absent and is reported under its own
      // index.
      uint32_t id = instruction.operands != nullptr ? instruction.operands[k] : YL_IR_NONE;
      if (kind == OperandList::SLOTS) {
        if (id == YL_IR_NONE || id >= function.slot_count)
          report_slot(&instruction.span, "capture", name, id);
      } else if (id == YL_IR_NONE || id >= function.register_count) {
        report("YLI4109", &instruction.span,
               "operand %zu in %s references invalid value %%%u in function '%s'", static_cast<size_t>(k),
               name, id, function_name_);
      }
    }
  }

  // --- Step 17: definite definition --------------------------------------------------------------

  void analyze_definitions(const YLIrFunction& function) {
    // A forward data-flow analysis: collect the edges, find the reachable blocks, compute the
    // values defined on every path into each block, then replay the blocks to check their reads.
    // It runs after the other checks of the function but cannot assume they passed, so it
    // range-checks ids again.
    uint64_t blocks = function.block_count;
    uint64_t values = function.register_count;
    if (blocks == 0 || values == 0 || function.entry_block >= blocks) return;
    // Rounds up to whole words, so 65 values need 2.
    uint64_t words = (values + 63) / 64;
    if (words > kMaxBitSetWords / blocks) return;  // also keeps words * blocks from overflowing

    Vector<uint8_t> handler(blocks, 0);
    Vector<std::pair<uint32_t, uint32_t>> all_edges;
    Vector<std::pair<uint32_t, uint32_t>> normal_edges;
    collect_edges(function, handler, all_edges, normal_edges);
    Vector<uint8_t> reachable = reachable_blocks(function, Graph::from_edges(blocks, all_edges));

    // Selects the blocks whose entry set is derived from their predecessors. The entry block
    // starts with nothing defined, and so does a handler, since control may arrive there before
    // the protected code has defined anything.
    auto in_flow = [&](uint64_t j) { return reachable[j] && j != function.entry_block && !handler[j]; };
    BitSets in(blocks, words), out(blocks, words), gen(blocks, words);
    for (uint64_t j = 0; j < blocks; ++j) {
      const YLIrBlock& block = function.blocks[j];
      for (uint64_t l = 0; l < block.instruction_count; ++l) {
        const YLIrInstruction& instruction = block.instructions[l];
        if ((instruction.flags & YL_IR_FLAG_DEFINES_RESULT) != 0 && instruction.result < values) {
          set_bit(gen[j], instruction.result);
        }
      }
      // Starting from full sets lets the solver only remove values; starting from empty ones would
      // keep loops empty, because a back edge would contribute nothing. Blocks outside the flow
      // keep their empty set.
      if (in_flow(j)) fill_all(in[j], values, words);
      for (uint64_t w = 0; w < words; ++w) out[j][w] = in[j][w] | gen[j][w];
    }

    Vector<std::pair<uint32_t, uint32_t>> reversed;
    reversed.reserve(normal_edges.size());
    // Each edge is turned around so that the same builder yields predecessor lists.
    for (const auto& edge : normal_edges) reversed.emplace_back(edge.second, edge.first);
    Graph predecessors = Graph::from_edges(blocks, reversed);
    Graph successors = Graph::from_edges(blocks, normal_edges);
    solve(blocks, words, in_flow, reachable, predecessors, successors, in, out, gen);

    Vector<uint64_t> current(words);
    for (uint64_t j = 0; j < blocks; ++j) {
      // Unreachable blocks are left out, as no path leads to their reads.
      if (reachable[j]) check_reads(function.blocks[j], in[j], current);
    }
  }

  static void fill_all(uint64_t* set, uint64_t values, uint64_t words) {
    for (uint64_t w = 0; w < words; ++w) set[w] = ~uint64_t{0};
    // Limits the last word to real values: for 70 values and 2 words it becomes 63, the low six
    // bits. An exact multiple of 64 must skip this, because the mask would come out as zero.
    if (values % 64 != 0) set[words - 1] = (uint64_t{1} << (values % 64)) - 1;
  }

  static void collect_edges(const YLIrFunction& function, Vector<uint8_t>& handler,
                            Vector<std::pair<uint32_t, uint32_t>>& all_edges,
                            Vector<std::pair<uint32_t, uint32_t>>& normal_edges) {
    uint64_t blocks = function.block_count;
    auto add = [&](uint64_t from, uint32_t to, bool normal) {
      // Bad targets were already reported as invalid block references; dropping them here keeps
      // later indexing by block number within bounds.
      if (to == YL_IR_NONE || to >= blocks) return;
      all_edges.emplace_back(static_cast<uint32_t>(from), to);
      if (normal) {
        normal_edges.emplace_back(static_cast<uint32_t>(from), to);
      } else {
        // A non-normal edge marks its target as a handler. The edge counts for reachability but
        // stays out of the intersection of predecessors.
        handler[to] = 1;
      }
    };
    // Duplicate edges change neither reachability nor an intersection, so none are filtered out.
    for (uint64_t j = 0; j < blocks; ++j) {
      const YLIrBlock& block = function.blocks[j];
      for (uint64_t l = 0; l < block.instruction_count; ++l) {
        const YLIrInstruction& instruction = block.instructions[l];
        // A try.enter does not have to end its block, so every instruction is examined for it,
        // unlike the jumps below.
        if (instruction.opcode == YL_IR_OP_TRY_ENTER) {
          add(j, instruction.a, false);
          add(j, instruction.b, false);
        }
      }
      // Prevents the count minus one from wrapping in an empty block.
      if (block.instruction_count == 0) continue;
      // Only the final instruction supplies normal edges, so a block ending in a return, for
      // example, has no successors here.
      const YLIrInstruction& last = block.instructions[block.instruction_count - 1];
      if (last.opcode == YL_IR_OP_JUMP || last.opcode == YL_IR_OP_TRY_LEAVE) {
        add(j, last.a, true);
      } else if (last.opcode == YL_IR_OP_BRANCH) {
        add(j, last.b, true);
        add(j, last.c, true);
      }
    }
  }

  // Uses an explicit stack, so long block chains do not deepen the call stack. Marking a block
  // when it is pushed means it is pushed at most once, even in loops. The caller has checked that
  // the entry block exists.
  static Vector<uint8_t> reachable_blocks(const YLIrFunction& function, const Graph& edges) {
    Vector<uint8_t> reachable(function.block_count, 0);
    Vector<uint32_t> pending{function.entry_block};
    reachable[function.entry_block] = 1;
    while (!pending.empty()) {
      uint32_t block = pending.back();
      pending.pop_back();
      for (uint64_t e = edges.start[block]; e < edges.start[block + 1]; ++e) {
        uint32_t target = edges.targets[e];
        if (!reachable[target]) {
          reachable[target] = 1;
          pending.push_back(target);
        }
      }
    }
    return reachable;
  }

  // The greatest solution of in = intersection of the predecessors' out, out = in | gen. A worklist
  // reaches the same fixed point as rounds over all blocks, in far fewer steps on long chains.
  template <class InFlow>
  static void solve(uint64_t blocks, uint64_t words, InFlow in_flow, const Vector<uint8_t>& reachable,
                    const Graph& predecessors, const Graph& successors, BitSets& in, BitSets& out,
                    BitSets& gen) {
    Vector<uint32_t> queue;
    Vector<uint8_t> queued(blocks, 0);
    for (uint64_t j = 0; j < blocks; ++j) {
      if (in_flow(j)) {
        queue.push_back(static_cast<uint32_t>(j));
        queued[j] = 1;
      }
    }
    Vector<uint64_t> next_in(words);
    // The queue grows while it is being read, so the size is evaluated again each time. The
    // process ends because entry sets can only lose bits.
    for (size_t head = 0; head < queue.size(); ++head) {
      uint32_t j = queue[head];
      // Cleared before the work, so that a block looping to itself can queue itself again if its
      // own output shrinks.
      queued[j] = 0;
      bool any = false;
      for (uint64_t e = predecessors.start[j]; e < predecessors.start[j + 1]; ++e) {
        uint32_t p = predecessors.targets[e];
        // An unreachable predecessor is ignored; its set would otherwise remove values that every
        // real path defines.
        if (!reachable[p]) continue;
        const uint64_t* source = out[p];
        // The first predecessor is copied and later ones are intersected: outputs {1, 2} and {2,
        // 3} leave {2}.
        for (uint64_t w = 0; w < words; ++w) next_in[w] = any ? (next_in[w] & source[w]) : source[w];
        any = true;
      }
      // The buffer is shared between iterations, so without a predecessor it has to be cleared of
      // the previous block's bits.
      if (!any) std::fill(next_in.begin(), next_in.end(), 0);
      // An unchanged entry set means an unchanged output, so successors need no new visit.
      if (std::equal(next_in.begin(), next_in.end(), in[j])) continue;
      std::copy(next_in.begin(), next_in.end(), in[j]);
      for (uint64_t w = 0; w < words; ++w) out[j][w] = in[j][w] | gen[j][w];
      for (uint64_t e = successors.start[j]; e < successors.start[j + 1]; ++e) {
        uint32_t s = successors.targets[e];
        if (in_flow(s) && !queued[s]) {
          queued[s] = 1;
          queue.push_back(s);
        }
      }
    }
  }

  void check_reads(const YLIrBlock& block, const uint64_t* block_in, Vector<uint64_t>& current) {
    uint64_t values = function_->register_count;
    // Works on a copy, because definitions inside the block are added as the replay goes on.
    std::copy(block_in, block_in + current.size(), current.begin());
    Vector<uint32_t>& reads = reads_;
    for (uint64_t l = 0; l < block.instruction_count; ++l) {
      const YLIrInstruction& instruction = block.instructions[l];
      // Reads are checked before the instruction's own result is added, so an instruction that
      // uses its own result as input is reported unless the value was defined earlier.
      collect_reads(instruction, values, reads);
      for (uint32_t value : reads) {
        if (!test_bit(current.data(), value)) {
          report("YLI4125", &instruction.span,
                 "%s can read value %%%zu before it is definitely defined on every path in function '%s'",
                 yl_ir_opcode_name(instruction.opcode), static_cast<size_t>(value), function_name_);
        }
      }
      if ((instruction.flags & YL_IR_FLAG_DEFINES_RESULT) != 0 && instruction.result < values) {
        set_bit(current.data(), instruction.result);
      }
    }
  }

  // The values an instruction reads, below `values`, ascending and without repeats.
  static void collect_reads(const YLIrInstruction& instruction, uint64_t values, Vector<uint32_t>& reads) {
    reads.clear();
    // An invalid opcode has no entry in the role table, and it was already reported by
    // check_instruction.
    if (instruction.opcode >= YL_IR_OPCODE_COUNT) return;
    const OpcodeRoles& roles = kRoles[instruction.opcode];
    auto take = [&](uint32_t id) {
      // Ids out of range are dropped, which keeps the later bit tests inside the set.
      if (id < values) reads.push_back(id);
    };
    if (roles.a.kind == Role::VALUE) take(instruction.a);
    if (roles.b.kind == Role::VALUE) take(instruction.b);
    if (roles.c.kind == Role::VALUE) take(instruction.c);
    if ((roles.operands == OperandList::VALUES || roles.operands == OperandList::READ) &&
        instruction.operands != nullptr) {
      for (uint64_t k = 0; k < instruction.operand_count; ++k) take(instruction.operands[k]);
    }
    // std::unique removes only neighbouring repeats, so the sort is needed for both order and
    // uniqueness. An operation with a = 5 and b = 5 yields one read of value 5 and at most one
    // report.
    std::sort(reads.begin(), reads.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
  }

  const YLIrModule& module_;
  YLDiag* diagnostics_;
  // Counts the stop message as well; run treats anything above zero as failure.
  uint64_t reports_ = 0;
  // Maps folded class names to table positions, with keys that point into the module's own
  // strings.
  FoldedMap<uint64_t> class_index_;
  const YLIrFunction* function_ = nullptr;
  const char* function_name_ = "";
  DefinedValues defined_;
  Vector<uint32_t> reads_;  // scratch list of the values one instruction reads
  // Set once the finding limit is reached and never cleared.
  bool stopped_ = false;
};

}  // namespace

extern "C" bool yl_ir_verify(const YLIrModule* module, YLDiag* diagnostics) {
  // Without a sink there is nowhere to explain a failure, so the answer is false and nothing is
  // checked. A null module also fails, but with a diagnostic.
  if (diagnostics == nullptr) return false;
  if (module == nullptr) {
    yl_diag_add_ex(diagnostics, YL_DIAG_ERROR, "YLI4100", 1, YLSourceLocation{nullptr, 0, 0, 0},
                   "cannot verify a null IR module");
    return false;
  }
  return Verifier(*module, diagnostics).run();
}
