// The module linker over real bytecode modules: policy checks, bindings, resolution, errors and the dump.
#include "program/linker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "program/bytecode_module.h"
#include "support/module_fixture.h"

namespace {

using fixture::Export;
using fixture::Import;
using fixture::LinkerPtr;
using fixture::make_module;
using fixture::ModulePtr;
using fixture::ModuleSpec;

// Holds copies of the code and message, so a result can outlive the error record it was read from.
struct LinkResult {
  uint32_t status;
  std::string code;
  std::string message;
};

// Ties the C error record to a scope: it is initialised before use and its message is freed on
// every way out, including a fatal assertion.
class LinkError {
 public:
  LinkError() { yl_vm_link_error_init(&error_); }
  ~LinkError() { yl_vm_link_error_free(&error_); }
  YLVmLinkError* get() { return &error_; }
  // Callers put the linker call in the argument, as in error.result(add(...)). The argument is
  // evaluated before this body runs, so the record is already filled when it is read. A null
  // message becomes an empty string.
  LinkResult result(uint32_t status) const {
    return {status, error_.code, error_.message ? error_.message : ""};
  }

 private:
  YLVmLinkError error_;
};

std::string dump(const YLVmLinker* linker) {
  return fixture::capture([&](FILE* stream) { yl_vm_linker_dump(linker, stream); });
}

// The dump shows only the first 16 characters of a module id, so expected dumps are put together
// from this prefix.
std::string id_prefix(const YLBytecodeModule* module) {
  char hex[65];
  yl_bytecode_module_id_hex(module, hex);
  return std::string(hex, 16);
}

// Each call gets a fresh error record, so a success cannot show the message of an earlier failure.
LinkResult add(YLVmLinker* linker, const ModulePtr& module) {
  LinkError error;
  return error.result(yl_vm_linker_add_module(linker, module.get(), error.get()));
}

LinkResult link(YLVmLinker* linker) {
  LinkError error;
  return error.result(yl_vm_linker_link(linker, error.get()));
}

// Success is written as status 0 with an empty code and message, which also checks that the linker
// leaves the record empty when nothing went wrong.
void expect_result(const LinkResult& actual, uint32_t status, const char* code, const std::string& message) {
  EXPECT_EQ(actual.status, status);
  EXPECT_EQ(actual.code, code);
  EXPECT_EQ(actual.message, message);
}

TEST(Linker, NewLinkerBindsEveryBuiltinUnderBothCoreNames) {
  LinkerPtr linker(yl_vm_linker_create(nullptr, nullptr));
  ASSERT_NE(linker, nullptr);
  // These 322 bindings exist before anything is bound or added. A change to the set the linker
  // binds by itself shifts the number here and in the other dumps, including the total with native
  // modules.
  EXPECT_EQ(dump(linker.get()), "Qarvi module linker: 0 modules, 322 bindings, state=unlinked\n");
  // The spellings vary in case and cover both core names. All of them lead to the same runtime
  // module, qarvi.core, and to the upper-case symbol, whatever the caller typed.
  for (const char* module_name : {"YLANG.CORE", "qarvi.core", "Qarvi.Core"}) {
    YLVmResolvedImport out;
    ASSERT_TRUE(yl_vm_linker_resolve(linker.get(), module_name, "len", YL_MODULE_SYMBOL_BUILTIN, &out));
    EXPECT_EQ(out.kind, (uint32_t)YL_MODULE_SYMBOL_BUILTIN);
    // A builtin has no bytecode module behind it, so callers must go by the kind before they use
    // this pointer.
    EXPECT_EQ(out.module, nullptr);
    EXPECT_STREQ(out.runtime_module, "qarvi.core");
    EXPECT_STREQ(out.runtime_symbol, "LEN");
    EXPECT_STREQ(out.local_name, "LEN");
    EXPECT_EQ(out.target_id, 0u);
  }
  YLVmResolvedImport out;
  // The kind is part of the lookup: len is known under qarvi.core as a builtin, but not as a
  // native routine.
  EXPECT_FALSE(yl_vm_linker_resolve(linker.get(), "qarvi.core", "len", YL_MODULE_SYMBOL_NATIVE, &out));
  EXPECT_FALSE(yl_vm_linker_resolve(linker.get(), "other.core", "len", YL_MODULE_SYMBOL_BUILTIN, &out));
}

TEST(Linker, EmptyLinkerLinks) {
  LinkerPtr linker(yl_vm_linker_create(nullptr, nullptr));
  // With no modules there are no imports to resolve, so linking succeeds and still moves the state
  // to linked.
  expect_result(link(linker.get()), 0, "", "");
  EXPECT_TRUE(yl_vm_linker_is_linked(linker.get()));
  EXPECT_EQ(dump(linker.get()), "Qarvi module linker: 0 modules, 322 bindings, state=linked\n");
}

TEST(Linker, RefusesShortConfiguration) {
  YLVmLinkerConfig config;
  yl_vm_linker_config_init(&config);
  // The default allows every capability bit, so modules are turned away for their capabilities
  // only when a test narrows this mask.
  EXPECT_EQ(config.allowed_capabilities, ~0ull);
  // The init call fills in the structure size; a smaller value stands for a caller built against a
  // shorter structure.
  config.struct_size = 39;
  LinkError error;
  EXPECT_EQ(yl_vm_linker_create(&config, error.get()), nullptr);
  // Creation returns a pointer and not a status, so the status is read back from the error record.
  expect_result(error.result(error.get()->status), 1, "YLL6001",
                "linker configuration has an incompatible structure size");
}

TEST(Linker, BindingRules) {
  LinkerPtr linker(yl_vm_linker_create(nullptr, nullptr));
  // The cases run in order on one linker, and later ones depend on bindings left by earlier ones.
  // Lambdas without captures convert to plain function pointers, so each row can call a different
  // bind function.
  struct Case {
    uint32_t (*bind)(YLVmLinker*, YLVmLinkError*);
    uint32_t status;
    const char* code;
    const char* message;
  } cases[] = {
      {[](YLVmLinker* l, YLVmLinkError* e) {
         return yl_vm_linker_bind_builtin(l, "my.core", "Shout", "UPPER", e);
       },
       0, "", ""},
      {[](YLVmLinker* l, YLVmLinkError* e) {
         // This is refused because the row before it registered the same name in another case. The
         // message quotes the spelling of the refused attempt, not the registered one.
         return yl_vm_linker_bind_builtin(l, "MY.CORE", "shout", "UPPER", e);
       },
       4, "YLL6004", "binding 'MY.CORE::shout' is already registered"},
      {[](YLVmLinker* l, YLVmLinkError* e) {
         return yl_vm_linker_bind_builtin(l, "my.core", "", "UPPER", e);
       },
       1, "YLL6001", "binding names must be nonempty"},
      {[](YLVmLinker* l, YLVmLinkError* e) {
         return yl_vm_linker_bind_native(l, "gfx", "Draw", nullptr, "draw", e);
       },
       1, "YLL6001", "native runtime module name is required"},
      // The same names as a builtin binding are free for a native one.
      {[](YLVmLinker* l, YLVmLinkError* e) {
         // Refused for its empty runtime symbol. The next row then binds the same names, so a
         // refused attempt leaves nothing behind.
         return yl_vm_linker_bind_native(l, "my.core", "Shout", "libgfx", "", e);
       },
       1, "YLL6001", "binding names must be nonempty"},
      {[](YLVmLinker* l, YLVmLinkError* e) {
         return yl_vm_linker_bind_native(l, "my.core", "Shout", "libgfx", "shout", e);
       },
       0, "", ""},
  };
  for (const Case& c : cases) {
    LinkError error;
    expect_result(error.result(c.bind(linker.get(), error.get())), c.status, c.code, c.message);
  }
  YLVmResolvedImport out;
  // One name now has two bindings, and the requested kind decides which is returned: libgfx and
  // shout for native, qarvi.core and UPPER for builtin.
  ASSERT_TRUE(yl_vm_linker_resolve(linker.get(), "MY.core", "SHOUT", YL_MODULE_SYMBOL_NATIVE, &out));
  EXPECT_STREQ(out.runtime_module, "libgfx");
  EXPECT_STREQ(out.runtime_symbol, "shout");
  ASSERT_TRUE(yl_vm_linker_resolve(linker.get(), "my.core", "shout", YL_MODULE_SYMBOL_BUILTIN, &out));
  // The runtime module of a builtin is qarvi.core even when it was bound under another name, here
  // my.core.
  EXPECT_STREQ(out.runtime_module, "qarvi.core");
  EXPECT_STREQ(out.runtime_symbol, "UPPER");
  // Without an error record a refused binding answers 1.
  EXPECT_EQ(yl_vm_linker_bind_builtin(linker.get(), "my.core", "shout", "UPPER", nullptr), 1u);
}

TEST(Linker, AddModulePolicy) {
  YLVmLinkerConfig config;
  yl_vm_linker_config_init(&config);
  // Allows bits 0 and 1 only. The db module needs 0x80, and 0x80 & ~0x3 is still 0x80, which is
  // the denied mask the message prints.
  config.allowed_capabilities = 0x3;
  LinkerPtr linker(yl_vm_linker_create(&config, nullptr));
  ModulePtr app = make_module({"App"});
  // Differs from the first module in both case and version. Neither helps: a linker holds one
  // module per name, compared without case.
  ModulePtr app_again = make_module({"app", "2.0.0"});
  ModulePtr postgres = make_module({"db", "1.0.0", 0x80});
  expect_result(add(linker.get(), app), 0, "", "");
  expect_result(add(linker.get(), app_again), 3, "YLL6003", "module name 'app' is already loaded");
  expect_result(add(linker.get(), postgres), 7, "YLL6007",
                "module 'db' requires denied capability bits 0x0000000000000080");
  LinkError error;
  expect_result(error.result(yl_vm_linker_add_module(linker.get(), nullptr, error.get())), 1, "YLL6001",
                "linker and bytecode module are required");
  // The two refused modules and the null one must not have been stored, so only App is counted.
  EXPECT_EQ(yl_vm_linker_module_count(linker.get()), 1u);
  EXPECT_EQ(yl_vm_linker_find_module(linker.get(), "APP"), app.get());
  const uint8_t* id = yl_bytecode_module_id(app.get());
  uint64_t high = 0, low = 0;
  // Packs the first 16 id bytes into two numbers, most significant byte first: bytes 0 to 7 go
  // into high and 8 to 15 into low. Leading bytes 01 02, for example, become 0x0102 after two
  // rounds.
  for (int i = 0; i < 8; ++i) {
    high = high << 8 | id[i];
    low = low << 8 | id[8 + i];
  }
  EXPECT_EQ(yl_vm_linker_find_module_by_id(linker.get(), high, low), app.get());
  // Changing only the low half must miss, which shows that both halves take part in the
  // comparison.
  EXPECT_EQ(yl_vm_linker_find_module_by_id(linker.get(), high, low + 1), nullptr);
}

// Carries the scripted answer into the verifier and the call count back out, since the callback
// has only its user pointer to reach the test.
struct VerifierLog {
  int calls = 0;
  bool answer = false;
  const char* reason = nullptr;
};

// A signature verifier that checks its arguments and then gives the scripted answer. The checks
// run inside the linker's call, so a failure here points to what the linker passed in.
bool record_verifier(const YLBytecodeModule*, const uint8_t*, const char* algorithm, const char* signer,
                     const uint8_t* signature, uint64_t length, void* user_data, char* message, size_t size) {
  auto* log = static_cast<VerifierLog*>(user_data);
  ++log->calls;
  EXPECT_STREQ(algorithm, "ed25519");
  EXPECT_STREQ(signer, "tester");
  // The signature comes as bytes with a length, so the string is built from both and does not rely
  // on a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(signature), length), "sig-bytes");
  EXPECT_EQ(size, 384u);
  // The buffer must start out empty: a verifier that writes no reason then adds nothing to the
  // linker's message, as the case without a reason below expects.
  EXPECT_EQ(message[0], '\0');
  // A null reason leaves the buffer untouched; with one, the linker appends it after a colon, as
  // in "'signed': bad key".
  if (log->reason) std::snprintf(message, size, "%s", log->reason);
  return log->answer;
}

TEST(Linker, SignaturePolicy) {
  ModulePtr unsigned_module = make_module({"plain"});
  ModulePtr signed_module = make_module({"signed", "1.0.0", 0, {}, {}, "sig-bytes"});
  // Requiring a signature asks only that one is present; requiring verification also needs a
  // verifier. An unsigned module is refused before the verifier is called, hence the zero calls. A
  // configured verifier runs on signed modules even when neither flag is set, and its refusal
  // counts.
  struct Case {
    bool require_signature;
    bool require_verification;
    bool with_verifier;
    // The callback writes its call count here, which is why the loop below takes the cases by
    // non-const reference.
    VerifierLog log;
    const ModulePtr* module;
    uint32_t status;
    const char* code;
    std::string message;
    int expected_calls;
  } cases[] = {
      {false, false, false, {}, &signed_module, 0, "", "", 0},
      {true, false, false, {}, &signed_module, 0, "", "", 0},
      {true,
       false,
       false,
       {},
       &unsigned_module,
       8,
       "YLL6008",
       "module 'plain' has no package signature metadata",
       0},
      {false,
       true,
       false,
       {},
       &signed_module,
       11,
       "YLL6009",
       "module 'signed' requires cryptographic verification, but no signature verifier is configured",
       0},
      {false,
       true,
       true,
       {},
       &unsigned_module,
       8,
       "YLL6008",
       "module 'plain' has no package signature metadata",
       0},
      {false,
       false,
       true,
       {0, false, nullptr},
       &signed_module,
       11,
       "YLL6009",
       "signature verification failed for module 'signed'",
       1},
      {false,
       false,
       true,
       {0, false, "bad key"},
       &signed_module,
       11,
       "YLL6009",
       "signature verification failed for module 'signed': bad key",
       1},
      {false, false, true, {0, true, nullptr}, &signed_module, 0, "", "", 1},
      {false, false, true, {0, true, nullptr}, &unsigned_module, 0, "", "", 0},
  };
  for (Case& c : cases) {
    YLVmLinkerConfig config;
    yl_vm_linker_config_init(&config);
    config.require_signature = c.require_signature;
    config.require_signature_verification = c.require_verification;
    if (c.with_verifier) {
      config.signature_verifier = record_verifier;
      // The log belongs to the case, so it outlives the linker created in the same round.
      config.user_data = &c.log;
    }
    LinkerPtr linker(yl_vm_linker_create(&config, nullptr));
    expect_result(add(linker.get(), *c.module), c.status, c.code, c.message);
    // The count separates a refusal by policy from one by the verifier, which may share a status:
    // both the missing verifier and the failed check give 11.
    EXPECT_EQ(c.log.calls, c.expected_calls) << c.message;
  }
}

TEST(Linker, ResolvesImportsAcrossModules) {
  LinkerPtr linker(yl_vm_linker_create(nullptr, nullptr));
  // Area and Log are the first and second exports, and the target ids expected below are 0 and 1
  // in that order.
  ModulePtr lib = make_module(
      {"lib", "1.4.0", 0, {{"Area", YL_MODULE_SYMBOL_FUNCTION}, {"Log", YL_MODULE_SYMBOL_PROCEDURE}}});
  // The first import is spelt LIB and area on purpose, and its range >=1.2 <2 admits version
  // 1.4.0. Gone is optional, so its absence does not stop the link.
  ModulePtr app = make_module({"app",
                               "1.0.0",
                               0,
                               {},
                               {{"LIB", "area", YL_MODULE_SYMBOL_FUNCTION, ">=1.2 <2"},
                                {"lib", "Log", YL_MODULE_SYMBOL_PROCEDURE},
                                {"qarvi.core", "Upper", YL_MODULE_SYMBOL_BUILTIN},
                                {"lib", "Gone", YL_MODULE_SYMBOL_FUNCTION, "", true}}});
  // The importing module is added first; nothing is resolved until both are in and link runs.
  expect_result(add(linker.get(), app), 0, "", "");
  expect_result(add(linker.get(), lib), 0, "", "");
  expect_result(link(linker.get()), 0, "", "");

  YLVmResolvedImport out;
  ASSERT_TRUE(yl_vm_linker_resolve_import(linker.get(), app.get(), 0, &out));
  EXPECT_EQ(out.module, lib.get());
  EXPECT_STREQ(out.module_name, "lib");
  // The answer uses the exporter's spelling, Area, although the import says area.
  EXPECT_STREQ(out.symbol, "Area");
  EXPECT_STREQ(out.local_name, "Area");
  EXPECT_EQ(out.target_id, 0u);
  ASSERT_TRUE(yl_vm_linker_resolve_import(linker.get(), app.get(), 1, &out));
  EXPECT_EQ(out.target_id, 1u);
  ASSERT_TRUE(yl_vm_linker_resolve_import(linker.get(), app.get(), 2, &out));
  EXPECT_STREQ(out.runtime_symbol, "UPPER");
  // Index 3 is the optional import that found nothing. The next two checks ask past the end of a
  // list: app has four imports, so 4 is out of range, and lib has none.
  EXPECT_FALSE(yl_vm_linker_resolve_import(linker.get(), app.get(), 3, &out));
  EXPECT_FALSE(yl_vm_linker_resolve_import(linker.get(), app.get(), 4, &out));
  EXPECT_FALSE(yl_vm_linker_resolve_import(linker.get(), lib.get(), 0, &out));

  // The dump prints import names as the importing module spells them, so area stays in lower case
  // here. Adding modules leaves the binding count at 322, because exports are not counted as
  // bindings.
  EXPECT_EQ(dump(linker.get()),
            "Qarvi module linker: 2 modules, 322 bindings, state=linked\n"
            "  module app 1.0.0 id=" +
                id_prefix(app.get()) +
                " imports=4 exports=0 capabilities=0x0000000000000000\n"
                "  module lib 1.4.0 id=" +
                id_prefix(lib.get()) +
                " imports=0 exports=2 capabilities=0x0000000000000000\n"
                "  import app:area -> resolved\n"
                "  import app:Log -> resolved\n"
                "  import app:Upper -> resolved\n"
                "  import app:Gone -> optional-unresolved\n");

  // A new binding makes the linker unlinked again, and resolutions are withheld until the next link.
  ASSERT_EQ(yl_vm_linker_bind_builtin(linker.get(), "x", "y", "LEN", nullptr), 0u);
  EXPECT_FALSE(yl_vm_linker_is_linked(linker.get()));
  // The same query succeeded above; it fails now although the module set has not changed.
  EXPECT_FALSE(yl_vm_linker_resolve_import(linker.get(), app.get(), 0, &out));
}

TEST(Linker, LinkFailures) {
  struct Case {
    const char* name;
    // Listed in the order they are added. In the version case the symbol itself is found, so it
    // gets status 6 and not the 5 used for a symbol that cannot be resolved.
    std::vector<ModuleSpec> modules;
    // Switched on only for the last case, where Area and AREA clash because names are compared
    // without case. The message uses the spelling of the first module.
    bool check_conflicts;
    uint32_t status;
    const char* code;
    const char* message;
  } cases[] = {
      {"version mismatch",
       {{"lib", "1.4.0", 0, {{"Area", YL_MODULE_SYMBOL_FUNCTION}}},
        {"app", "1.0.0", 0, {}, {{"lib", "Area", YL_MODULE_SYMBOL_FUNCTION, "^2.0.0"}}}},
       false,
       6,
       "YLL6006",
       "module 'app' imports lib::Area version '^2.0.0', but version '1.4.0' is loaded"},
      {"function import never matches a procedure",
       {{"lib", "1.0.0", 0, {{"Log", YL_MODULE_SYMBOL_PROCEDURE}}},
        {"app", "1.0.0", 0, {}, {{"lib", "Log", YL_MODULE_SYMBOL_FUNCTION}}}},
       false,
       5,
       "YLL6005",
       "module 'app' cannot resolve required function import lib::Log"},
      {"missing module",
       {{"app", "1.0.0", 0, {}, {{"nowhere", "Thing", YL_MODULE_SYMBOL_CLASS}}}},
       false,
       5,
       "YLL6005",
       "module 'app' cannot resolve required class import nowhere::Thing"},
      {"unknown builtin",
       {{"app", "1.0.0", 0, {}, {{"qarvi.core", "NoSuchRoutine", YL_MODULE_SYMBOL_BUILTIN}}}},
       false,
       5,
       "YLL6005",
       "module 'app' cannot resolve required builtin import qarvi.core::NoSuchRoutine"},
      {"export conflict",
       {{"one", "1.0.0", 0, {{"Area", YL_MODULE_SYMBOL_FUNCTION}}},
        {"two", "1.0.0", 0, {{"AREA", YL_MODULE_SYMBOL_FUNCTION}}}},
       true,
       4,
       "YLL6004",
       "unqualified export 'Area' is provided by both 'one' and 'two'"},
  };
  for (const Case& c : cases) {
    YLVmLinkerConfig config;
    yl_vm_linker_config_init(&config);
    config.check_unqualified_export_conflicts = c.check_conflicts;
    LinkerPtr linker(yl_vm_linker_create(&config, nullptr));
    // Keeps the modules alive while the linker works with them. Growing the vector moves the
    // owning pointers but not the modules, so the addresses handed to the linker stay valid.
    std::vector<ModulePtr> modules;
    for (const ModuleSpec& module_spec : c.modules) {
      modules.push_back(make_module(module_spec));
      // Each module must be accepted on its own, so that the failure comes from linking and not
      // from the add step.
      ASSERT_EQ(add(linker.get(), modules.back()).status, 0u) << c.name;
    }
    // The checks sit in a shared helper, so a failure would report the helper's own line; the
    // trace adds the name of the case.
    SCOPED_TRACE(c.name);
    expect_result(link(linker.get()), c.status, c.code, c.message);
    // A failed link must not leave the linker marked as linked, or resolutions could be handed out
    // from it.
    EXPECT_FALSE(yl_vm_linker_is_linked(linker.get()));
  }
}

TEST(Linker, ConflictingExportsOfDifferentKindsLink) {
  YLVmLinkerConfig config;
  yl_vm_linker_config_init(&config);
  // The check is on and both modules export the very same name, so only the difference between
  // function and procedure keeps this from being the conflict tested above.
  config.check_unqualified_export_conflicts = true;
  LinkerPtr linker(yl_vm_linker_create(&config, nullptr));
  ModulePtr one = make_module({"one", "1.0.0", 0, {{"Area", YL_MODULE_SYMBOL_FUNCTION}}});
  ModulePtr two = make_module({"two", "1.0.0", 0, {{"Area", YL_MODULE_SYMBOL_PROCEDURE}}});
  add(linker.get(), one);
  add(linker.get(), two);
  expect_result(link(linker.get()), 0, "", "");
}

TEST(Linker, ErrorPrinting) {
  // Status 0 prints nothing even when a code and message are set. An empty code falls back to
  // YLL6000, and a null message to the name of the status, "version mismatch" for 6.
  struct Case {
    uint32_t status;
    const char* code;
    const char* message;
    const char* printed;
  } cases[] = {
      {0, "YLL6001", "ignored", ""},
      {5, "", "no code", "linker: error YLL6000: no code\n"},
      {6, "YLL6006", nullptr, "linker: error YLL6006: version mismatch\n"},
  };
  for (const Case& c : cases) {
    YLVmLinkError error;
    yl_vm_link_error_init(&error);
    error.status = c.status;
    std::snprintf(error.code, sizeof error.code, "%s", c.code);
    // The message has to be a heap copy because the free call below releases it; a string literal
    // must not be stored here.
    error.message = c.message ? strdup(c.message) : nullptr;
    EXPECT_EQ(fixture::capture([&](FILE* stream) { yl_vm_link_error_print(&error, stream); }), c.printed);
    yl_vm_link_error_free(&error);
  }
  EXPECT_STREQ(yl_vm_link_status_name(11), "signature invalid");
  // 11 has a name and 12 does not, so a number without a name gets a fixed text and not a null
  // pointer.
  EXPECT_STREQ(yl_vm_link_status_name(12), "unknown link status");
  // Dumping a null linker is allowed and prints a marker line.
  std::string null_dump = dump(nullptr);
  EXPECT_EQ(null_dump, "<null Qarvi module linker>\n");
}

}  // namespace

