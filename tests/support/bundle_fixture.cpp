/*
 * Turns source text into module files and collects bundle creation options whose C-string pointers
 * stay valid until the creator has read them. The BundleOptions adders copy each string and append
 * a record, get() points the C struct at the collected lists, and create_bundle hands that struct
 * to the creator and reduces the outcome to one line of text. Call get() after the last adder,
 * because a later addition can reallocate a list that the struct already points at.
 */
#include "support/bundle_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cli/compile_driver.h"
#include "program/bytecode_module.h"
#include "program/bytecode_writer.h"

namespace fixture {

std::string write_source_module(const std::string& path, const std::string& source) {
  YLBytecodeModule* module =
      yl_driver_compile_module_memory("source.qarvi", source.data(), source.size(), nullptr, nullptr);
  EXPECT_NE(module, nullptr) << source;
  YLBytecodeError error;
  yl_bytecode_error_init(&error);
  // The null test comes first so that a failed compile never reaches the writer; the error is
  // initialized beforehand, so its message can be read on either path.
  EXPECT_TRUE(module != nullptr && yl_bytecode_write_file(module, path.c_str(), &error))
      << (error.message != nullptr ? error.message : "");
  yl_bytecode_error_free(&error);
  yl_bytecode_module_free(module);
  return path;
}

std::string write_exit_module(const std::string& path, const std::string& name, int exit_code) {
  // With name "app" and exit code 3 the source declares MODULE app and its Main holds RETURN 3.
  return write_source_module(path, "MODULE " + name + " VERSION \"1.0.0\"\nFUNCTION Main()\n  RETURN " +
                                       std::to_string(exit_code) + "\nENDFUNC\n");
}

std::string write_text_file(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

BundleOptions::BundleOptions(const std::string& name, const std::string& version,
                             const std::string& entry_module) {
  yl_bundle_create_options_init(&options);
  options.application_name = keep(name);
  options.application_version = keep(version);
  options.entry_module = keep(entry_module);
}

const char* BundleOptions::keep(const std::string& text) {
  // A deque leaves existing elements in place on push_back; a vector could move short strings and
  // invalidate pointers handed out earlier.
  texts_.push_back(text);
  return texts_.back().c_str();
}

BundleOptions& BundleOptions::module(const std::string& path) {
  modules_.push_back({YL_BUNDLE_MODULE_SPEC_STRUCT_SIZE, keep(path)});
  return *this;
}

BundleOptions& BundleOptions::package(const std::string& path, bool resources, bool native_files) {
  packages_.push_back({YL_BUNDLE_PACKAGE_SPEC_STRUCT_SIZE, keep(path), resources, native_files});
  return *this;
}

BundleOptions& BundleOptions::resource(const std::string& source, const std::string& bundle_path) {
  resources_.push_back({YL_BUNDLE_FILE_SPEC_STRUCT_SIZE, keep(source), keep(bundle_path)});
  return *this;
}

BundleOptions& BundleOptions::native_file(const std::string& source, const std::string& bundle_path) {
  native_files_.push_back({YL_BUNDLE_FILE_SPEC_STRUCT_SIZE, keep(source), keep(bundle_path)});
  return *this;
}

const YLBundleCreateOptions* BundleOptions::get() {
  options.modules = modules_.data();
  options.module_count = modules_.size();
  options.packages = packages_.data();
  options.package_count = packages_.size();
  options.resources = resources_.data();
  options.resource_count = resources_.size();
  options.native_files = native_files_.data();
  options.native_file_count = native_files_.size();
  return &options;
}

std::string create_bundle(BundleOptions& options, const std::string& path) {
  BundleError error;
  // BundleError overloads &, so this passes the inner record.
  if (yl_bundle_create(options.get(), path.c_str(), &error)) return "";
  return std::to_string(error.record.status) + " " + error.record.code + " " + error.message();
}

}  // namespace fixture
