/* The execution fuzzer's program generator.
 *
 * Every variable, parameter, property and result has a role: the kind of value it is meant to hold.
 * Values are made for a role, so most operations meet the operands they expect and runs go deep; a
 * few choices take a value of another role on purpose, for the run-time errors. Validity comes from
 * tracking the static type the compiler gives each expression: an operand the compiler would refuse
 * for an operator goes through the identity routine Id, whose result is ANY, so that the check moves
 * to run time. Termination comes from the shapes: FOR and DO WHILE loops run a few times (now and
 * then a few hundred, to pass the step counts where collections may run), and every routine takes a
 * depth argument n, returns at once when n < 1 and passes n - 1 on (methods and property initializers
 * pass 0, and call only methods planned before them). Code blocks and objects may still call
 * themselves without end: the call-depth and step limits end those runs. */
#include "vm_exec/program_generator.h"

#include <algorithm>
#include <vector>

namespace vmfuzz {
namespace {

/* The choices of one program, read from the input bytes; 0 once they are used up. */
class ByteSource {
 public:
  ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t below(size_t n) {
    if (n <= 1 || position_ >= size_) return 0;
    uint32_t value = data_[position_++];
    if (n > 256 && position_ < size_) value = value << 8 | data_[position_++];
    return value % static_cast<uint32_t>(n);
  }
  /* True about `percent` times in a hundred; false once the bytes are used up. */
  bool chance(uint32_t percent) { return position_ < size_ && below(100) < percent; }
  bool exhausted() const { return position_ >= size_; }

  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

/* Static types as far as the compiler's operand rules need them, and roles: kOpen is ANY (a role
 * without a kind), kJson only a static type, kNull only a literal's. */
enum class Type {
  kOpen,
  kInteger,
  kNumber,
  kDecimal,
  kString,
  kLogical,
  kNull,
  kArray,
  kMap,
  kJson,
  kBlock,
  kObject
};

bool numeric(Type t) {
  return t == Type::kInteger || t == Type::kNumber || t == Type::kDecimal;
}
bool open_or_numeric(Type t) {
  return t == Type::kOpen || numeric(t);
}
bool open_or_logical(Type t) {
  return t == Type::kOpen || t == Type::kLogical;
}
bool has_members(Type t) {
  return t == Type::kOpen || t == Type::kMap || t == Type::kJson || t == Type::kObject;
}
bool indexable(Type t) {
  return t == Type::kOpen || t == Type::kArray || t == Type::kMap || t == Type::kJson;
}
/* DECIMAL and NUMBER may not meet in any operator. */
bool mixes_exact_and_binary(Type a, Type b) {
  return (a == Type::kDecimal && b == Type::kNumber) || (a == Type::kNumber && b == Type::kDecimal);
}

const char* type_name(Type t) {
  switch (t) {
    case Type::kInteger:
      return "INTEGER";
    case Type::kNumber:
      return "NUMBER";
    case Type::kDecimal:
      return "DECIMAL";
    case Type::kString:
      return "STRING";
    case Type::kLogical:
      return "LOGICAL";
    case Type::kArray:
      return "ARRAY";
    case Type::kMap:
      return "MAP";
    case Type::kBlock:
      return "CODEBLOCK";
    default:
      return "ANY";
  }
}

struct Expr {
  std::string text;
  Type type = Type::kOpen; /* static type */
  bool constant = false;   /* a numeric or LOGICAL constant the compiler folds */
};

struct Variable {
  std::string name;
  Type type = Type::kOpen; /* declared type; kOpen when untyped */
  Type role = Type::kOpen;
  bool writable = true;
  bool slot = true; /* a slot of the routine; PUBLIC variables are module globals, which loops cannot drive */
};

struct Signature {
  std::string name;
  std::vector<Type> parameters; /* roles, after n for routines */
  Type result = Type::kOpen;    /* role */
  bool typed = false;           /* the result role is also the declared type */
  bool procedure = false;
};

struct Property {
  std::string name;
  Type role = Type::kOpen;
  bool typed = false;
};

struct ClassInfo {
  std::string name;
  int base = -1;
  std::vector<int> properties; /* indexes into properties_, inherited then own */
  std::vector<int> methods;    /* indexes into methods_, inherited then own */
  bool has_init = false;       /* an Init here or in a base class */
  Signature init;
  /* what the declaration itself holds */
  size_t first_own_property = 0;
  bool declares_init = false;
  size_t first_own_method = 0;       /* methods_ from here on were planned for this class or later */
  std::vector<int> declared_methods; /* new methods and overrides */
};

/* Where a body stands: what it may call and how it returns. */
enum class BodyKind { kMain, kRoutine, kMethod, kInitializer };

struct Builtin {
  const char* name;
  std::vector<Type> arguments; /* roles */
  Type result;                 /* role, also the static type unless kOpen */
};

/* Core built-ins that give the same result on every run (no clock, no sleeping, no runtime ids). */
const std::vector<Builtin>& builtins() {
  using T = Type;
  static const std::vector<Builtin> kBuiltins = {
      {"LEN", {T::kString}, T::kInteger},
      {"LEN", {T::kArray}, T::kInteger},
      {"LEN", {T::kMap}, T::kInteger},
      {"STR", {T::kInteger}, T::kString},
      {"STR", {T::kNumber}, T::kString},
      {"STR", {T::kDecimal}, T::kString},
      {"STR", {T::kNumber, T::kInteger}, T::kString},
      {"STR", {T::kNumber, T::kInteger, T::kInteger}, T::kString},
      {"UPPER", {T::kString}, T::kString},
      {"LOWER", {T::kString}, T::kString},
      {"TRIM", {T::kString}, T::kString},
      {"LTRIM", {T::kString}, T::kString},
      {"RTRIM", {T::kString}, T::kString},
      {"ABS", {T::kInteger}, T::kOpen},
      {"ABS", {T::kNumber}, T::kOpen},
      {"INT", {T::kNumber}, T::kInteger},
      {"INT", {T::kDecimal}, T::kInteger},
      {"VAL", {T::kString}, T::kNumber},
      {"DECIMAL", {T::kInteger}, T::kDecimal},
      {"DECIMAL", {T::kString}, T::kDecimal},
      {"TYPEOF", {T::kOpen}, T::kString},
      {"MIN", {T::kArray}, T::kOpen},
      {"MAX", {T::kArray}, T::kOpen},
      {"AADD", {T::kArray, T::kOpen}, T::kOpen},
      {"ASET", {T::kArray, T::kInteger, T::kOpen}, T::kOpen},
      {"AINS", {T::kArray, T::kInteger, T::kOpen}, T::kOpen},
      {"ADEL", {T::kArray, T::kInteger}, T::kOpen},
      {"MAPSET", {T::kMap, T::kString, T::kOpen}, T::kOpen},
      {"HASKEY", {T::kMap, T::kString}, T::kLogical},
      {"MAPREMOVE", {T::kMap, T::kString}, T::kOpen},
      {"KEYS", {T::kMap}, T::kArray},
      {"VALUES", {T::kMap}, T::kArray},
      {"CLASSNAME", {T::kObject}, T::kString},
      {"PROPERTIES", {T::kObject}, T::kArray},
      {"METHODS", {T::kObject}, T::kArray},
      {"HASPROPERTY", {T::kObject, T::kString}, T::kLogical},
      {"HASMETHOD", {T::kObject, T::kString}, T::kLogical},
      {"GETPROPERTY", {T::kObject, T::kString}, T::kOpen},
      {"SETPROPERTY", {T::kObject, T::kString, T::kOpen}, T::kOpen},
      {"JSONENCODE", {T::kArray}, T::kString},
      {"JSONENCODE", {T::kMap}, T::kString},
      {"JSONDECODE", {T::kString}, T::kJson},
      {"EVAL", {T::kBlock, T::kInteger}, T::kOpen},
      {"GCCOLLECT", {}, T::kInteger},
  };
  return kBuiltins;
}

constexpr const char* kIntegers[] = {"0",
                                     "1",
                                     "2",
                                     "3",
                                     "-1",
                                     "7",
                                     "10",
                                     "255",
                                     "-128",
                                     "1024",
                                     "65536",
                                     "1000000007",
                                     "2147483647",
                                     "4294967296",
                                     "3037000499",
                                     "4611686018427387904",
                                     "9223372036854775807",
                                     "9223372036854775806",
                                     "-9223372036854775807",
                                     "(-9223372036854775807 - 1)"};
constexpr const char* kSmallIntegers[] = {"0",  "1",  "2", "3",  "4",  "5",   "-1",
                                          "-2", "10", "7", "12", "97", "100", "-7"};
/* Array positions: mostly inside the arrays the programs make, now and then just outside. */
constexpr const char* kIndexes[] = {"1", "2", "3", "1", "2", "4", "0", "-1"};
constexpr const char* kNumbers[] = {"0.0",
                                    "0.5",
                                    "1.5",
                                    "-2.25",
                                    "0.1",
                                    "3.0",
                                    "1000000.0",
                                    "-0.0",
                                    "123456789012.5",
                                    "0.00000001",
                                    "9223372036854775807.0",
                                    "1000000000000000000000000000000.0"};
constexpr const char* kDecimals[] = {"1m",    "0.1m",     "2.50m",      "-3.75m", "7M",
                                     "0.05m", "1000000m", "-0.000001m", "0.00m",  "99999999999999999999.99m"};
constexpr const char* kStrings[] = {"\"\"",    "\"a\"",   "\"Hello\"", "\"x y\"",         "\"  pad  \"",
                                    "\"123\"", "\"1.5\"", "'single'",  "\"caf\xc3\xa9\"", "\"tab\\t|\"",
                                    "\"k\"",   "\"Q1\"",  "\"M1\"",    "\"name\"",        "\"-0.25\""};
constexpr const char* kJsonTexts[] = {"\"[1, 2.5, \\\"x\\\", null, true]\"",
                                      "\"{\\\"k\\\": {\\\"name\\\": []}}\"", "\"9223372036854775808\"",
                                      "\"[\"", "\"\\\"\\\\u00e9\\\"\""};
constexpr const char* kNumberTexts[] = {"\"123\"", "\"1.5\"", "\"-0.25\"",
                                        "\" 7 \"", "\"1e3\"", "\"99999999999999999999\"",
                                        "\"0.1\"", "\"abc\""};
constexpr const char* kArrays[] = {"[1, \"two\", 3.5]", "[]", "[3, 1, 2]", "[\"b\", \"a\"]", "[[1, 2], [3]]",
                                   "[NULL, .T., 2.5m]"};
constexpr const char* kMaps[] = {"{\"k\": 1, \"name\": \"n\"}", "{}", "{\"value\": [1, 2], 1: \"one\"}",
                                 "{\"k\": {\"k\": 2}}", "{\"Q1\": 0, \"name\": NULL}"};
constexpr const char* kBlocks[] = {"{|b| b}", "{|b| b + 1}", "{|b| STR(b)}", "{|b| [b, b]}", "{|b| b * b}"};
/* Keys the maps are made with, so that reads mostly find them. */
constexpr const char* kKeys[] = {"\"k\"", "\"name\"", "\"value\"", "\"Q1\"", "1", "2"};
constexpr const char* kMemberNames[] = {"k", "name", "value", "Count"};
/* STEP values, none of them a constant zero (which the compiler refuses). */
constexpr const char* kSteps[] = {"1", "2", "-1", "-2", "3", "0.5", "-0.25", "1m", "-0.5m"};
constexpr const char* kSmallStarts[] = {"0", "1", "5", "-2", "0.5", "2.5", "1m", "3m", "-1.5m"};
constexpr const char* kComparisons[] = {"=", "==", "!=", "<>", "#", "<", "<=", ">", ">="};
constexpr const char* kArithmetic[] = {"+", "-", "*", "/", "%", "+", "-", "*"};
constexpr const char* kLogicalOperators[] = {"AND", "OR", ".AND.", ".OR."};
constexpr const char* kLoopControls[] = {"EXIT", "LOOP", "BREAK"};
/* What a FOR EACH that runs one to three times goes over. */
constexpr const char* kEachRounds[] = {"1", "1, 2", "\"a\", 2.5, 3"};
constexpr Type kDeclarableTypes[] = {Type::kInteger, Type::kNumber, Type::kDecimal, Type::kString,
                                     Type::kLogical, Type::kArray,  Type::kMap};
constexpr Type kResultTypes[] = {Type::kInteger, Type::kString, Type::kNumber, Type::kLogical, Type::kArray};

class Generator {
 public:
  Generator(const uint8_t* data, size_t size) : in_(data, size) {}