namespace {

// The dumps of three module sets, linked or not, against golden files.
TEST(Linker, DumpsMatchGoldenFiles) {
  // The three sets are a module without imports, a pair left unlinked, and a chain in which app
  // needs lib and lib needs util. In the chain each importer is added before its supplier, and the
  // optional import from extras has no module to meet it.
  struct Set {
    const char* golden;
    std::vector<ModuleSpec> modules;
    bool link;
  } sets[] = {
      {"tests/program/expected/link_dump_single.txt",
       {{"solo", "0.1.0", 0x3, {{"Main", YL_MODULE_SYMBOL_FUNCTION}}}},
       true},
      {"tests/program/expected/link_dump_unlinked.txt",
       {{"app", "1.0.0", 0, {{"Main", YL_MODULE_SYMBOL_FUNCTION}}, {{"lib", "Area"}}},
        {"lib", "1.4.0", 0x104, {{"Area", YL_MODULE_SYMBOL_FUNCTION}}}},
       false},
      {"tests/program/expected/link_dump_three.txt",
       {{"app",
         "1.0.0",
         0,
         {{"Main", YL_MODULE_SYMBOL_FUNCTION}},
         {{"lib", "Area"},
          {"qarvi.core", "LEN", YL_MODULE_SYMBOL_BUILTIN},
          {"extras", "Shine", 1, "", true}}},
        {"lib", "1.4.0", 0, {{"Area", YL_MODULE_SYMBOL_FUNCTION}}, {{"util", "Round", 1, ">=2"}}},
        {"util", "2.0.0", 0x40, {{"Round", YL_MODULE_SYMBOL_FUNCTION}}}},
       true},
  };
  for (const Set& set : sets) {
    LinkerPtr linker(yl_vm_linker_create(nullptr, nullptr));
    std::vector<ModulePtr> modules;
    for (const ModuleSpec& module_spec : set.modules) {
      modules.push_back(make_module(module_spec));
      ASSERT_EQ(add(linker.get(), modules.back()).status, 0u);
    }
    // Leaving this step out for the second set keeps the linker unlinked, so its golden file shows
    // the dump before any import is resolved.
    if (set.link) {
      ASSERT_EQ(link(linker.get()).status, 0u);
    }
    fixture::expect_golden(set.golden, dump(linker.get()));
  }
}

}  // namespace

