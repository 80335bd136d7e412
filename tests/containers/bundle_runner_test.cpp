// Bundle verification policies with their trust providers, entry extraction, and the console runner:
// results, failures by stage, and the session with declared databases through the database layer's
// initializer.
#include "containers/bundle_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "containers/bundle_create.h"
#include "containers/support/archive_helpers.h"
#include "containers/support/bundle_helpers.h"
#include "program/bytecode_writer.h"
#include "support/bundle_fixture.h"
#include "support/module_fixture.h"
#include "support/process_runner.h"

namespace {

using fixture::BundleError;
using fixture::BundleOptions;
using fixture::BundlePtr;

// Opening is checked with EXPECT because the ASSERT macros need a function returning void. A
// failed open therefore records the library's message and still hands a null pointer to the
// caller, whose test goes on with it.
BundlePtr open(const std::string& path) {
  BundleError error;
  BundlePtr bundle(yl_bundle_open(path.c_str(), &error));
  EXPECT_NE(bundle, nullptr) << error.message();
  return bundle;
}

// What a trust provider saw, and what it answers.
struct TrustCall {
  // Returned by the callback as its verdict, so a test can turn the same bundle from accepted to
  // refused between two calls.
  bool trusted = false;
  // Null leaves the provider's reason buffer unwritten, which makes the verifier use its own
  // wording, "trust provider rejected it".
  const char* reason = nullptr;
  int calls = 0;
  std::string signing_id;
  std::string algorithm, signer, signature;
};

// Has the shape policy.trust_provider expects, with the TrustCall arriving through user_data. The
// arguments are copied into strings so the test can compare them after verification has returned.
// A later call overwrites these copies, while calls keeps adding up.
bool trust(const YLBundle*, const uint8_t signing_id[32], const char* algorithm, const char* signer,
           const uint8_t* signature, size_t signature_size, void* user_data, char* reason, size_t capacity) {
  TrustCall* call = static_cast<TrustCall*>(user_data);
  ++call->calls;
  // The identity is 32 raw bytes with no terminator, so the length is given. Treating it as a C
  // string would stop at a zero byte or read past the end.
  call->signing_id.assign(reinterpret_cast<const char*>(signing_id), 32);
  call->algorithm = algorithm;
  call->signer = signer;
  call->signature.assign(reinterpret_cast<const char*>(signature), signature_size);
  // The text goes through "%s" so that a percent sign in it is not taken as a format, and capacity
  // bounds the write into the caller's buffer.
  if (call->reason != nullptr) std::snprintf(reason, capacity, "%s", call->reason);
  return call->trusted;
}

// GoogleTest builds a new fixture object for each test, so counter starts at 0 again and SetUp
// asks for the directory again.
class BundleRunnerTest : public testing::Test {
 protected:
  void SetUp() override { dir = fixture::scratch_directory(); }

  // A console bundle "app" whose module "app" has the body `source`; `resources` are (text, bundle path)
  // pairs.
  std::string bundle_of(const std::string& source,
                        const std::vector<std::pair<std::string, std::string>>& resources = {},
                        const char* signature = nullptr) {
    BundleOptions options("app", "1.0.0", "app");
    options.module(fixture::write_source_module(dir + "/app" + std::to_string(counter) + ".qbc",
                                                "MODULE app VERSION \"1.0.0\"\n" + source));
    for (const auto& [text, bundle_path] : resources)
      options.resource(fixture::write_text_file(dir + "/resource" + std::to_string(counter), text),
                       bundle_path);
    // Only the pointer to the signature is stored, so the caller's characters must stay alive
    // until create_bundle below has run; the tests pass string literals. The size comes from
    // strlen, so a signature with a zero byte inside would be cut short.
    if (signature != nullptr) {
      options.options.signature_algorithm = "ed25519";
      options.options.signer = "Builder";
      options.options.signature = reinterpret_cast<const uint8_t*>(signature);
      options.options.signature_size = std::strlen(signature);
    }
    // The counter moves on only here, after the module file has used the same number. The first
    // call gives app0.qbc and app0.qapp, the second app1.qbc and app1.qapp, so two bundles in one
    // test do not overwrite each other.
    std::string path = dir + "/app" + std::to_string(counter++) + ".qapp";
    // An empty string from create_bundle means success. On failure the path is still returned, and
    // opening it then reports a second failure.
    EXPECT_EQ(fixture::create_bundle(options, path), "");
    return path;
  }

