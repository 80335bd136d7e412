// Test fixture: application bundles made the way every host test needs them, through the system's own
// bundle creator: module files compiled from Qarvi source, creation options that own their texts and
// entry records, and the creation itself.
#ifndef QARVI_TESTS_SUPPORT_BUNDLE_FIXTURE_H
#define QARVI_TESTS_SUPPORT_BUNDLE_FIXTURE_H

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "containers/bundle.h"
#include "containers/bundle_create.h"

namespace fixture {

// Compiles Qarvi `source` (which declares its MODULE) and writes the module to `path`; returns the path.
// Fails the current test when it does not compile.
std::string write_source_module(const std::string& path, const std::string& source);

// Writes a module `name` whose Main returns `exit_code`; returns the path.
std::string write_exit_module(const std::string& path, const std::string& name, int exit_code);

// Writes `bytes` to `path`; returns the path.
std::string write_text_file(const std::string& path, const std::string& bytes);

// Creation options that keep copies of every text and entry record handed to them.
class BundleOptions {
 public:
  BundleOptions(const std::string& name, const std::string& version, const std::string& entry_module);
  BundleOptions(const BundleOptions&) = delete;
  BundleOptions& operator=(const BundleOptions&) = delete;

  BundleOptions& module(const std::string& path);
  BundleOptions& package(const std::string& path, bool resources = true, bool native_files = true);
  BundleOptions& resource(const std::string& source, const std::string& bundle_path);
  BundleOptions& native_file(const std::string& source, const std::string& bundle_path);
  // A copy of `text` that lives as long as the options, for the text fields.
  const char* keep(const std::string& text);

  // The options with every list in place.
  const YLBundleCreateOptions* get();
  YLBundleCreateOptions options;

 private:
  std::deque<std::string> texts_;
  std::vector<YLBundleModuleSpec> modules_;
  std::vector<YLBundlePackageSpec> packages_;
  std::vector<YLBundleFileSpec> resources_;
  std::vector<YLBundleFileSpec> native_files_;
};

// Creates the bundle at `path`: "" on success, else the error's status, code and message as one line.
std::string create_bundle(BundleOptions& options, const std::string& path);

struct BundleCloser {
  void operator()(YLBundle* bundle) const { yl_bundle_close(bundle); }
};
using BundlePtr = std::unique_ptr<YLBundle, BundleCloser>;

// A bundle error record that frees itself.
struct BundleError {
  BundleError() { yl_bundle_error_init(&record); }
  ~BundleError() { yl_bundle_error_free(&record); }
  BundleError(const BundleError&) = delete;
  BundleError& operator=(const BundleError&) = delete;
  YLBundleError* operator&() { return &record; }
  std::string message() const { return record.message != nullptr ? record.message : ""; }
  YLBundleError record;
};

}  // namespace fixture

#endif