  std::string program() {
    line("* generated");
    plan_classes();
    plan_globals();
    plan_routines();
    /* Main first: it runs first, so it gets the choices before they run out */
    main_declaration();
    line("FUNCTION Id(x)");
    line("  RETURN x");
    line("ENDFUNC");
    for (size_t c = 0; c < classes_.size(); ++c) class_declaration(c);
    for (size_t r = 0; r < routines_.size(); ++r) routine_declaration(r);
    return out_;
  }

 private:
  /* ---- Output ---------------------------------------------------------------------------------------- */

  void line(const std::string& text) {
    out_.append(static_cast<size_t>(indent_) * 2, ' ');
    out_ += text;
    out_ += '\n';
  }

  struct Indent {
    explicit Indent(int& level) : level_(level) { ++level_; }
    ~Indent() { --level_; }
    int& level_;
  };

  /* Names are case-insensitive: now and then one is written in another case. */
  std::string spelled(const std::string& name) {
    if (!in_.chance(4)) return name;
    std::string other = name;
    for (char& c : other) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 32);
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + 32);
      }
    }
    return other;
  }

  static std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? ", " : "") + parts[i];
    return text;
  }

  Type pick_role() {
    static constexpr Type kRoles[] = {Type::kInteger, Type::kInteger, Type::kInteger, Type::kString,
                                      Type::kString,  Type::kArray,   Type::kArray,   Type::kMap,
                                      Type::kNumber,  Type::kDecimal, Type::kLogical, Type::kObject,
                                      Type::kBlock,   Type::kOpen};
    const Type role = in_.pick(kRoles);
    return role == Type::kObject && classes_.empty() ? Type::kMap : role;
  }

  /* ---- Plans ------------------------------------------------------------------------------------------ */

  void plan_globals() {
    const int count = static_cast<int>(in_.below(3));
    for (int g = 0; g < count; ++g) {
      globals_.push_back(Variable{"g" + std::to_string(g + 1), Type::kOpen, pick_role(), true, false});
    }
    if (count > 0) {
      std::vector<std::string> names;
      for (const Variable& g : globals_) names.push_back(g.name);
      line("PUBLIC " + joined(names));
    }
  }

  Signature plan_signature(const std::string& name, bool may_be_procedure) {
    Signature signature;
    signature.name = name;
    const int parameters = static_cast<int>(in_.below(3));
    for (int p = 0; p < parameters; ++p) signature.parameters.push_back(pick_role());
    signature.procedure = may_be_procedure && in_.chance(25);
    if (!signature.procedure) {
      signature.typed = in_.chance(20);
      signature.result = signature.typed ? in_.pick(kResultTypes) : pick_role();
    }
    return signature;
  }

  void plan_routines() {
    const int count = 1 + static_cast<int>(in_.below(3));
    for (int r = 0; r < count; ++r) {
      Signature routine = plan_signature("", true);
      routine.name = (routine.procedure ? "P" : "F") + std::to_string(r + 1);
      routines_.push_back(routine);
    }
  }

  /* Every class is planned before any body is written, so that every body may use every class. */
  void plan_classes() {
    const int count = static_cast<int>(in_.below(4));
    for (int c = 0; c < count; ++c) {
      ClassInfo info;
      info.name = "C" + std::to_string(c + 1);
      if (c > 0 && in_.chance(50)) info.base = static_cast<int>(in_.below(static_cast<size_t>(c)));
      if (info.base >= 0) {
        const ClassInfo& base = classes_[static_cast<size_t>(info.base)];
        info.properties = base.properties;
        info.methods = base.methods;
        info.has_init = base.has_init;
        info.init = base.init;
      }
      info.first_own_property = info.properties.size();
      const int properties = static_cast<int>(in_.below(4));
      for (int p = 0; p < properties; ++p) {
        Property property{"Q" + std::to_string(properties_.size() + 1)};
        property.typed = in_.chance(20);
        property.role = property.typed ? in_.pick(kResultTypes) : pick_role();
        properties_.push_back(property);
        info.properties.push_back(static_cast<int>(properties_.size() - 1));
      }
      if (in_.chance(50)) {
        info.declares_init = info.has_init = true;
        info.init = plan_signature("Init", false);
        info.init.result = Type::kOpen;
        info.init.typed = false;
      }
      info.first_own_method = methods_.size();
      plan_methods(info);
      classes_.push_back(info);
    }
  }

  /* New methods Mn, and overrides of inherited ones (same name, parameters and result). */
  void plan_methods(ClassInfo& info) {
    const size_t inherited = info.methods.size();
    std::vector<bool> overridden(inherited, false);
    const int own = static_cast<int>(in_.below(4));
    for (int m = 0; m < own; ++m) {
      const size_t chosen = inherited > 0 ? in_.below(inherited) : 0;
      if (inherited > 0 && !overridden[chosen] && in_.chance(30)) {
        overridden[chosen] = true;
        info.declared_methods.push_back(info.methods[chosen]);
        continue;
      }
      methods_.push_back(plan_signature("M" + std::to_string(methods_.size() + 1), false));
      info.methods.push_back(static_cast<int>(methods_.size() - 1));
      info.declared_methods.push_back(static_cast<int>(methods_.size() - 1));
    }
  }

  /* ---- Declarations ----------------------------------------------------------------------------------- */

  void class_declaration(size_t index) {
    ClassInfo& info = classes_[index];
    line("CLASS " + info.name +
         (info.base >= 0 ? " AS " + classes_[static_cast<size_t>(info.base)].name : ""));
    {
      Indent body(indent_);
      for (size_t p = info.first_own_property; p < info.properties.size(); ++p)
        property_declaration(info, properties_[static_cast<size_t>(info.properties[p])]);
      if (info.declares_init) method_declaration(index, info.init, info.first_own_method);
      for (int m : info.declared_methods)
        method_declaration(index, methods_[static_cast<size_t>(m)], static_cast<size_t>(m));
    }
    line("ENDCLASS");
  }

  void property_declaration(ClassInfo& info, const Property& property) {
    std::string text = "PROPERTY " + property.name;
    if (property.typed) text += std::string(" AS ") + type_name(property.role);
    if (in_.chance(70)) {
      begin_body(BodyKind::kInitializer, Type::kOpen, false);
      this_class_ = &info;
      method_limit_ = info.first_own_method;
      Expr value = value_of(property.role, 1);
      if (property.typed && value.type != property.role) value = opened(value);
      text += " = " + value.text;
      this_class_ = nullptr;
    }
    line(text);
  }

  std::vector<Variable> parameters_of(const Signature& signature, std::vector<std::string>& declared) {
    std::vector<Variable> params;
    for (size_t p = 0; p < signature.parameters.size(); ++p) {
      Variable parameter{"a" + std::to_string(p + 1), Type::kOpen, signature.parameters[p]};
      if (numeric(parameter.role) && in_.chance(20)) parameter.type = parameter.role;
      declared.push_back(parameter.name + (parameter.type != Type::kOpen
                                               ? " AS " + std::string(type_name(parameter.type))
                                               : ""));
      params.push_back(parameter);
    }
    return params;
  }

  void method_declaration(size_t class_index, const Signature& method, size_t method_limit) {
    std::vector<std::string> declared;
    std::vector<Variable> params = parameters_of(method, declared);
    std::string header = "METHOD " + method.name + "(" + joined(declared) + ")";
    if (method.typed) header += std::string(" AS ") + type_name(method.result);
    line(header);
    {
      Indent body(indent_);
      begin_body(BodyKind::kMethod, method.result, method.typed);
      this_class_ = &classes_[class_index];
      method_limit_ = method_limit;
      scope_ = params;
      locals(false);
      block(2 + static_cast<int>(in_.below(4)));
      if (method.typed || in_.chance(60)) final_return();
      this_class_ = nullptr;
    }
    line("ENDMETHOD");
  }

  void routine_declaration(size_t index) {
    const Signature& routine = routines_[index];
    std::vector<std::string> declared{"n AS INTEGER"};
    std::vector<Variable> params{Variable{"n", Type::kInteger, Type::kInteger, false}};
    for (const Variable& p : parameters_of(routine, declared)) params.push_back(p);
    const bool statement_parameters = in_.chance(15);
    std::string header = (routine.procedure ? "PROCEDURE " : "FUNCTION ") + routine.name;
    if (!statement_parameters) header += "(" + joined(declared) + ")";
    if (routine.typed) header += std::string(" AS ") + type_name(routine.result);
    line(header);
    {
      Indent body(indent_);
      if (statement_parameters) line((in_.chance(50) ? "PARAMETERS " : "LPARAMETERS ") + joined(declared));
      begin_body(BodyKind::kRoutine, routine.procedure ? Type::kNull : routine.result, routine.typed);
      scope_ = params;
      locals(true);
      if (!in_.chance(8)) depth_guard(routine);
      block(2 + static_cast<int>(in_.below(5)));
      if (!routine.procedure) final_return();
    }
    line(routine.procedure ? "ENDPROC" : "ENDFUNC");
  }

  void main_declaration() {
    line("FUNCTION Main()");
    {
      Indent body(indent_);
      begin_body(BodyKind::kMain, in_.chance(70) ? Type::kInteger : Type::kOpen, false);
      locals(true);
      block(4 + static_cast<int>(in_.below(10)));
      final_return();
    }
    line("ENDFUNC");
  }

  void begin_body(BodyKind kind, Type result, bool typed) {
    body_ = kind;
    result_ = result;
    result_typed_ = typed;
    scope_.clear();
    loop_depth_ = 0;
    nesting_ = 0;
    catch_count_ = 0;
    block_count_ = 0;
    while_counter_ = 0;
    statement_budget_ = kind == BodyKind::kMain ? 40 : 24;
    method_limit_ = methods_.size();
  }

  /* LOCAL v1.. (a few typed), the loop counters i1, i2 and the DO WHILE counters w1, w2, now and then
   * STATIC s1; then most variables get a first value of their role. */
  void locals(bool counters) {
    std::vector<std::string> declared;
    const int count = 1 + static_cast<int>(in_.below(5));
    const size_t first = scope_.size();
    for (int v = 0; v < count; ++v) {
      Variable local{"v" + std::to_string(v + 1), Type::kOpen, pick_role()};
      if (in_.chance(20)) local.type = local.role = in_.pick(kDeclarableTypes);
      scope_.push_back(local);
      declared.push_back(local.name +
                         (local.type != Type::kOpen ? " AS " + std::string(type_name(local.type)) : ""));
    }
    if (counters) {
      for (const char* name : {"i1", "i2"}) {
        scope_.push_back(Variable{name, Type::kOpen, Type::kInteger});
        declared.push_back(name);
      }
      for (const char* name : {"w1", "w2"}) declared.push_back(name);
    }
    line("LOCAL " + joined(declared));
    const size_t own = scope_.size();
    for (const Variable& g : globals_) scope_.push_back(g);
    /* Main runs first: it gives the PUBLIC variables their values */
    const size_t initialized = body_ == BodyKind::kMain ? scope_.size() : own;
    for (size_t v = first; v < initialized; ++v) {
      if (!scope_[v].writable || (body_ != BodyKind::kMain && in_.chance(10))) continue;
      const Variable variable = scope_[v];
      fresh_ = true; /* the variables after it have no value yet */
      line(variable.name + " = " + assignable(variable, value_of(variable.role, 2)).text);
      fresh_ = false;
    }
    if (in_.chance(20)) {
      /* keeps its value from call to call */
      line("STATIC s1");
      line("IF s1 == NULL");
      line("  s1 = " + literal_of(Type::kInteger).text);
      line("ENDIF");
      scope_.push_back(Variable{"s1", Type::kOpen, Type::kInteger});
    }
  }

  void depth_guard(const Signature& routine) {
    line("IF n < 1");
    {
      Indent body(indent_);
      if (routine.procedure) {
        if (in_.chance(50)) line("? \"leaf\", n");
        line("RETURN");
      } else {
        line("RETURN " + returned(literal_of(routine.result)).text);
      }
    }
    line("ENDIF");
  }

  void final_return() {
    if (result_ == Type::kNull) return line("RETURN");
    line("RETURN " + returned(value_of(result_, 2)).text);
  }

  /* A value the body may return: what its declared type accepts, else through Id. */
  Expr returned(Expr value) {
    if (result_typed_ && value.type != result_) return opened(value);
    return value;
  }

  /* A value the variable's declared type accepts. */
  static Expr assignable(const Variable& target, Expr value) {
    if (target.type != Type::kOpen && value.type != target.type) return opened(value);
    return value;
  }

  /* ---- Statements ------------------------------------------------------------------------------------- */

  void block(int count) {
    for (int s = 0; s < count && statement_budget_ > 0 && !in_.exhausted(); ++s) {
      --statement_budget_;
      /* top-level statements of Main are often guarded, so that one error does not end the run */
      if (nesting_ == 0 && body_ == BodyKind::kMain && in_.chance(50)) {
        guarded_statement();
      } else {
        statement();
      }
    }
  }

  void nested_block(int count) {
    ++nesting_;
    Indent body(indent_);
    block(count);
    --nesting_;
  }

  void guarded_statement() {
    const std::string name = "e" + std::to_string(++catch_count_);
    line("TRY");
    {
      ++nesting_;
      Indent body(indent_);
      statement();
      --nesting_;
    }
    line("CATCH " + name);
    line("  ? \"caught\", " + name);
    line("ENDTRY");
  }

  void statement() {
    const bool can_nest = nesting_ < 3;
    switch (in_.below(20)) {
      case 0:
      case 1:
        return assignment();
      case 2:
      case 18:
        return accumulation();
      case 3:
      case 4:
        return print();
      case 5:
        if (can_nest) return if_statement();
        return print();
      case 6:
        if (can_nest) return for_statement();
        return assignment();
      case 7:
        if (can_nest) return for_each_statement();
        return call_statement();
      case 8:
        if (can_nest) return while_statement();
        return assignment();
      case 9:
        if (can_nest) return try_statement();
        return print();
      case 10:
        if (can_nest) return case_statement();
        return call_statement();
      case 11:
      case 12:
        return call_statement();
      case 13:
      case 19:
        return element_assignment();
      case 14:
        if (loop_depth_ > 0) return loop_control();
        return print();
      case 15:
        if (nesting_ > 0) return early_return();
        return assignment();
      case 16:
        if (can_nest) return loop_left_by_finally();
        return print();
      default:
        return print();
    }
  }

  std::vector<const Variable*> variables(bool (*fits)(const Variable&)) const {
    std::vector<const Variable*> found;
    for (const Variable& v : scope_)
      if (fits(v)) found.push_back(&v);
    return found;
  }

  void assignment() {
    const auto targets = variables([](const Variable& v) { return v.writable; });
    if (targets.empty()) return print();
    const Variable target = *in_.pick(targets);
    line(spelled(target.name) + " = " + assignable(target, value_without(target, target.role)).text);
  }

  /* A value that does not read the variable it goes into: v = [v, v] in a loop doubles what PRINT v
   * renders with every turn, up to tens of megabytes in one instruction. */
  Expr value_without(const Variable& target, Type role) {
    excluded_ = target.name;
    Expr value = value_of(role, 2);
    excluded_.clear();
    return value;
  }

  /* v = v + x, the shape of counters, sums and texts built piece by piece. */
  void accumulation() {
    const auto targets = variables(
        [](const Variable& v) { return v.writable && (numeric(v.role) || v.role == Type::kString); });
    if (targets.empty()) return assignment();
    const Variable target = *in_.pick(targets);
    static constexpr const char* kNumericSteps[] = {"+", "+", "-", "*"};
    const std::string op = target.role == Type::kString ? "+" : in_.pick(kNumericSteps);
    Expr operand = in_.chance(50) ? literal_of(target.role) : value_of(target.role, 1);
    if (mixes_exact_and_binary(target.type, operand.type)) operand = opened(operand);
    if (target.role == Type::kString ? operand.type != Type::kString && operand.type != Type::kOpen
                                     : !open_or_numeric(operand.type))
      operand = opened(operand);
    const Expr value{
        spelled(target.name) + " " + op + " " + operand.text,
        target.role == Type::kString ? target.type : numeric_result(op, target.type, operand.type)};
    line(spelled(target.name) + " = " + assignable(target, value).text);
  }

  /* v[i] = x, v.name = x or THIS.Qn = x; the target must start with a variable's name. */
  void element_assignment() {
    if (this_class_ != nullptr && !this_class_->properties.empty() && in_.chance(40)) {
      const Property& property = this_property();
      line("THIS." + spelled(property.name) + " = " + value_of(property.role, 2).text);
      return;
    }
    const auto targets = variables([](const Variable& v) {
      return v.role == Type::kArray || v.role == Type::kMap || v.role == Type::kObject;
    });
    if (targets.empty()) return assignment();
    const Variable target = *in_.pick(targets);
    const Expr value = value_without(target, pick_role());
    if (target.role == Type::kArray && indexable(target.type)) {
      line(spelled(target.name) + "[" + array_index() + "] = " + value.text);
    } else if (target.role == Type::kMap && indexable(target.type) && in_.chance(50)) {
      line(spelled(target.name) + "[" + in_.pick(kKeys) + "] = " + value.text);
    } else if (has_members(target.type)) {
      line(spelled(target.name) + "." + member_for(target.role) + " = " + value.text);
    } else {
      assignment();
    }
  }

  /* ? a, b, ... with one container at most: a container may have grown into one that takes seconds to
   * render (a map holding itself twice), and one PRINT is one instruction, which no budget can cut. */
  void print() {
    const int count = static_cast<int>(in_.below(4));
    std::vector<std::string> values;
    bool container = false;
    for (int e = 0; e < count; ++e) {
      Type role = pick_role();
      const bool scalar = numeric(role) || role == Type::kString || role == Type::kLogical;
      if (!scalar && container) role = Type::kString;
      container = container || !scalar;
      values.push_back(value_of(role, 2).text);
    }
    if (values.empty()) return line(in_.chance(50) ? "?" : "? \"mark\"");
    line("? " + joined(values));
  }

  void if_statement() {
    line("IF " + condition(2).text);
    nested_block(1 + static_cast<int>(in_.below(3)));
    const int elseifs = static_cast<int>(in_.below(3)) - 1;
    for (int e = 0; e < elseifs; ++e) {
      line("ELSEIF " + condition(2).text);
      nested_block(1 + static_cast<int>(in_.below(2)));
    }
    if (in_.chance(50)) {
      line("ELSE");
      nested_block(1 + static_cast<int>(in_.below(2)));
    }
    line("ENDIF");
  }

  void case_statement() {
    line("DO CASE");
    {
      Indent body(indent_);
      const int cases = 1 + static_cast<int>(in_.below(3));
      for (int c = 0; c < cases; ++c) {
        line("CASE " + condition(2).text);
        nested_block(1 + static_cast<int>(in_.below(2)));
      }
      if (in_.chance(50)) {
        line("OTHERWISE");
        nested_block(1);
      }
    }
    line("ENDCASE");
  }

  /* FOR over a counter: a few iterations, a few steps at an end of the INTEGER range, or bounds and a
   * STEP only known at run time (0 included, which fails there). */
  void for_statement() {
    const auto counters = variables([](const Variable& v) {
      return v.writable && v.slot && (v.type == Type::kOpen || numeric(v.type)) &&
             (v.role == Type::kOpen || numeric(v.role));
    });
    if (counters.empty()) return print();
    const Variable counter = *in_.pick(counters);
    std::string start, end, step;
    switch (in_.below(6)) {
      case 0:
        start = "1";
        end = std::to_string(in_.below(5));
        /* now and then long enough to pass the step counts where collections may run (every 1024) */
        if (in_.chance(15)) end = std::to_string(50 + in_.below(400));
        break;
      case 1:
        start = "9223372036854775805";
        end = "9223372036854775807";
        step = in_.chance(50) ? "1" : "2";
        break;
      case 2:
        start = "(-9223372036854775807 + 1)";
        end = "(-9223372036854775807 - 1)";
        step = "-1";
        break;
      case 3:
        start = in_.pick(kSmallStarts);
        end = in_.pick(kSmallStarts);
        step = in_.pick(kSteps);
        break;
      case 4:
        start = opened(value_of(Type::kInteger, 1)).text;
        end = opened(value_of(Type::kInteger, 1)).text;
        step = opened(Expr{in_.pick(kSmallIntegers), Type::kInteger, true}).text;
        break;
      default:
        start = std::to_string(in_.below(4));
        end = std::to_string(3 + in_.below(4));
        step = in_.pick(kSteps);
        break;
    }
    line("FOR " + spelled(counter.name) + " = " + start + " TO " + end +
         (step.empty() ? "" : " STEP " + step));
    loop_body();
    line(in_.chance(50) ? "NEXT" : "NEXT " + counter.name);
  }

  /* Now and then opened by a TRY, whose FINALLY may then leave the loop (see try_statement); always by
   * the leaving one when `leaving`. */
  void loop_body(bool leaving = false) {
    ++loop_depth_;
    ++nesting_;
    {
      Indent body(indent_);
      if (leaving || (nesting_ < 3 && in_.chance(25))) try_statement(leaving);
      block(1 + static_cast<int>(in_.below(3)));
    }
    --nesting_;
    --loop_depth_;
  }

  void for_each_statement() {
    const auto targets =
        variables([](const Variable& v) { return v.writable && v.slot && v.type == Type::kOpen; });
    if (targets.empty()) return print();
    const std::string value = in_.pick(targets)->name;
    const std::string key = targets.size() > 1 && in_.chance(40) ? in_.pick(targets)->name : value;
    Expr collection = value_of(in_.chance(60) ? Type::kArray : Type::kMap, 2);
    if (!indexable(collection.type)) collection = opened(collection);
    line("FOR EACH " + (key != value ? spelled(key) + ", " : std::string()) + spelled(value) + " IN " +
         collection.text);
    loop_body();
    line("NEXT");
  }

  /* DO WHILE over its own counter, counted first so that LOOP cannot skip the count. */
  void while_statement() {
    if (while_counter_ >= 2 || body_ == BodyKind::kMethod) return print();
    const std::string counter = "w" + std::to_string(++while_counter_);
    line(counter + " = 0");
    std::string test =
        counter + " < " + std::to_string(in_.chance(10) ? 20 + in_.below(200) : 1 + in_.below(4));
    if (in_.chance(30)) test += (in_.chance(50) ? " AND " : " .AND. ") + condition(1).text;
    line("DO WHILE " + test);
    line("  " + counter + " = " + counter + " + 1");
    loop_body();
    line("ENDDO");
    --while_counter_;
  }

  /* TRY with CATCH, FINALLY or both. Inside a loop its blocks often RETURN and its FINALLY often leaves
   * the loop or goes on with it, which abandons the RETURN (or the error) on its way out: the frame then
   * goes on and ends by another RETURN, as if the first had never run. `leaving`: the shape that does
   * so for certain (short blocks, a plain value returned, a FINALLY that ends in loop control). */
  void try_statement(bool leaving = false) {
    const bool in_loop = loop_depth_ > 0;
    line("TRY");
    protected_block(leaving ? static_cast<int>(in_.below(2)) : 1 + static_cast<int>(in_.below(3)),
                    in_loop && (leaving || in_.chance(50)), leaving);
    /* 0: CATCH, 1: CATCH and FINALLY, 2: FINALLY */
    const uint32_t shape = leaving ? 1 + in_.below(2) : in_.below(3);
    if (shape < 2) {
      const bool named = !in_.chance(20);
      const std::string name = "e" + std::to_string(++catch_count_);
      line(named ? "CATCH " + name : "CATCH");
      if (named) {
        line("  ? \"caught\", " + name);
        scope_.push_back(Variable{name, Type::kObject, Type::kOpen, false});
      }
      protected_block(static_cast<int>(in_.below(3)), in_loop && in_.chance(25), leaving);
      if (named) scope_.pop_back();
    }
    if (shape > 0) {
      line("FINALLY");
      ++nesting_;
      Indent body(indent_);
      block(leaving ? static_cast<int>(in_.below(2)) : 1 + static_cast<int>(in_.below(2)));
      if (in_loop && (leaving || in_.chance(60))) leave_loop(in_.chance(50));
      --nesting_;
    }
    line("ENDTRY");
  }

  /* A nested block of `count` statements, closed by a RETURN (maybe under a condition) when `returns`;
   * `plain`: of a literal, which cannot fail. */
  void protected_block(int count, bool returns, bool plain) {
    ++nesting_;
    Indent body(indent_);
    block(count);
    if (returns && in_.chance(50)) {
      early_return(plain);
    } else if (returns) {
      line("IF " + condition(1).text);
      {
        Indent inner(indent_);
        early_return(plain);
      }
      line("ENDIF");
    }
    --nesting_;
  }

  /* A loop that runs one to three times, its body opened by the leaving TRY shape (try_statement). */
  void loop_left_by_finally() {
    const std::string rounds = std::to_string(1 + in_.below(3));
    const uint32_t kind = in_.below(3);
    if (kind == 0 || kind == 1) {
      const auto targets = variables([](const Variable& v) {
        return v.writable && v.slot && v.type == Type::kOpen && (v.role == Type::kOpen || numeric(v.role));
      });
      if (targets.empty()) return print();
      const std::string name = spelled(in_.pick(targets)->name);
      line(kind == 0 ? "FOR " + name + " = 1 TO " + rounds
                     : "FOR EACH " + name + " IN [" + std::string(in_.pick(kEachRounds)) + "]");
      loop_body(true);
      return line("NEXT");
    }
    if (while_counter_ >= 2 || body_ == BodyKind::kMethod) return print();
    const std::string counter = "w" + std::to_string(++while_counter_);
    line(counter + " = 0");
    line("DO WHILE " + counter + " < " + rounds);
    line("  " + counter + " = " + counter + " + 1");
    loop_body(true);
    line("ENDDO");
    --while_counter_;
  }

  void loop_control() { leave_loop(false); }

  /* EXIT, LOOP or BREAK, under a condition unless `always`. */
  void leave_loop(bool always) {
    const std::string control = in_.pick(kLoopControls);
    if (always) return line(control);
    line("IF " + condition(1).text);
    line("  " + control);
    line("ENDIF");
  }

  void early_return(bool plain = false) {
    if (body_ == BodyKind::kMethod && !result_typed_ && in_.chance(30)) return line("RETURN");
    if (plain && result_ != Type::kNull) return line("RETURN " + returned(literal_of(result_)).text);
    final_return();
  }

  void call_statement() {
    switch (in_.below(5)) {
      case 0:
        if (!routines_.empty()) return line(routine_call(in_.pick(routines_)).text);
        return print();
      case 1:
        return line(builtin_call(mutating_builtin(), 2).text);
      case 2:
        return line(method_call(2).text);
      case 3:
        return line(block_call(2).text);
      default:
        return line(builtin_call(in_.pick(builtins()), 2).text);
    }
  }

  /* ---- Values for a role ------------------------------------------------------------------------------ */

  Expr value_of(Type role, int depth) {
    if (in_.chance(2)) role = pick_role(); /* a value of another role, for the errors it meets */
    if (depth <= 0 || in_.chance(30)) return leaf_of(role);
    if (!fresh_ && in_.chance(12)) return shared_value(role, depth);
    switch (role) {
      case Type::kInteger:
      case Type::kNumber:
      case Type::kDecimal:
        return number_of(role, depth);
      case Type::kString:
        return text_value(depth);
      case Type::kLogical:
        return condition(depth);
      case Type::kArray:
        return array_value(depth);
      case Type::kMap:
        return map_value(depth);
      case Type::kObject:
        return new_object(depth);
      case Type::kBlock:
        return code_block(1, depth);
      default:
        return value_of(pick_role(), depth - 1);
    }
  }

  /* Values any role may get: calls, element reads, code-block results, groupings. */
  Expr shared_value(Type role, int depth) {
    switch (in_.below(6)) {
      case 0: {
        const Signature* routine = routine_with_result(role);
        if (routine != nullptr) return routine_call(*routine);
        break;
      }
      case 1:
        return element(depth);
      case 2:
        return method_call(depth);
      case 3:
        return block_call(depth);
      case 4: {
        Expr inner = value_of(role, depth - 1);
        inner.text = "(" + inner.text + ")";
        return inner;
      }
      default:
        if (this_class_ != nullptr) return this_value(role);
        break;
    }
    return leaf_of(role);
  }

  /* A variable of the role, else a literal of it. */
  Expr leaf_of(Type role) {
    const auto fitting = variables_with_role(role);
    if (!fitting.empty() && !fresh_ && in_.chance(65)) {
      const Variable& v = *in_.pick(fitting);
      return Expr{spelled(v.name), v.type};
    }
    return literal_of(role);
  }

  std::vector<const Variable*> variables_with_role(Type role) const {
    std::vector<const Variable*> found;
    for (const Variable& v : scope_)
      if ((v.role == role || role == Type::kOpen) && v.name != excluded_) found.push_back(&v);
    return found;
  }

  Expr literal_of(Type role) {
    switch (role) {
      case Type::kInteger:
        return Expr{in_.chance(70) ? in_.pick(kSmallIntegers) : in_.pick(kIntegers), Type::kInteger, true};
      case Type::kNumber:
        return Expr{in_.pick(kNumbers), Type::kNumber, true};
      case Type::kDecimal:
        return Expr{in_.pick(kDecimals), Type::kDecimal};
      case Type::kString:
        return Expr{in_.pick(kStrings), Type::kString};
      case Type::kLogical:
        return Expr{in_.chance(50) ? ".T." : ".F.", Type::kLogical, true};
      case Type::kArray:
        return Expr{in_.pick(kArrays), Type::kArray};
      case Type::kMap:
        return Expr{in_.pick(kMaps), Type::kMap};
      case Type::kObject:
        return declared_classes() == 0 ? Expr{"NULL", Type::kNull} : new_object(-1);
      case Type::kBlock:
        return Expr{in_.pick(kBlocks), Type::kBlock};
      default:
        return in_.chance(20) ? Expr{"NULL", Type::kNull} : literal_of(pick_role());
    }
  }

  /* The expression as an ANY value, through the identity routine. */
  static Expr opened(const Expr& e) {
    if (e.type == Type::kOpen && !e.constant) return e;
    return Expr{"Id(" + e.text + ")"};
  }

  static Type numeric_result(const std::string& op, Type a, Type b) {
    if (a == Type::kOpen || b == Type::kOpen) return Type::kOpen;
    if (a == Type::kDecimal || b == Type::kDecimal) return Type::kDecimal;
    if (a == Type::kNumber || b == Type::kNumber || op == "/") return Type::kNumber;
    return Type::kInteger;
  }

  Expr number_of(Type role, int depth) {
    switch (in_.below(5)) {
      case 0:
      case 1:
      case 2:
        return arithmetic(role, depth);
      case 3:
        return unary(role, depth);
      default:
        if (role == Type::kInteger && in_.chance(15)) return collector_counter();
        return builtin_call(builtin_for(role), depth);
    }
  }

  /* One of the collector's counters, which every path must keep the same; the runtime's id is left
   * out, it differs from run to run. */
  Expr collector_counter() {
    static constexpr const char* kCounters[] = {"liveObjects",       "liveCells",
                                                "trackedBytes",      "peakTrackedBytes",
                                                "strongHandles",     "weakReferences",
                                                "executionContexts", "metadataObjects",
                                                "nativeResources",   "nativeModules",
                                                "collections",       "cycleNodesCollected",
                                                "finalizersRun",     "allocationsSinceCollection"};
    return Expr{std::string("GCSTATS()[\"") + in_.pick(kCounters) + "\"]"};
  }

  Expr arithmetic(Type role, int depth) {
    const std::string op = in_.pick(kArithmetic);
    Expr left = value_of(role, depth - 1);
    Expr right = value_of(in_.chance(80) ? role : Type::kInteger, depth - 1);
    if (!open_or_numeric(left.type)) left = opened(left);
    if (!open_or_numeric(right.type)) right = opened(right);
    if (mixes_exact_and_binary(left.type, right.type)) right = opened(right);
    /* a constant divisor could fold to zero, which the compiler refuses */
    if ((op == "/" || op == "%") && right.constant) right = opened(right);
    Expr result{"(" + left.text + " " + op + " " + right.text + ")",
                numeric_result(op, left.type, right.type)};
    result.constant = left.constant && right.constant;
    return result;
  }

  Expr unary(Type role, int depth) {
    Expr operand = value_of(role, depth - 1);
    if (!open_or_numeric(operand.type)) operand = opened(operand);
    return Expr{std::string(in_.chance(80) ? "-" : "+") + "(" + operand.text + ")", operand.type,
                operand.constant};
  }

  Expr text_value(int depth) {
    switch (in_.below(4)) {
      case 0: {
        Expr left = value_of(Type::kString, depth - 1);
        Expr right = value_of(in_.chance(80) ? Type::kString : pick_role(), depth - 1);
        if (left.type != Type::kOpen && left.type != Type::kString) left = opened(left);
        if (right.type != Type::kOpen && right.type != Type::kString) right = opened(right);
        const bool strings = left.type == Type::kString && right.type == Type::kString;
        return Expr{"(" + left.text + " + " + right.text + ")", strings ? Type::kString : Type::kOpen};
      }
      case 1:
        return Expr{"STR(" + value_of(numeric_role(), depth - 1).text + ")", Type::kString};
      default:
        return builtin_call(builtin_for(Type::kString), depth);
    }
  }

  Type numeric_role() {
    static constexpr Type kNumeric[] = {Type::kInteger, Type::kInteger, Type::kNumber, Type::kDecimal};
    return in_.pick(kNumeric);
  }

  Expr comparison(int depth) {
    const std::string op = in_.pick(kComparisons);
    const bool ordering = (op[0] == '<' || op[0] == '>') && op != "<>";
    /* only numbers and texts have an order */
    const Type role = in_.chance(70)               ? numeric_role()
                      : ordering && in_.chance(90) ? Type::kString
                                                   : pick_role();
    Expr left = value_of(role, depth - 1);
    Expr right = value_of(in_.chance(85) ? role : pick_role(), depth - 1);
    if (mixes_exact_and_binary(left.type, right.type)) right = opened(right);
    if (ordering && left.type != Type::kOpen && right.type != Type::kOpen &&
        !(numeric(left.type) && numeric(right.type)) &&
        !(left.type == Type::kString && right.type == Type::kString)) {
      right = opened(right);
    }
    Expr result{"(" + left.text + " " + op + " " + right.text + ")", Type::kLogical};
    result.constant = left.constant && right.constant;
    return result;
  }

  Expr condition(int depth) {
    if (depth <= 0) return literal_of(Type::kLogical);
    switch (in_.below(10)) {
      case 0: {
        const Expr value = leaf_of(in_.chance(90) ? Type::kLogical : pick_role());
        return open_or_logical(value.type) ? value : opened(value);
      }
      case 1:
      case 2:
        return logical(depth);
      case 3:
        return builtin_call(builtin_for(Type::kLogical), depth);
      default:
        return comparison(depth);
    }
  }

  Expr logical(int depth) {
    if (in_.chance(30)) {
      Expr operand = condition(depth - 1);
      if (!open_or_logical(operand.type)) operand = opened(operand);
      return Expr{std::string(in_.chance(50) ? "(NOT " : "(.NOT. ") + operand.text + ")", Type::kLogical,
                  operand.constant};
    }
    Expr left = condition(depth - 1);
    Expr right = condition(depth - 1);
    if (!open_or_logical(left.type)) left = opened(left);
    if (!open_or_logical(right.type)) right = opened(right);
    return Expr{"(" + left.text + " " + in_.pick(kLogicalOperators) + " " + right.text + ")", Type::kLogical,
                left.constant && right.constant};
  }

  Expr array_value(int depth) {
    if (in_.chance(25)) return builtin_call(builtin_for(Type::kArray), depth);
    const int count = static_cast<int>(in_.below(5));
    const Type role = pick_role();
    std::vector<std::string> elements;
    for (int e = 0; e < count; ++e)
      elements.push_back(value_of(in_.chance(60) ? role : pick_role(), depth - 1).text);
    return Expr{"[" + joined(elements) + "]", Type::kArray};
  }

  Expr map_value(int depth) {
    if (in_.chance(10)) return builtin_call(builtin_for(Type::kJson), depth);
    const int count = static_cast<int>(in_.below(4));
    std::vector<std::string> entries;
    for (int e = 0; e < count; ++e) {
      const std::string key = in_.chance(85) ? in_.pick(kKeys) : value_of(pick_role(), 0).text;
      entries.push_back(key + ": " + value_of(in_.chance(15) ? Type::kBlock : pick_role(), depth - 1).text);
    }
    return Expr{"{" + joined(entries) + "}", Type::kMap};
  }

  std::string array_index() {
    if (in_.chance(85)) return in_.pick(kIndexes);
    return opened(value_of(Type::kInteger, 1)).text;
  }

  std::string member_for(Type role) {
    if (role == Type::kObject && !properties_.empty() && in_.chance(85))
      return spelled(in_.pick(properties_).name);
    return in_.pick(kMemberNames);
  }

  /* An element of a container variable or value: arr[i], map[key], map.name, obj.Qn. */
  Expr element(int depth) {
    static constexpr Type kContainers[] = {Type::kArray, Type::kMap, Type::kObject};
    Type container = in_.pick(kContainers);
    if (container == Type::kObject && classes_.empty()) container = Type::kMap;
    Expr target = value_of(container, depth - 1);
    if (container == Type::kArray) {
      if (!indexable(target.type)) target = opened(target);
      return Expr{target.text + "[" + array_index() + "]"};
    }
    if (!has_members(target.type)) target = opened(target);
    if (container == Type::kMap && in_.chance(50)) {
      if (!indexable(target.type)) target = opened(target);
      return Expr{target.text + "[" + in_.pick(kKeys) + "]"};
    }
    return Expr{target.text + "." + member_for(container)};
  }

  const Property& this_property() {
    return properties_[static_cast<size_t>(in_.pick(this_class_->properties))];
  }

  /* THIS, THIS.Qn or a bare property name, which a code block cannot reach (it has no receiver). */
  Expr this_value(Type role) {
    if (this_class_->properties.empty() || (role == Type::kObject && in_.chance(50)))
      return Expr{"THIS", Type::kObject};
    const Property& property = this_property();
    if (code_blocks_open_ > 0 || in_.chance(70)) return Expr{"THIS." + spelled(property.name)};
    /* a bare name has the property's declared type */
    return Expr{spelled(property.name), property.typed ? property.role : Type::kOpen};
  }

  /* Values for the roles; below depth 0 literals that make no object, whose Init could want objects
   * that want objects in turn, nesting past the parser's limit. */
  std::vector<std::string> arguments(const std::vector<Type>& roles, int depth) {
    std::vector<std::string> values;
    for (Type role : roles) {
      const bool flat = depth < 0 && (role == Type::kObject || role == Type::kOpen);
      values.push_back(flat ? "NULL" : depth < 0 ? literal_of(role).text : value_of(role, depth - 1).text);
    }
    /* now and then one more or one less (refused at run time for methods and code blocks) */
    if (in_.chance(3)) {
      if (!values.empty() && in_.chance(50)) {
        values.pop_back();
      } else {
        values.push_back(literal_of(pick_role()).text);
      }
    }
    return values;
  }

  const Signature* routine_with_result(Type role) {
    std::vector<const Signature*> fitting;
    for (const Signature& r : routines_)
      if (!r.procedure && (r.result == role || role == Type::kOpen)) fitting.push_back(&r);
    return fitting.empty() ? nullptr : in_.pick(fitting);
  }

  /* The depth argument shrinks inside routines; elsewhere it starts small. */
  std::string depth_argument() {
    if (body_ == BodyKind::kRoutine) return "n - 1";
    if (body_ == BodyKind::kMain) return std::to_string(in_.below(4));
    return "0";
  }

  /* User routines take exactly their parameters: the compiler checks the count. */
  Expr routine_call(const Signature& routine) {
    std::vector<std::string> values{depth_argument()};
    for (Type role : routine.parameters) values.push_back(value_of(role, 1).text);
    return Expr{spelled(routine.name) + "(" + joined(values) + ")",
                routine.typed ? routine.result : Type::kOpen};
  }

  const Builtin& builtin_for(Type result) {
    std::vector<const Builtin*> fitting;
    for (const Builtin& b : builtins())
      if (b.result == result) fitting.push_back(&b);
    return fitting.empty() ? in_.pick(builtins()) : *in_.pick(fitting);
  }

  const Builtin& mutating_builtin() {
    static constexpr const char* kMutating[] = {"AADD",   "ASET",      "AINS",       "ADEL",
                                                "MAPSET", "MAPREMOVE", "SETPROPERTY"};
    const std::string name = in_.pick(kMutating);
    for (const Builtin& b : builtins())
      if (name == b.name) return b;
    return builtins().front();
  }

  Expr builtin_call(const Builtin& builtin, int depth) {
    std::vector<std::string> values;
    for (size_t a = 0; a < builtin.arguments.size(); ++a)
      values.push_back(builtin_argument(builtin, a, depth).text);
    std::string name = builtin.name;
    if (in_.chance(10)) {
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return Expr{name + "(" + joined(values) + ")", builtin.result};
  }

  /* Arguments that mostly fit the built-in, so that its work rather than its checks runs. */
  Expr builtin_argument(const Builtin& builtin, size_t position, int depth) {
    const std::string name = builtin.name;
    const Type role = builtin.arguments[position];
    if (name == "JSONDECODE" && in_.chance(70)) return Expr{in_.pick(kJsonTexts), Type::kString};
    if ((name == "VAL" || name == "DECIMAL") && role == Type::kString && in_.chance(80))
      return Expr{in_.pick(kNumberTexts), Type::kString};
    if (role == Type::kInteger && (name == "ASET" || name == "AINS" || name == "ADEL"))
      return Expr{in_.pick(kIndexes), Type::kInteger, true};
    if (role == Type::kInteger && name == "STR")
      return Expr{std::to_string(in_.below(12)), Type::kInteger, true};
    if (role == Type::kString && position == 1) {
      if (name == "HASPROPERTY" || name == "GETPROPERTY" || name == "SETPROPERTY" || name == "HASMETHOD") {
        if (!properties_.empty() && in_.chance(70))
          return Expr{"\"" + in_.pick(properties_).name + "\"", Type::kString};
        if (!methods_.empty() && in_.chance(70))
          return Expr{"\"" + in_.pick(methods_).name + "\"", Type::kString};
      }
      return Expr{in_.pick(kKeys), Type::kOpen};
    }
    if (role == Type::kBlock) return code_block(1, depth);
    if (name == "JSONENCODE") {
      /* a fresh tree: an array that holds one array twice, level after level, would encode to text
       * that doubles with every level */
      const bool was_fresh = fresh_;
      fresh_ = true;
      const Expr value = value_of(role, depth - 1);
      fresh_ = was_fresh;
      return value;
    }
    return value_of(role, depth - 1);
  }

  Expr method_call(int depth) {
    if (in_.chance(20)) return map_member_call(depth);
    Expr target = this_class_ != nullptr && in_.chance(40) ? Expr{"THIS", Type::kObject}
                                                           : value_of(Type::kObject, depth - 1);
    if (!has_members(target.type)) target = opened(target);
    const size_t callable = std::min(methods_.size(), method_limit_);
    if (callable == 0 || in_.chance(4)) return Expr{target.text + ".Missing()"};
    const Signature& method = methods_[in_.below(callable)];
    return Expr{target.text + "." + spelled(method.name) + "(" + joined(arguments(method.parameters, depth)) +
                ")"};
  }

  /* A code block stored in a map, called as its member. */
  Expr map_member_call(int depth) {
    const std::vector<Type> one{Type::kInteger};
    Expr target = in_.chance(50)
                      ? leaf_of(Type::kMap)
                      : Expr{"{\"k\": " + code_block(1, depth).text + ", \"name\": 1}", Type::kMap};
    if (!has_members(target.type)) target = opened(target);
    return Expr{target.text + "." + in_.pick(kMemberNames) + "(" + joined(arguments(one, depth)) + ")"};
  }

  Expr new_object(int depth) {
    if (declared_classes() == 0) return Expr{"{\"k\": 1}", Type::kMap};
    const ClassInfo& info = classes_[in_.below(declared_classes())];
    const std::vector<Type> none;
    const std::vector<std::string> values = arguments(info.has_init ? info.init.parameters : none, depth);
    return Expr{"NEW " + spelled(info.name) + "(" + joined(values) + ")", Type::kObject};
  }

  /* Inside a class declaration only the classes before it may be made: an Init that makes its own
   * class would recurse without end. */
  size_t declared_classes() const {
    if (this_class_ == nullptr) return classes_.size();
    return static_cast<size_t>(this_class_ - classes_.data());
  }

  /* {|b..| body}: mostly one parameter, the count that calls through a CODEBLOCK variable pass. */
  Expr code_block(int parameters, int depth) {
    if (in_.chance(8)) parameters = static_cast<int>(in_.below(3));
    std::vector<std::string> names;
    const size_t before = scope_.size();
    const int base = ++block_count_ * 10;
    for (int p = 0; p < parameters; ++p) {
      names.push_back("b" + std::to_string(base + p));
      scope_.push_back(Variable{names.back(), Type::kOpen, Type::kInteger, false});
    }
    ++code_blocks_open_;
    const Expr body = value_of(pick_role(), depth - 1);
    --code_blocks_open_;
    scope_.resize(before);
    return Expr{"{|" + joined(names) + "| " + body.text + "}", Type::kBlock};
  }

  /* A call through a variable (which may hold anything), through EVAL or of a block literal. */
  Expr block_call(int depth) {
    const std::vector<Type> one{Type::kInteger};
    if (in_.chance(50)) {
      const auto blocks = variables([](const Variable& v) {
        return v.role == Type::kBlock && (v.type == Type::kOpen || v.type == Type::kBlock);
      });
      if (!blocks.empty()) {
        const std::string name = spelled(in_.pick(blocks)->name);
        return Expr{name + "(" + joined(arguments(one, depth)) + ")"};
      }
    }
    const Expr block = in_.chance(50) ? leaf_of(Type::kBlock) : code_block(1, depth);
    const std::vector<std::string> rest = arguments(one, depth);
    return Expr{"EVAL(" +
                (block.type == Type::kBlock || block.type == Type::kOpen ? block.text : opened(block).text) +
                (rest.empty() ? "" : ", " + joined(rest)) + ")"};
  }

  ByteSource in_;
  std::string out_;
  int indent_ = 0;
  std::vector<Variable> globals_;
  std::vector<ClassInfo> classes_;
  std::vector<Property> properties_; /* Q1, Q2, ... of every class */
  std::vector<Signature> methods_;   /* M1, M2, ... of every class */
  std::vector<Signature> routines_;

  /* the body being written */
  BodyKind body_ = BodyKind::kMain;
  Type result_ = Type::kOpen; /* kNull: a procedure */
  bool result_typed_ = false;
  ClassInfo* this_class_ = nullptr;
  size_t method_limit_ = 0; /* methods_ callable from the body: those before it */
  std::vector<Variable> scope_;
  int loop_depth_ = 0;
  int nesting_ = 0;
  int catch_count_ = 0;
  int block_count_ = 0;
  int code_blocks_open_ = 0;
  int while_counter_ = 0;
  int statement_budget_ = 0;
  bool fresh_ = false;   /* values read no variables and call nothing that could hand out a shared one */
  std::string excluded_; /* a variable values do not read */
};

}  // namespace

std::string generate_program(const uint8_t* data, size_t size) {
  return Generator(data, size).program();
}

}  // namespace vmfuzz