  std::string dir;
  int counter = 0;
};

TEST_F(BundleRunnerTest, VerificationPolicies) {
  BundlePtr unsigned_bundle = open(bundletest::console_bundle(dir));
  BundlePtr signed_bundle = open(bundle_of("FUNCTION Main()\n  RETURN 0\nENDFUNC\n", {}, "signature bytes"));
  ASSERT_TRUE(yl_bundle_is_signed(signed_bundle.get()));
  YLBundleVerifyPolicy policy;
  BundleError error;

  yl_bundle_verify_policy_init(&policy);
  EXPECT_EQ(policy.struct_size, 32u);
  // The initial mask has all 64 bits set, so a policy fresh from init denies no capability.
  EXPECT_EQ(policy.allowed_capabilities, ~uint64_t{0});
  EXPECT_TRUE(yl_bundle_verify(unsigned_bundle.get(), &policy, &error));
  EXPECT_TRUE(yl_bundle_verify(unsigned_bundle.get(), nullptr, &error));
  EXPECT_TRUE(yl_bundle_verify(signed_bundle.get(), nullptr, &error)) << "signature not examined";

  // This flag matters only when a signature is present. The unsigned bundle passes, while the
  // signed one fails because the policy names no provider that could judge it.
  policy.require_trusted_signature = 1;
  EXPECT_TRUE(yl_bundle_verify(unsigned_bundle.get(), &policy, &error))
      << "trust alone does not need a signature";
  EXPECT_FALSE(yl_bundle_verify(signed_bundle.get(), &policy, &error));
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_INVALID_SIGNATURE});
  EXPECT_STREQ(error.record.code, "YLBND9010");
  EXPECT_EQ(error.message(), "bundle signature verification requested without a trust provider");

  // Starting again from init clears require_trusted_signature, so the next refusal can come only
  // from require_signature.
  yl_bundle_verify_policy_init(&policy);
  policy.require_signature = 1;
  EXPECT_FALSE(yl_bundle_verify(unsigned_bundle.get(), &policy, &error));
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_SIGNATURE_REQUIRED});
  EXPECT_STREQ(error.record.code, "YLBND9009");
  EXPECT_EQ(error.message(), "application bundle signature is required by policy");

  // One byte less than the initialized size of 32. require_signature is still 1, yet the message
  // is about the arguments, so the size is checked before the policy's other fields count.
  policy.struct_size = 31;
  EXPECT_FALSE(yl_bundle_verify(unsigned_bundle.get(), &policy, &error));
  EXPECT_EQ(error.message(), "valid application bundle and verification policy are required");
  // A null policy was accepted above, so the null bundle is what causes this refusal.
  EXPECT_FALSE(yl_bundle_verify(nullptr, nullptr, &error));
  EXPECT_STREQ(error.record.code, "YLBND9001");
}

TEST_F(BundleRunnerTest, CapabilitiesAreCheckedBeforeSignatures) {
  fixture::ModulePtr module = fixture::make_module({"net", "1.0.0", YL_CAPABILITY_NETWORK, {{"Main", 1}}});
  YLBytecodeError bytecode_error;
  yl_bytecode_error_init(&bytecode_error);
  ASSERT_TRUE(yl_bytecode_write_file(module.get(), (dir + "/net.qbc").c_str(), &bytecode_error));
  BundleOptions options("net", "1.0.0", "net");
  options.module(dir + "/net.qbc");
  ASSERT_EQ(fixture::create_bundle(options, dir + "/net.qapp"), "");
  BundlePtr bundle = open(dir + "/net.qapp");
  YLBundleVerifyPolicy policy;
  yl_bundle_verify_policy_init(&policy);
  // The bundle now breaks two rules at once: it is unsigned and it needs a denied capability.
  // Which status comes back shows which check runs first.
  policy.require_signature = 1;
  policy.allowed_capabilities = ~YL_CAPABILITY_NETWORK;
  BundleError error;
  EXPECT_FALSE(yl_bundle_verify(bundle.get(), &policy, &error));
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_CAPABILITY_DENIED});
  EXPECT_STREQ(error.record.code, "YLBND9011");
  EXPECT_EQ(error.message(), "bundle requires capabilities outside the allowed policy mask");
  // Allowing just the network bit removes the first refusal and leaves require_signature as it
  // was, so the missing signature comes to light.
  policy.allowed_capabilities = YL_CAPABILITY_NETWORK;
  EXPECT_FALSE(yl_bundle_verify(bundle.get(), &policy, &error));
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_SIGNATURE_REQUIRED}) << "now the signature question";
}

