// Console application bundles for the database tests: one module "app" compiled from source, with an
// optional database components entry.
#ifndef QARVI_TESTS_DATABASE_SUPPORT_APP_BUNDLE_H
#define QARVI_TESTS_DATABASE_SUPPORT_APP_BUNDLE_H

#include <string>

namespace fixture {

// Writes "app.qapp" into `directory` from `source` (which declares MODULE app) with `components` as its
// "resources/database/components.conf" entry ("" for none); returns its path. Fails the test on refusal.
std::string write_app_bundle(const std::string& directory, const std::string& source,
                             const std::string& components);

}  // namespace fixture

#endif
