// The X11 backend's file dialog, run by the external program "zenity", and its platform description.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui/x11_backend.h"
#include "runtime/platform.h"

// Builds a zenity command line from the dialog options, runs it as a child process with standard
// output on a pipe, and turns the printed lines into the result's path array. show_file_dialog
// drives the steps in a fixed order: arguments, spawn, read to end of file, close, reap, and only
// then judge the exit status. It blocks its caller until the dialog is gone. platform_info is
// separate: it works out theme, resolution and feature flags from the environment and the open
// display.
extern char** environ;

namespace qarvi::x11 {

namespace {

// Limits are in bytes and inclusive: too_long lets a title of 511 bytes through and rejects one of
// 512.
constexpr size_t kTextLimit = 511;
constexpr size_t kPathLimit = 4127;
constexpr size_t kPathEntryLimit = 4096;

bool given(const char* text) {
  return text != nullptr && text[0] != '\0';
}

bool too_long(const std::string& value, size_t limit, const char* message, YLGuiError* error) {
  if (value.size() <= limit) return false;
  yl_gui_internal_error_set(error, YL_GUI_INVALID_ARGUMENT, "%s", message);
  return true;
}

// The arguments of zenity for `options`; false with `error` filled for a value over its limit.
bool dialog_arguments(const YLGuiFileDialogOptions* o, std::vector<std::string>* argv, YLGuiError* error) {
  *argv = {"zenity", "--file-selection"};
  if (o->mode == YL_GUI_FILE_DIALOG_SAVE) {
    argv->push_back("--save");
    if (o->show_hidden) argv->push_back("--show-hidden");
    if (o->confirm_overwrite) argv->push_back("--confirm-overwrite");
  } else if (o->mode == YL_GUI_FILE_DIALOG_DIRECTORY) {
    argv->push_back("--directory");
    if (o->show_hidden) argv->push_back("--show-hidden");
  } else {
    if (o->allow_multiple) {
      argv->push_back("--multiple");
      // store_paths cuts the reply at line breaks, so several selected files have to arrive one
      // per line.
      argv->push_back("--separator=\\n");
    }
    if (o->show_hidden) argv->push_back("--show-hidden");
  }
  if (given(o->title)) {
    if (too_long(o->title, kTextLimit, "file-dialog title is too long", error)) return false;
    argv->push_back(std::string("--title=") + o->title);
  }
  // Joins the directory and the file name with exactly one slash added when missing: "/home" and
  // "a.txt" give "/home/a.txt", and "/home/" gives the same. With only one of them given, that one
  // is used as it stands.
  std::string path;
  if (given(o->initial_directory) && given(o->initial_file_name)) {
    path = o->initial_directory;
    if (path.back() != '/') path += '/';
    path += o->initial_file_name;
  } else if (given(o->initial_directory)) {
    path = o->initial_directory;
  } else if (given(o->initial_file_name)) {
    path = o->initial_file_name;
  }
  if (!path.empty()) {
    if (too_long(path, kPathLimit, "file-dialog initial path is too long", error)) return false;
    argv->push_back("--filename=" + path);
  }
  if (given(o->filter_pattern)) {
    // The limit applies to the joined text, not to the pattern alone. A pattern "*.txt" without a
    // name becomes "Files | *.txt".
    const std::string filter =
        std::string(given(o->filter_name) ? o->filter_name : "Files") + " | " + o->filter_pattern;
    if (too_long(filter, kTextLimit, "file-dialog filter is too long", error)) return false;
    argv->push_back("--file-filter=" + filter);
  }
  return true;
}

// Starts zenity with its output on a pipe; the child's pid, or -1 with `error` filled.
pid_t start_dialog(const std::vector<std::string>& arguments, int* output, YLGuiError* error) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "cannot create file-dialog pipe: %s",
                              std::strerror(errno));
    return -1;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "cannot initialize file-dialog process");
    return -1;
  }
  // The child runs these actions in the order they were added: the write end must become standard
  // output before both original descriptors are closed.
  const bool set = posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO) == 0 &&
                   posix_spawn_file_actions_addclose(&actions, pipe_ends[0]) == 0 &&
                   posix_spawn_file_actions_addclose(&actions, pipe_ends[1]) == 0;
  pid_t pid = -1;
  int spawned = -1;
  if (set) {
    // The pointers refer to the strings in `arguments`, which therefore must stay unchanged until
    // the spawn returns. The list has to end in a null pointer.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    spawned = posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or read_output would never see end of file
  // after the child exits.
  close(pipe_ends[1]);
  if (!set) {
    close(pipe_ends[0]);
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "cannot initialize file-dialog process");
    return -1;
  }
  // posix_spawnp returns its error number instead of setting errno, so the cleanup calls above
  // cannot disturb it.
  if (spawned != 0) {
    close(pipe_ends[0]);
    yl_gui_internal_error_set(error, YL_GUI_SERVICE_UNAVAILABLE,
                              "zenity file-dialog service is unavailable: %s", std::strerror(spawned));
    return -1;
  }
  *output = pipe_ends[0];
  return pid;
}

