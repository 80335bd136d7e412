// Node packages for the tests that run node: the npm packages a committed package-lock.json pins,
// installed with `npm ci` into the build tree (never the source tree), and programs found on PATH.
#ifndef QARVI_TESTS_SUPPORT_NODE_PACKAGES_H
#define QARVI_TESTS_SUPPORT_NODE_PACKAGES_H

#include <optional>
#include <string>
#include <string_view>

namespace fixture {

// The executable `name` in a folder of PATH, or nothing.
std::optional<std::string> on_path(std::string_view name);

// The node_modules folder of `source_dir`'s package.json and package-lock.json, installed into
// `install_dir` once with `npm ci` (tests of one build may start at once: a file lock lets one install
// while the others wait). A stamp, a copy of the lockfile written only after a complete install, says
// whether an earlier install is current. Empty on failure, with the reason in `failure`.
std::string node_modules(const std::string& npm, const std::string& source_dir,
                         const std::string& install_dir, std::string& failure);

}  // namespace fixture

#endif