TEST_F(BundleRunnerTest, TrustProviderJudgesTheSigningIdentity) {
  BundlePtr bundle = open(bundle_of("FUNCTION Main()\n  RETURN 0\nENDFUNC\n", {}, "sig"));
  TrustCall call;
  YLBundleVerifyPolicy policy;
  yl_bundle_verify_policy_init(&policy);
  // Neither signature flag is set. Installing a provider is enough to have a signed bundle judged,
  // and its answer decides the result.
  policy.trust_provider = trust;
  policy.user_data = &call;
  BundleError error;

  call.trusted = true;
  EXPECT_TRUE(yl_bundle_verify(bundle.get(), &policy, &error)) << error.message();
  EXPECT_EQ(call.calls, 1);
  EXPECT_EQ(call.signing_id,
            std::string(reinterpret_cast<const char*>(yl_bundle_signing_id(bundle.get())), 32));
  EXPECT_EQ(call.algorithm, "ed25519");
  EXPECT_EQ(call.signer, "Builder");
  EXPECT_EQ(call.signature, "sig");

  call.trusted = false;
  EXPECT_FALSE(yl_bundle_verify(bundle.get(), &policy, &error));
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_INVALID_SIGNATURE});
  EXPECT_EQ(error.message(), "application bundle signature is not trusted: trust provider rejected it");
  // The provider's text takes the place of the default one after the same prefix.
  call.reason = "signer is revoked";
  EXPECT_FALSE(yl_bundle_verify(bundle.get(), &policy, &error));
  EXPECT_EQ(error.message(), "application bundle signature is not trusted: signer is revoked");
}

TEST_F(BundleRunnerTest, ExtractWritesOneEntry) {
  std::string path =
      bundle_of("FUNCTION Main()\n  RETURN 0\nENDFUNC\n", {{"color = blue\n", "settings.conf"}});
  BundlePtr bundle = open(path);
  // Entry 0 is the module and entry 1 the resource. The bundle path "settings.conf" is stored
  // under resources/.
  ASSERT_EQ(yl_bundle_entry_count(bundle.get()), 2u);
  YLBundleEntryInfo info;
  ASSERT_TRUE(yl_bundle_entry_at(bundle.get(), 1, &info));
  ASSERT_STREQ(info.path, "resources/settings.conf");
  BundleError error;
  // Nothing in this test creates the out directory, so the extraction has to make it.
  ASSERT_TRUE(yl_bundle_extract_entry(bundle.get(), 1, (dir + "/out/settings.conf").c_str(), &error))
      << error.message();
  EXPECT_EQ(containertest::read_file(dir + "/out/settings.conf"), "color = blue\n");

  // Index 2 equals the entry count, which makes it the first one out of range.
  EXPECT_FALSE(yl_bundle_extract_entry(bundle.get(), 2, (dir + "/x").c_str(), &error));
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_INVALID_ARGUMENT});
  EXPECT_EQ(error.message(), "valid bundle entry is required");
  // The index is valid here, so the bundle layer's own check passes and the empty destination is
  // refused one layer down. The status is still a bundle status.
  EXPECT_FALSE(yl_bundle_extract_entry(bundle.get(), 1, "", &error));
  EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_INVALID_ARGUMENT});
  EXPECT_STREQ(error.record.code, "YLA8001") << "the archive layer's code";
}

TEST_F(BundleRunnerTest, RunResultRecord) {
  YLBundleRunResult result;
  yl_bundle_run_result_init(&result);
  EXPECT_EQ(result.struct_size, 40u);
  // The record starts out as a failure, so a run that stops early leaves a nonzero exit code
  // behind.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.returned_value, nullptr);
  EXPECT_EQ(result.error_text, nullptr);
  yl_bundle_run_result_free(&result);
  // Freeing also clears the size, so the record no longer counts as initialized and needs init
  // before it is used again.
  EXPECT_EQ(result.struct_size, 0u);
}

// Runs the bundle with its PRINT output captured; returns the status.
uint32_t run(const std::string& path, YLBundleRunResult* result, YLBundleError* error,
             std::string* output = nullptr, uint64_t step_limit = 0) {
  BundlePtr bundle = open(path);
  YLVmConfig config;
  yl_vm_config_init(&config);
  // A limit of 0 stands for "not given" and keeps the value yl_vm_config_init chose.
  if (step_limit != 0) config.step_limit = step_limit;
  uint32_t status = 0;
  // The stream exists only inside the callback, so the configuration gets it there, just before
  // the run. The status leaves through the captured variable.
  std::string printed = fixture::capture([&](FILE* stream) {
    config.output_stream = stream;
    status = yl_bundle_run(bundle.get(), &config, result, error);
  });
  if (output != nullptr) *output = printed;
  return status;
}