// Reads the whole output; false when it cannot grow.
bool read_output(int fd, std::string* text) {
  char chunk[512];
  for (;;) {
    // An interrupted read is repeated. Any other read error ends the loop like end of file,
    // leaving the exit status to decide the outcome.
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      try {
        text->append(chunk, static_cast<size_t>(n));
      } catch (const std::bad_alloc&) {
        return false;
      }
    } else if (n == 0 || errno != EINTR) {
      return true;
    }
  }
}

// Reaps the child, retrying when a signal interrupts the wait. A real wait status is not negative,
// so -1 can stand for failure.
int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Fills `result` with one heap copy per non-empty line. Output without such a line returns true
// and leaves `accepted` untouched.
bool store_paths(const std::string& text, YLGuiFileDialogResult* result, YLGuiError* error) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return true;
  result->paths = static_cast<char**>(std::calloc(lines.size(), sizeof(char*)));
  for (size_t i = 0; result->paths != nullptr && i < lines.size(); ++i) {
    result->paths[i] = strdup(lines[i].c_str());
    if (result->paths[i] == nullptr) {
      // The count is set first so that the free call knows how many strings were already copied.
      // The check after the loop relies on that call leaving `paths` null.
      result->count = i;
      yl_gui_file_dialog_result_free(result);
      break;
    }
  }
  if (result->paths == nullptr) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory returning file-dialog paths");
    return false;
  }
  result->count = lines.size();
  result->accepted = 1;
  return true;
}

bool zenity_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr || path[0] == '\0') return false;
  const std::string entries = path;
  // The test is `<=` so that a trailing colon still yields its last, empty entry: for "/bin:" the
  // second pass starts at 5, the length. An empty entry means the current directory.
  for (size_t start = 0; start <= entries.size();) {
    size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    const std::string entry = end == start ? "." : entries.substr(start, end - start);
    // The 8 covers "/zenity", seven characters, and the terminator, so the longest entry tried has
    // 4088 bytes.
    if (entry.size() + 8 <= kPathEntryLimit && access((entry + "/zenity").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool show_file_dialog(YLGuiRuntime*, const YLGuiFileDialogOptions* options, YLGuiFileDialogResult* result,
                      YLGuiError* error) {
  std::vector<std::string> arguments;
  if (!dialog_arguments(options, &arguments, error)) return false;
  int output = -1;
  const pid_t pid = start_dialog(arguments, &output, error);
  if (pid < 0) return false;
  std::string text;
  // Reading comes before waiting, because a child blocked on a full pipe would never exit. After a
  // failed read the pipe is still closed and the child still reaped, so neither is left behind.
  const bool read = read_output(output, &text);
  close(output);
  const int status = wait_child(pid);
  if (!read) {
    yl_gui_internal_error_set(error, YL_GUI_OUT_OF_MEMORY, "out of memory reading file-dialog result");
    return false;
  }
  // Cancelling counts as success with `result` left as the caller passed it; this must be tested
  // before the general non-zero check below.
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 1) return true;  // cancelled
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    yl_gui_internal_error_set(error, YL_GUI_BACKEND_FAILURE, "zenity file dialog exited unsuccessfully");
    return false;
  }
  return store_paths(text, result, error);
}

bool platform_info(YLGuiRuntime* runtime, YLGuiPlatformInfo* info, YLGuiError*) {
  const RuntimeData* d = runtime_data(runtime);
  if (d == nullptr || d->display == nullptr) return false;
  info->backend_name = "x11";
  info->os_name = "Linux";
  const char* theme = yl_platform_getenv_compat("QARVI_GUI_THEME", "YLANG_GUI_THEME");
  // Only the exact spellings "dark" and "DARK" select 2; an unset variable or any other text gives
  // 1.
  info->theme =
      theme != nullptr && (std::strcmp(theme, "dark") == 0 || std::strcmp(theme, "DARK") == 0) ? 2 : 1;
  const double width = d->x.XDisplayWidth(d->display, d->screen);
  const double height = d->x.XDisplayHeight(d->display, d->screen);
  const int width_mm = d->x.XDisplayWidthMM(d->display, d->screen);
  const int height_mm = d->x.XDisplayHeightMM(d->display, d->screen);
  // Pixels times 25.4 over millimetres: 1920 pixels across 508 mm give 96. A display that reports
  // no physical size gets 96 too.
  info->dpi_x = width_mm > 0 ? width * 25.4 / width_mm : 96.0;
  info->dpi_y = height_mm > 0 ? height * 25.4 / height_mm : 96.0;
  // Scale is relative to 96 dpi, so 192 gives 2.0. Ratios under one half are replaced by 1.0, as
  // for 40 dpi, where 40 / 96 is about 0.42.
  info->scale = info->dpi_x > 0 && info->dpi_x / 96.0 >= 0.5 ? info->dpi_x / 96.0 : 1.0;
  info->clipboard = 1;
  // A configured dialog response also counts, since the runtime can answer from it when zenity
  // cannot start.
  info->file_dialogs = zenity_on_path() || yl_gui_internal_dialog_response_set() ? 1 : 0;
  info->mouse_capture = 1;
  info->cursors = 1;
  info->headless = 0;
  info->native_menus = 0;
  return true;
}

}  // namespace qarvi::x11
