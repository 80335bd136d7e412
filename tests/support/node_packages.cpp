/*
 * Looks programs up on PATH and keeps one npm install current in a build folder. node_modules
 * locks the folder, compares the stamp with the source lockfile, and runs npm only when they
 * differ or the installed folder is gone. The stamp is removed before the work and written after
 * it, so that order is what makes it trustworthy.
 */
#include "support/node_packages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process_runner.h"

namespace fixture {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing stamp differs from a lockfile
// with content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream entries(path != nullptr ? path : "");
  for (std::string entry; std::getline(entries, entry, ':');) {
    // An empty PATH entry traditionally means the current directory, which is not searched here.
    if (entry.empty()) continue;
    const fs::path candidate = fs::path(entry) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string node_modules(const std::string& npm, const std::string& source_dir,
                         const std::string& install_dir, std::string& failure) {
  const fs::path source = source_dir;
  const fs::path dir = install_dir;
  fs::create_directories(dir);
  const int lock = open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    failure = "cannot lock " + dir.string();
    if (lock >= 0) close(lock);
    return {};
  }
  const std::string lockfile = read_file(source / "package-lock.json");
  const fs::path stamp = dir / "installed-lock.json";
  if (read_file(stamp) != lockfile || !fs::exists(dir / "node_modules")) {
    // Gone before anything is copied, so an interrupted or failed install is tried again by the
    // next call.
    fs::remove(stamp);
    for (const char* name : {"package.json", "package-lock.json"})
      fs::copy_file(source / name, dir / name, fs::copy_options::overwrite_existing);
    const ProcessResult install =
        run_process(npm,
                    {"ci", "--no-audit", "--no-fund", "--ignore-scripts", "--cache",
                     (dir / "npm-cache").string(), "--fetch-timeout=30000", "--fetch-retries=1"},
                    {}, dir.string());
    if (install.status == 0) {
      std::ofstream(stamp, std::ios::binary) << lockfile;
    } else {
      failure = "npm ci failed in " + dir.string() + ":\n" + install.out + install.err;
    }
  }
  // Closing the descriptor gives up the lock.
  close(lock);
  // Success is judged by `failure` alone, so the caller must pass it in empty.
  return failure.empty() ? (dir / "node_modules").string() : std::string();
}

}  // namespace fixture