TEST_F(BundleRunnerTest, EntryRoutineResult) {
  YLBundleRunResult result;
  yl_bundle_run_result_init(&result);
  BundleError error;
  std::string output;
  std::string path = bundle_of("FUNCTION Main()\n  ? \"running\"\n  RETURN 3\nENDFUNC\n");
  EXPECT_EQ(run(path, &result, &error, &output), 0u) << error.message();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_GT(result.steps, 0u);
  // The returned value is also kept as text, next to the exit code derived from it.
  EXPECT_STREQ(result.returned_value, "3");
  EXPECT_EQ(result.error_text, nullptr);
  EXPECT_EQ(output, "running\n");

  // The same record serves the next run.
  std::string failing = bundle_of("FUNCTION Main()\n  LOCAL zero\n  zero = 0\n  RETURN 1 / zero\nENDFUNC\n");
  // The record is passed on without free or init. It still holds "3" from the run before, so the
  // null returned_value below shows that a new run clears the old strings.
  EXPECT_EQ(run(failing, &result, &error), uint32_t{YL_BUNDLE_EXECUTION_ERROR});
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.returned_value, nullptr);
  EXPECT_STREQ(result.error_text, "YLR3005: division by zero");
  EXPECT_STREQ(error.record.code, "YLBND9008");
  EXPECT_EQ(error.message(), "application entry failed: YLR3005: division by zero");

  // This program succeeded above; with two steps allowed it is stopped before it can return.
  EXPECT_EQ(run(path, &result, &error, nullptr, 2), uint32_t{YL_BUNDLE_EXECUTION_ERROR});
  EXPECT_NE(error.message().find("YLR3007"), std::string::npos) << "the configuration's step limit applies";
  yl_bundle_run_result_free(&result);
}

TEST_F(BundleRunnerTest, RunRefusals) {
  BundleError error;
  YLBundleRunResult result;
  yl_bundle_run_result_init(&result);
  BundlePtr bundle = open(bundletest::console_bundle(dir));
  EXPECT_EQ(yl_bundle_run(nullptr, nullptr, &result, &error), uint32_t{YL_BUNDLE_INVALID_ARGUMENT});
  EXPECT_EQ(error.message(), "bundle and initialized execution result are required");
  // One byte short of the 40 that init sets, so the run refuses the record although bundle and
  // pointer are valid.
  result.struct_size = 39;
  EXPECT_EQ(yl_bundle_run(bundle.get(), nullptr, &result, &error), uint32_t{YL_BUNDLE_INVALID_ARGUMENT});
  // Restores the size. Without this the web bundle below would be refused for its record and not
  // for its kind.
  yl_bundle_run_result_init(&result);

  BundlePtr web = open(bundletest::web_bundle(dir, false));
  EXPECT_EQ(yl_bundle_run(web.get(), nullptr, &result, &error), uint32_t{YL_BUNDLE_EXECUTION_ERROR});
  EXPECT_EQ(error.message(), "GUI application bundles require their GUI-specific runner");
  EXPECT_EQ(result.exit_code, 1);

  // An import no module of the bundle satisfies fails at the link.
  std::string unlinked =
      bundle_of("IMPORT FUNCTION Twice FROM util\nFUNCTION Main()\n  RETURN Twice(1)\nENDFUNC\n");
  // The bundle was created and opened without complaint, so the unresolved import is found only
  // when the run links the modules.
  EXPECT_EQ(run(unlinked, &result, &error), uint32_t{YL_BUNDLE_LINK_ERROR});
  EXPECT_STREQ(error.record.code, "YLBND9007");
  EXPECT_NE(error.message().find("util"), std::string::npos) << error.message();
  BundlePtr unlinked_bundle = open(unlinked);
  // The error record is optional: with null the status alone reports the failure.
  EXPECT_EQ(yl_bundle_run(unlinked_bundle.get(), nullptr, &result, nullptr), uint32_t{YL_BUNDLE_LINK_ERROR});
  yl_bundle_run_result_free(&result);
}

// A database layer stand-in: sets the PUBLIC variable gSeed of the entry module, or fails.
struct DatabaseLayer {
  // The initializer is a plain function pointer without a user data argument, so its inputs and
  // its call count have to be static. The constructor sets them afresh for each block of the test.
  static inline int calls = 0;
  static inline const char* code = nullptr;
  static inline const char* status_name = nullptr;
  static inline const YLBundle* bundle_seen = nullptr;

