// The per-user places a program under test may write to (HOME, XDG_DATA_HOME and QARVI_APP_DATA_HOME)
// pointed into a directory of the test's own, so that nothing a test runs lands in the home of whoever
// runs the suite. run_process gives every child such a home; tests that run programs in their own
// process hold a PrivateHome.
#ifndef QARVI_TESTS_SUPPORT_PRIVATE_HOME_H
#define QARVI_TESTS_SUPPORT_PRIVATE_HOME_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

// HOME=root/home, XDG_DATA_HOME=root/home/.local/share and QARVI_APP_DATA_HOME=root/app-data, as
// NAME=VALUE settings for a child's environment. Creates root/home (a home exists); the data
// directories are left for the program to make, as it would in a new account.
std::vector<std::string> private_home_settings(const std::string& root);

// Sets the three variables of this process as private_home_settings says for as long as it lives, then
// puts back what was there before.
class PrivateHome {
 public:
  explicit PrivateHome(const std::string& root);
  ~PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace fixture

#endif
