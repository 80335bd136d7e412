// Bundle launch: the description and verification lines, the service autostart resource, and the run
// of a bundle by its kind.
#include "cli/bundle_launch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "builtins/library/first_run.h"
#include "cli/command_line.h"
#include "cli/driver.h"
#include "cli/serve_command.h"
#include "containers/bundle_runner.h"
#include "gui/gui_bundle_runner.h"
#include "runtime/platform.h"
#include "vm/vm.h"
#include "web/web_bundle_runner.h"

namespace qarvi::cli {

namespace {

// Turns one application bundle into an exit status by describing, verifying or running it.
// process_bundle owns the opened bundle and the error record and hands both to
// process_loaded_bundle, which picks print_info, verify or run. A run passes gates in a fixed
// order: target platform, autostart resource, execution limits, then the runner for the bundle's
// kind. The Service that find_service fills travels through run into run_console, which starts the
// backend server from it once the entry routine has returned 0.
constexpr size_t kServiceResourceLimit = 4096;

const char* yes_no(bool flag) {
  return flag ? "yes" : "no";
}

int print_info(const YLBundle* bundle) {
  // Room for 64 characters of id text and the terminating NUL.
  char id[65];
  yl_bundle_id_hex(bundle, id);
  std::printf("Qarvi application bundle %s %s\n", yl_bundle_application_name(bundle),
              yl_bundle_application_version(bundle));
  std::printf("  kind: %s\n", yl_bundle_application_kind(bundle));
  std::printf("  entry: %s::%s\n", yl_bundle_entry_module(bundle), yl_bundle_entry_routine(bundle));
  std::printf("  target: %s-%s\n", yl_bundle_target_operating_system(bundle),
              yl_bundle_target_architecture(bundle));
  std::printf("  portable bytecode application: %s\n", yes_no(yl_bundle_is_portable(bundle)));
  std::printf("  runnable on this host: %s\n", yes_no(yl_bundle_can_run_on_current_platform(bundle)));
  std::printf("  entries: %zu\n", yl_bundle_entry_count(bundle));
  std::printf("  id: %s\n", id);
  if (yl_bundle_is_gui_application(bundle)) {
    std::printf("  gui main form: %s\n", yl_bundle_gui_main_form(bundle));
    std::printf("  gui main resource: %s\n", yl_bundle_gui_main_resource(bundle));
    std::printf("  gui backend: %s\n", yl_bundle_gui_backend(bundle));
    std::printf("  gui headless fallback: %s\n", yes_no(yl_bundle_gui_allow_headless_fallback(bundle)));
    std::printf("  gui trace events: %s\n", yes_no(yl_bundle_gui_trace_events(bundle)));
  }
  if (yl_bundle_is_web_gui_application(bundle)) {
    std::printf("  web entry resource: %s\n", yl_bundle_web_entry_resource(bundle));
    std::printf("  web runtime resource: %s\n", yl_bundle_web_runtime_resource(bundle));
    std::printf("  web launch mode: %s\n", yl_bundle_web_launch_mode(bundle));
    std::printf("  web open browser: %s\n", yes_no(yl_bundle_web_open_browser(bundle)));
    std::printf("  web exit on disconnect: %s\n", yes_no(yl_bundle_web_exit_on_disconnect(bundle)));
    // An empty module name stands for "no raw bridge". The result is indexed without a null test,
    // so the accessor has to return a string even then.
    if (yl_bundle_web_bridge_module(bundle)[0] != '\0') {
      std::printf("  web raw bridge: %s::%s (ABI %s)\n", yl_bundle_web_bridge_module(bundle),
                  yl_bundle_web_bridge_routine(bundle), yl_bundle_web_bridge_version(bundle));
    }
    if (yl_bundle_web_has_form_runtime(bundle)) {
      std::printf("  web main form: %s\n", yl_bundle_web_main_form(bundle));
      std::printf("  web main resource: %s\n", yl_bundle_web_main_resource(bundle));
      std::printf("  web slots module: %s\n", yl_bundle_web_slots_module(bundle));
      std::printf("  web form bridge ABI: %s\n", yl_bundle_web_form_bridge_version(bundle));
    }
  }
  return 0;
}

int verify(const YLBundle* bundle, YLBundleError* error) {
  // The policy goes to the verifier exactly as its init function leaves it. A failure is printed
  // here, so callers only pass the status on.
  YLBundleVerifyPolicy policy;
  yl_bundle_verify_policy_init(&policy);
  if (!yl_bundle_verify(bundle, &policy, error)) {
    yl_bundle_error_print(error, stderr);
    return 1;
  }
  char id[65];
  yl_bundle_id_hex(bundle, id);
  std::printf("Bundle verification OK: %s %s (entry %s::%s, id %s)\n", yl_bundle_application_name(bundle),
              yl_bundle_application_version(bundle), yl_bundle_entry_module(bundle),
              yl_bundle_entry_routine(bundle), id);
  return 0;
}

/* What a valid service autostart resource names. */
struct Service {
  std::string state_id;
  std::string config_file;
};

// Stricter than service_safe_name: the first byte must be a letter and ".." may not occur at all.
// "shop-api" passes, "9shop" and "_shop" fail on the first byte, "a..b" fails on the dots. The
// first byte is read before the null test inside service_safe_name, so `text` must not be NULL; an
// empty string is refused.
bool valid_state_id(const char* text) {
  bool letter = (text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z');
  return service_safe_name(text) && letter && std::strstr(text, "..") == nullptr;
}

/* One key line of the section: each key once, each value by its rule. */
bool read_key_line(char* line, Service* service, bool* have_state, bool* have_config) {
  // Splits at the first '=', so "config_file = server.conf" gives "config_file" and "server.conf"
  // after trimming. A second '=' stays in the value and is then refused, because neither value
  // rule allows that character.
  char* equals = std::strchr(line, '=');
  if (equals == nullptr) return false;
  *equals = '\0';
  const char* key = service_trim(line);
  const char* value = service_trim(equals + 1);
  // A repeated key fails on its flag and falls through to the final return, the same way as an
  // unknown key or a value that breaks its rule.
  if (std::strcmp(key, "state_id") == 0 && !*have_state && valid_state_id(value)) {
    service->state_id = value;
    *have_state = true;
    return true;
  }
  if (std::strcmp(key, "config_file") == 0 && !*have_config && service_safe_name(value)) {
    service->config_file = value;
    *have_config = true;
    return true;
  }
  return false;
}

/* The resource's text rules; true with both names for a valid resource. */
bool parse_service(std::string_view resource, Service* service) {
  // The lines are handled as C strings below, so an embedded NUL would hide the rest of its line
  // from the checks; it is refused up front. Exactly 4096 bytes are still accepted.
  if (resource.empty() || resource.size() > kServiceResourceLimit ||
      resource.find('\0') != std::string_view::npos)
    return false;
  bool section = false;
  bool have_state = false;
  bool have_config = false;
  // Using <= lets the text after a final newline count as one more, empty, line. For "ab\ncd" (5
  // bytes) the first pass has end 2 and start 3; the second finds no newline, so min turns npos
  // into 5, and start 6 ends the loop.
  for (size_t start = 0; start <= resource.size();) {
    size_t end = std::min(resource.find('\n', start), resource.size());
    // A private copy of the line, because service_trim and read_key_line write NUL bytes into it
    // while the resource is only a read-only view.
    std::string text(resource.substr(start, end - start));
    start = end + 1;
    char* line = service_trim(text.data());
    if (line[0] == '\0' || line[0] == '#' || line[0] == ';') continue;
    // Only this exact header is known, and only once. Another header such as "[other]" reaches
    // read_key_line, has no '=' and makes the resource invalid, as does a key placed before the
    // section.
    if (std::strcmp(line, "[service]") == 0) {
      if (section) return false;
      section = true;
    } else if (!section || !read_key_line(line, service, &have_state, &have_config)) {
      return false;
    }
  }
  return section && have_state && have_config;
}

/* Examines the first "resources/service/autostart.conf" entry. False for an invalid resource; true
 * otherwise, with `found` telling whether the bundle carries a valid one. */
bool find_service(const YLBundle* bundle, Service* service, bool* found) {
  *found = false;
  // The first entry with this path decides; a later one with the same path is not examined.
  for (size_t i = 0; i < yl_bundle_entry_count(bundle); ++i) {
    YLBundleEntryInfo info;
    yl_bundle_entry_at(bundle, i, &info);
    if (std::strcmp(info.path, YL_BUNDLE_SERVICE_AUTOSTART_PATH) != 0) continue;
    uint64_t size = 0;
    const uint8_t* data = yl_bundle_entry_data(bundle, i, &size);
    // An entry whose data cannot be had counts as no service: the bundle still runs, without the
    // server afterwards.
    if (data == nullptr) return true;
    // A well-formed resource is still invalid in a gui or web-gui bundle, and run then refuses the
    // bundle as a whole. The origin needs a bundle suffix because continue_as_service passes it to
    // the serve command as the application path.
    bool valid =
        parse_service(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(size)),
                      service) &&
        !yl_bundle_is_gui_application(bundle) && !yl_bundle_is_web_gui_application(bundle) &&
        path_is_application_bundle(yl_bundle_origin(bundle));
    *found = valid;
    return valid;
  }
  return true;
}

/* The continuation of an autostart bundle whose entry returned 0: the service's state directory, then the
 * backend server with the configuration file inside it. */
int continue_as_service(const YLBundle* bundle, const Service& service) {
  char* message = nullptr;
  // The directory string is owned here and freed once the path is joined. The message is freed
  // unread on both outcomes, since a fixed text is printed in its place.
  char* directory = qarvi_first_run_app_data_dir(service.state_id.c_str(), &message);
  std::free(message);
  if (directory == nullptr) {
    std::fputs(
        "ziruzed: cannot open the private service state directory; check application data directory "
        "permissions\n",
        stderr);
    return 1;
  }
  char* config_path = yl_platform_path_join(directory, service.config_file.c_str());
  std::free(directory);
  if (config_path == nullptr) return 1;
  // config_file passed service_safe_name, so it holds no separator and cannot be "..", which keeps
  // the joined path inside the state directory. With directory "/d/shop" and "server.conf" on a
  // POSIX host the option becomes "--config=/d/shop/server.conf".
  std::string config_option = std::string("--config=") + config_path;
  std::free(config_path);
  std::string application = yl_bundle_origin(bundle);
  // Builds the argument vector that "ziruzed serve" would pass on, with the command word in the
  // place of the program name. The entries are mutable char pointers, hence the local array and
  // strings, which live until the server returns. The count of 3 leaves out the closing null.
  char serve_word[] = "serve";
  char* arguments[] = {serve_word, application.data(), config_option.data(), nullptr};
  return qarvi_backend_cli_main(3, arguments);
}

int run_console(const YLBundle* bundle, const YLVmConfig& config, const Service* service,
                YLBundleError* error) {
  YLBundleRunResult result;
  yl_bundle_run_result_init(&result);
  uint32_t status = yl_bundle_run(bundle, &config, &result, error);
  // Copied out before the result is freed. `status` tells whether the runner worked, `exit_code`
  // what the program returned; the latter counts only when the former is OK.
  int exit_code = result.exit_code;
  yl_bundle_run_result_free(&result);
  if (status != YL_BUNDLE_OK) {
    yl_bundle_error_print(error, stderr);
    return 1;
  }
  // A program that returns nonzero ends here with its own status, so a failed entry routine keeps
  // the server from starting.
  if (exit_code != 0 || service == nullptr) return exit_code;
  return continue_as_service(bundle, *service);
}

int run_gui(const YLBundle* bundle, const YLVmConfig& config) {
  // The GUI host reports through its own error type, not the caller's bundle error, so the record
  // is created, printed and freed here.
  YLGuiError error;
  yl_gui_error_init(&error);
  int exit_code = 1;
  YLGuiStatus status = yl_gui_bundle_run(bundle, &config, nullptr, &exit_code, &error);
  if (status != YL_GUI_OK) yl_gui_error_print(&error, stderr);
  yl_gui_error_free(&error);
  return status == YL_GUI_OK ? exit_code : 1;
}

int run_web(const YLBundle* bundle, const YLVmConfig& config) {
  YLWebError error;
  yl_web_error_init(&error);
  // Stays local until the host reports OK; after a host failure the function returns 1 whatever
  // was stored here.
  int exit_code = 1;
  const YLWebStatus status = yl_web_bundle_run(bundle, &config, nullptr, &exit_code, &error);
  if (status != YL_WEB_OK) yl_web_error_print(&error, stderr);
  yl_web_error_free(&error);
  return status == YL_WEB_OK ? exit_code : 1;
}

int run(const YLBundle* bundle, YLBundleError* error) {
  if (!yl_bundle_can_run_on_current_platform(bundle)) {
    std::fprintf(stderr, "ziruzed: application target %s-%s is not runnable on %s-%s\n",
                 yl_bundle_target_operating_system(bundle), yl_bundle_target_architecture(bundle),
                 yl_platform_os_id(), yl_platform_arch_name());
    if (yl_bundle_is_gui_application(bundle)) {
      std::fputs(
          "ziruzed: retained native GUI applications require their original X11/Cocoa platform; use a Web "
          "GUI .qapp for Windows portability\n",
          stderr);
    }
    return 1;
  }
  Service service;
  bool has_service = false;
  if (!find_service(bundle, &service, &has_service)) {
    std::fputs(
        "ziruzed: invalid service/autostart.conf; a console .qapp requires one [service] section, state_id "
        "and a config_file basename\n",
        stderr);
    return 1;
  }
  // The defaults come first: the limits call then overwrites two fields and is given the error
  // stream that the init function set.
  YLVmConfig config;
  yl_vm_config_init(&config);
  if (!yl_application_execution_limits(&config.step_limit, &config.call_depth_limit, config.error_stream))
    return 2;
  // The web test precedes the gui test, so a bundle answering yes to both would go to the web
  // host. Neither host receives a service, because find_service has already refused that
  // combination.
  if (yl_bundle_is_web_gui_application(bundle)) return run_web(bundle, config);
  if (yl_bundle_is_gui_application(bundle)) return run_gui(bundle, config);
  return run_console(bundle, config, has_service ? &service : nullptr, error);
}

}  // namespace

// The front is trimmed by moving the pointer and the back by writing NULs, so the result points
// into `text` and must not be freed by itself. "  a b \r" gives "a b"; a text of blanks only gives
// the empty string at its terminator.
char* service_trim(char* text) {
  // Direct comparison does not depend on the locale and is defined for negative char values,
  // unlike std::isspace on a plain char.
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (blank(*text)) ++text;
  size_t length = std::strlen(text);
  while (length > 0 && blank(text[length - 1])) text[--length] = '\0';
  return text;
}

bool service_safe_name(const char* text) {
  if (text == nullptr) return false;
  size_t length = std::strlen(text);
  // Refusing a leading '.' rules out "." and ".." as names; refusing a leading '-' keeps a name
  // from looking like an option.
  if (length < 1 || length > 128 || text[0] == '-' || text[0] == '.') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    // Neither '/' nor '\' is in the set, so an accepted name is a single path component.
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

int process_bundle(const char* path, bool run_bundle, bool info) {
  YLBundleError error;
  yl_bundle_error_init(&error);
  YLBundle* bundle = yl_bundle_open(path, &error);
  int status = 1;
  if (bundle == nullptr) {
    yl_bundle_error_print(&error, stderr);
  } else {
    // The error record is shared with opening, so it is freed only after the bundle has been used
    // and closed.
    status = process_loaded_bundle(bundle, run_bundle, info, &error);
    yl_bundle_close(bundle);
  }
  yl_bundle_error_free(&error);
  return status;
}

int process_loaded_bundle(const YLBundle* bundle, bool run_bundle, bool info, YLBundleError* error) {
  // `info` wins over `run_bundle` when both are set.
  if (info) return print_info(bundle);
  return run_bundle ? run(bundle, error) : verify(bundle, error);
}

}  // namespace qarvi::cli