#include "runtime/native_module.h"

namespace {

// Serves as the function pointer in the tables below. The tests here bind and resolve names but do
// not run native code, so it has nothing to do.
YLRuntimeStatus native_noop(YLExecutionContext*, const YLValue*, size_t, YLValue*, YLValue*, void*) {
  return YL_RUNTIME_OK;
}

const YLNativeFunctionDescriptor kGraphicsFunctions[] = {
    {sizeof(YLNativeFunctionDescriptor), 0, "Draw", 0, 2, 0, native_noop, nullptr},
    {sizeof(YLNativeFunctionDescriptor), 0, "Fill", 1, 1, 0, native_noop, nullptr},
};
const YLNativeFunctionDescriptor kAudioFunctions[] = {
    {sizeof(YLNativeFunctionDescriptor), 0, "Play", 0, 0, 0, native_noop, nullptr},
};
// The function table is passed as a bare pointer, so the count beside it must match the number of
// rows: 2 here and 1 for the audio module. A function added to a table needs the count raised too.
const YLNativeModuleDescriptor kGraphics = {sizeof(YLNativeModuleDescriptor),
                                            YL_RUNTIME_ABI_VERSION,
                                            "gfx",
                                            "1.0.0",
                                            2,
                                            kGraphicsFunctions,
                                            nullptr,
                                            nullptr,
                                            nullptr};
const YLNativeModuleDescriptor kAudio = {sizeof(YLNativeModuleDescriptor),
                                         YL_RUNTIME_ABI_VERSION,
                                         "audio",
                                         "1.0.0",
                                         1,
                                         kAudioFunctions,
                                         nullptr,
                                         nullptr,
                                         nullptr};
// A registry lists entry functions and not descriptors. The descriptor returned here has static
// storage, so the pointer stays valid for as long as a linker may use it.
const YLNativeModuleDescriptor* graphics_entry() {
  return &kGraphics;
}
const YLNativeModuleDescriptor* audio_entry() {
  return &kAudio;
}
// An entry without a descriptor, used to make a registry invalid.
const YLNativeModuleDescriptor* empty_entry() {
  return nullptr;
}

TEST(Linker, BindsStaticNativeModules) {
  const YLNativeModuleEntry entries[] = {graphics_entry, audio_entry};
  YLStaticNativeModuleRegistry registry;
  yl_static_native_module_registry_init(&registry);
  // The init call leaves an empty registry, so the count and the entry array are set by hand and
  // must agree.
  registry.module_count = 2;
  registry.entries = entries;
  LinkerPtr linker(yl_vm_linker_create(nullptr, nullptr));
  LinkError error;
  ASSERT_EQ(yl_vm_linker_bind_static_native_modules(linker.get(), &registry, error.get()), 0u);
  // The 322 bindings of a new linker plus Draw, Fill and Play make 325. No modules are added,
  // since native routines come in as bindings.
  EXPECT_EQ(dump(linker.get()), "Qarvi module linker: 0 modules, 325 bindings, state=unlinked\n");
  YLVmResolvedImport out;
  ASSERT_TRUE(yl_vm_linker_resolve(linker.get(), "GFX", "fill", YL_MODULE_SYMBOL_NATIVE, &out));
  // The runtime names come from the descriptors with their own spelling, gfx and Fill, although
  // the lookup asked for GFX and fill.
  EXPECT_STREQ(out.runtime_module, "gfx");
  EXPECT_STREQ(out.runtime_symbol, "Fill");
  EXPECT_TRUE(yl_vm_linker_resolve(linker.get(), "audio", "Play", YL_MODULE_SYMBOL_NATIVE, &out));

  // Binding the same registry again stops at the first binding that exists.
  LinkError again;
  expect_result(again.result(yl_vm_linker_bind_static_native_modules(linker.get(), &registry, again.get())),
                4, "YLL6004", "binding 'gfx::Draw' is already registered");

  YLStaticNativeModuleRegistry empty;
  yl_static_native_module_registry_init(&empty);
  // An empty registry and a null one both count as nothing to bind and succeed, so a program
  // without native modules needs no special case.
  EXPECT_EQ(yl_vm_linker_bind_static_native_modules(linker.get(), &empty, nullptr), 0u);
  EXPECT_EQ(yl_vm_linker_bind_static_native_modules(linker.get(), nullptr, nullptr), 0u);

  LinkError no_linker;
  expect_result(
      no_linker.result(yl_vm_linker_bind_static_native_modules(nullptr, &registry, no_linker.get())), 1,
      "YLL6001", "linker is required for static native-module binding");

  // The valid module comes first. Its names are already bound on this linker, yet the error
  // expected below concerns the registry and not a duplicate, so the whole registry is checked
  // before any binding is made.
  const YLNativeModuleEntry broken_entries[] = {graphics_entry, empty_entry};
  // The copy keeps the module count of 2, which matches the replacement array.
  YLStaticNativeModuleRegistry broken = registry;
  broken.entries = broken_entries;
  LinkError invalid;
  uint32_t status = yl_vm_linker_bind_static_native_modules(linker.get(), &broken, invalid.get());
  LinkResult result = invalid.result(status);
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.code, "YLL6001");
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(result.message.rfind("invalid static native-module registry: ", 0), 0u) << result.message;
  // Some detail must follow the prefix, but its wording is left open because it comes from the
  // registry check and not from the linker.
  EXPECT_GT(result.message.size(), std::string("invalid static native-module registry: ").size());
}

}  // namespace
