/*
 * Makes the settings of a private home and applies them to this process while a PrivateHome lives.
 * The constructor splits each setting at its first '=' and saves the old value before overwriting
 * it; the destructor writes the saved list back.
 */
#include "support/private_home.h"

#include <cstdlib>
#include <filesystem>

namespace fixture {

std::vector<std::string> private_home_settings(const std::string& root) {
  const std::string home = root + "/home";
  std::filesystem::create_directories(home);
  return {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
          "QARVI_APP_DATA_HOME=" + root + "/app-data"};
}

PrivateHome::PrivateHome(const std::string& root) {
  for (const std::string& setting : private_home_settings(root)) {
    const size_t equals = setting.find('=');
    const std::string name = setting.substr(0, equals);
    const char* old = std::getenv(name.c_str());
    // nullopt marks a variable that was not set, which the destructor unsets again instead of
    // leaving it empty.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), setting.c_str() + equals + 1, 1);
  }
}

PrivateHome::~PrivateHome() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

}  // namespace fixture