  static bool initialize(const YLBundle* bundle, YLVmSession* session, char out_code[16],
                         const char** out_status) {
    ++calls;
    bundle_seen = bundle;
    // The pointers are tested, not the text, so an empty code still selects failure. A null code
    // leaves out_code unwritten.
    if (code != nullptr || status_name != nullptr) {
      if (code != nullptr) std::snprintf(out_code, 16, "%s", code);
      *out_status = status_name;
      return false;
    }
    // The value 5 differs from the 0 that gSeed holds when nobody sets it, so the exit code tells
    // whether this ran before Main.
    YLValue seed = yl_value_integer(5);
    return yl_vm_session_set_public(session, "app", "gSeed", &seed, nullptr) == YL_VM_SESSION_OK;
  }

  explicit DatabaseLayer(const char* failure_code = nullptr, const char* failure_status = nullptr)
      : previous(yl_bundle_database_initializer_install(initialize)) {
    calls = 0;
    code = failure_code;
    status_name = failure_status;
  }
  // Puts back what the constructor replaced, so each block below leaves the installed initializer
  // as it found it.
  ~DatabaseLayer() { yl_bundle_database_initializer_install(previous); }
  YLBundleDatabaseInitializer previous;
};

// The PRINT shows whether Main was entered, and the exit code shows the value of gSeed it saw.
constexpr const char* kSeedProgram =
    "PUBLIC gSeed AS INTEGER\nFUNCTION Main()\n  ? \"entry ran\"\n  RETURN "
    "gSeed\n"
    "ENDFUNC\n";

TEST_F(BundleRunnerTest, DeclaredDatabasesExistBeforeTheEntryRoutine) {
  std::string path = bundle_of(kSeedProgram, {{"[orders]\n", "database/components.conf"}});
  YLBundleRunResult result;
  yl_bundle_run_result_init(&result);
  BundleError error;
  std::string output;
  {
    // Install returns the initializer it replaces, which is kept to be put back after the run.
    // Null means that no database layer is present.
    const YLBundleDatabaseInitializer installed = yl_bundle_database_initializer_install(nullptr);
    EXPECT_EQ(run(path, &result, &error, &output), uint32_t{YL_BUNDLE_EXECUTION_ERROR})
        << "no database layer";
    yl_bundle_database_initializer_install(installed);
  }
  EXPECT_STREQ(error.record.code, "YLBND9008");
  EXPECT_EQ(error.message(),
            "cannot initialize application databases: the database layer is not available in this build");
  EXPECT_EQ(output, "") << "the entry routine never runs";

  {
    DatabaseLayer layer;
    EXPECT_EQ(run(path, &result, &error, &output), 0u) << error.message();
    EXPECT_EQ(DatabaseLayer::calls, 1);
    EXPECT_EQ(result.exit_code, 5) << "the session held the databases' variables before the entry ran";
    EXPECT_EQ(output, "entry ran\n");
  }
  {
    // Both texts are given: the code reaches the error record unchanged and the status name goes
    // into the message, while the status stays the general execution error.
    DatabaseLayer layer("QDB4003", "configuration error");
    EXPECT_EQ(run(path, &result, &error, &output), uint32_t{YL_BUNDLE_EXECUTION_ERROR});
    EXPECT_EQ(error.record.status, uint32_t{YL_BUNDLE_EXECUTION_ERROR});
    EXPECT_STREQ(error.record.code, "QDB4003");
    EXPECT_EQ(
        error.message(),
        "cannot initialize application databases: configuration error; check QARVI_DB_ENV or db_env.conf "
        "beside the application");
    EXPECT_EQ(output, "");
  }
  {
    DatabaseLayer layer("", nullptr);
    DatabaseLayer::code = "";  // fails without a code or a status
    // With an empty code and a null status name the runner supplies its own defaults, QDB4008 and
    // "runtime error".
    EXPECT_EQ(run(path, &result, &error, &output), uint32_t{YL_BUNDLE_EXECUTION_ERROR});
    EXPECT_STREQ(error.record.code, "QDB4008");
    EXPECT_EQ(
        error.message(),
        "cannot initialize application databases: runtime error; check QARVI_DB_ENV or db_env.conf beside "
        "the application");
  }
  {
    // Without the components resource there is no session and no database call.
    DatabaseLayer layer;
    // The layer is installed but not asked, so gSeed keeps 0. The exit code is then 0 where the
    // seeded run gave 5.
    EXPECT_EQ(run(bundle_of(kSeedProgram), &result, &error, &output), 0u) << error.message();
    EXPECT_EQ(DatabaseLayer::calls, 0);
    EXPECT_EQ(result.exit_code, 0);
  }
  yl_bundle_run_result_free(&result);
}

}  // namespace
