/*
 * Compiles the source to a module file, bundles it with the components text when there is one, and
 * returns the bundle's path.
 */
#include "database/support/app_bundle.h"

#include <gtest/gtest.h>

#include "support/bundle_fixture.h"

namespace fixture {

std::string write_app_bundle(const std::string& directory, const std::string& source,
                             const std::string& components) {
  BundleOptions options("app", "1.0.0", "app");
  options.module(write_source_module(directory + "/app.qbc", source));
  if (!components.empty())
    options.resource(write_text_file(directory + "/components.conf", components), "database/components.conf");
  const std::string path = directory + "/app.qapp";
  // create_bundle answers with an error text, so "" is success. A refusal is recorded without
  // stopping, and the path is still returned.
  EXPECT_EQ(create_bundle(options, path), "");
  return path;
}

}  // namespace fixture
