/* File, directory and path operations of the platform layer: streams, tests, renames, permission
 * changes, directory creation, path joining, the executable's path, lock files, sibling temporary files
 * and durable flushes. Failures leave errno for the caller. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "runtime/platform.h"

namespace {

// Offers path-based file operations and stdio streams, with shared stat helpers that follow
// symbolic links and require a regular file or a directory. To replace a file, a caller creates a
// temporary beside the target, writes it, flushes it durably, sets its mode, closes it and renames
// it over the target. Lock files use blocking flock calls, and the lock object owns the descriptor
// until it is unlocked. Returned paths come from malloc and belong to the caller.
constexpr mode_t kDirectoryMode = 0775;
constexpr mode_t kPermissionMask = 0777;

bool fail_invalid() {
  errno = EINVAL;
  return false;
}

// Fills info and succeeds for regular files only. A directory gets EISDIR, so callers can tell it
// from other unsuitable types, which get EINVAL.
bool stat_regular(const char* path, struct stat* info) {
  if (path == nullptr) return fail_invalid();
  if (stat(path, info) != 0) return false;
  if (!S_ISREG(info->st_mode)) {
    errno = S_ISDIR(info->st_mode) ? EISDIR : EINVAL;
    return false;
  }
  return true;
}

bool is_directory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates one directory; "already exists" counts as success only when a directory is there now.
bool make_directory(const char* path) {
  if (mkdir(path, kDirectoryMode) == 0) return true;
  if (errno != EEXIST) return false;
  if (is_directory(path)) return true;
  // The stat in is_directory may have changed errno, so the reason is set again: something other
  // than a directory holds the name.
  errno = ENOTDIR;
  return false;
}

// The copy is terminated by hand because a string_view need not be. Memory from malloc lets C
// callers release it with free.
char* copy_to_heap(std::string_view text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace

extern "C" {

FILE* yl_platform_fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return fopen(path, mode);
}

// On Linux, fopen in read mode succeeds on a directory and only the first read fails. Checking the
// open stream reports EISDIR at once. errno is set after fclose, which could overwrite it.
FILE* yl_file_open_stream(const char* path, const char* mode) {
  FILE* stream = yl_platform_fopen(path, mode);
  if (stream == nullptr) return nullptr;
  struct stat info;
  if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
    fclose(stream);
    errno = EISDIR;
    return nullptr;
  }
  return stream;
}

// glibc's getc reads [_IO_read_ptr, _IO_read_end) of the stream before it refills the buffer (its
// public stdio headers inline exactly that); other C libraries get the byte-at-a-time path.
size_t yl_file_buffered_input(FILE* stream, const char** bytes) {
#if defined(__GLIBC__)
  if (stream == nullptr || stream->_IO_read_ptr == nullptr || stream->_IO_read_ptr >= stream->_IO_read_end)
    return 0;
  *bytes = stream->_IO_read_ptr;
  return static_cast<size_t>(stream->_IO_read_end - stream->_IO_read_ptr);
#else
  (void)stream;
  (void)bytes;
  return 0;
#endif
}

// Advances past bytes taken from yl_file_buffered_input. The count must not exceed the size that
// call returned, since no bound is checked here; a null stream is ignored.
void yl_file_consume_buffered_input(FILE* stream, size_t count) {
#if defined(__GLIBC__)
  if (stream != nullptr) stream->_IO_read_ptr += count;
#else
  (void)stream;
  (void)count;
#endif
}

bool yl_platform_file_exists(const char* path) {
  struct stat info;
  return stat_regular(path, &info);
}

bool yl_platform_directory_exists(const char* path) {
  if (path == nullptr) return fail_invalid();
  return is_directory(path);
}

bool yl_platform_file_size(const char* path, uint64_t* size) {
  if (size == nullptr) return fail_invalid();
  *size = 0;
  struct stat info;
  if (!stat_regular(path, &info)) return false;
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

// rename swaps the name in one step, so a reader sees the old file or the new one, never a
// mixture. Both paths must be on the same filesystem.
bool yl_platform_atomic_replace(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return fail_invalid();
  return rename(from, to) == 0;
}

bool yl_platform_remove_file(const char* path) {
  if (path == nullptr) return fail_invalid();
  return unlink(path) == 0;
}

// Makes the missing parents from left to right. For "a/b/c/" the trailing slash goes, the loop
// handles "a" and "a/b", and the last line makes "a/b/c". A failure midway leaves the directories
// already created.
bool yl_platform_create_directories(const char* path) {
  if (path == nullptr || path[0] == '\0') return fail_invalid();
  if (is_directory(path)) return true;
  std::string whole(path);
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  // The search starts at 1 so that the leading slash of an absolute path does not yield an empty
  // prefix.
  for (size_t slash = whole.find('/', 1); slash != std::string::npos; slash = whole.find('/', slash + 1)) {
    const std::string prefix = whole.substr(0, slash);
    if (!is_directory(prefix.c_str()) && !make_directory(prefix.c_str())) return false;
  }
  return is_directory(whole.c_str()) || make_directory(whole.c_str());
}

bool yl_platform_executable_path(char* buffer, size_t size) {
  // One byte is kept for the terminator, which readlink does not write. With size 10 it may fill 9
  // bytes, and a length of 9 is refused, so the longest accepted path has 8.
  if (buffer == nullptr || size < 2) return fail_invalid();
  buffer[0] = '\0';
  const ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
  if (length < 0) return false;
  if (static_cast<size_t>(length) >= size - 1) {
    // readlink does not say whether it cut the text; a full buffer may hold a truncated path.
    buffer[0] = '\0';
    errno = ENAMETOOLONG;
    return false;
  }
  buffer[length] = '\0';
  return true;
}

// Copies the nine permission bits; setuid, setgid and sticky are not carried over to the target.
bool yl_platform_copy_file_mode(const char* source, const char* target) {
  struct stat info;
  if (!stat_regular(source, &info)) return false;
  if (target == nullptr) return fail_invalid();
  return chmod(target, info.st_mode & kPermissionMask) == 0;
}

bool yl_platform_make_executable(const char* path) {
  struct stat info;
  if (!stat_regular(path, &info)) return false;
  // Each class that may read also gains execute: 0640 becomes 0750 and 0644 becomes 0755. Classes
  // without read access gain nothing.
  mode_t mode = info.st_mode & kPermissionMask;
  if (mode & S_IRUSR) mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  return chmod(path, mode) == 0;
}

// Joins with one slash at the seam: "a" and "b", or "a/" and "/b", both give "a/b". A null part
// counts as empty, and an empty part yields a copy of the other without an added slash. One slash
// at most is taken from the second part.
char* yl_platform_path_join(const char* first, const char* second) {
  const std::string_view head = first != nullptr ? first : "";
  std::string_view tail = second != nullptr ? second : "";
  if (head.empty()) return copy_to_heap(tail);
  if (tail.empty()) return copy_to_heap(head);
  const bool head_slash = head.back() == '/';
  const bool tail_slash = tail.front() == '/';
  if (head_slash && tail_slash) tail.remove_prefix(1);
  const bool insert_slash = !head_slash && !tail_slash;
  const size_t length = head.size() + (insert_slash ? 1 : 0) + tail.size();
  char* joined = static_cast<char*>(malloc(length + 1));
  if (joined == nullptr) return nullptr;
  char* cursor = joined;
  memcpy(cursor, head.data(), head.size());
  cursor += head.size();
  if (insert_slash) *cursor++ = '/';
  // The tail can become empty here when it was just "/" and the head already ended in a slash.
  if (!tail.empty()) memcpy(cursor, tail.data(), tail.size());
  joined[length] = '\0';
  return joined;
}

struct YLPlatformFileLock {
  int descriptor;
};

// Waits until the lock is free, creating the file if needed. The file is not removed on unlock, so
// later callers lock the same inode.
YLPlatformFileLock* yl_platform_file_lock_exclusive(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  int descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (descriptor < 0) return nullptr;
  int locked = 0;
  do {
    locked = flock(descriptor, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // close may replace errno, so the flock error is carried across it.
    const int error = errno;
    close(descriptor);
    errno = error;
    return nullptr;
  }
  YLPlatformFileLock* lock = static_cast<YLPlatformFileLock*>(malloc(sizeof(YLPlatformFileLock)));
  if (lock == nullptr) {
    close(descriptor);
    errno = ENOMEM;
    return nullptr;
  }
  lock->descriptor = descriptor;
  return lock;
}

void yl_platform_file_unlock(YLPlatformFileLock* lock) {
  if (lock == nullptr) return;
  flock(lock->descriptor, LOCK_UN);
  close(lock->descriptor);
  free(lock);
}

// Builds a unique name beside the target, so that a later rename stays in one directory. Target
// "out.bin" with no tag gives the pattern "out.bin.tmp.XXXXXX". On success the caller closes the
// stream and frees *path_out; on failure *path_out is null.
FILE* yl_file_create_sibling_temporary(const char* target_path, const char* tag, char** path_out) {
  if (path_out == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  *path_out = nullptr;
  if (target_path == nullptr || target_path[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  if (tag == nullptr || tag[0] == '\0') tag = "tmp";
  std::string name;
  name.append(target_path).append(".").append(tag).append(".XXXXXX");
  // PATH_MAX includes the terminator, so a name of exactly that length is already too long.
  if (name.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // mkostemp writes the chosen letters over the X characters, so it needs a writable buffer, which
  // then holds the real name.
  char* path = copy_to_heap(name);
  if (path == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // Exclusive creation with mode 0600; close-on-exec so spawned children never inherit it.
  const int descriptor = mkostemp(path, O_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    free(path);
    errno = error;
    return nullptr;
  }
  FILE* stream = fdopen(descriptor, "w+b");
  if (stream == nullptr) {
    const int error = errno;
    // The stream never took ownership, so the descriptor is closed by hand and the empty file just
    // created is removed.
    close(descriptor);
    unlink(path);
    free(path);
    errno = error;
    return nullptr;
  }
  *path_out = path;
  return stream;
}

bool yl_file_seek_u64(FILE* stream, uint64_t offset) {
  if (stream == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) return fail_invalid();
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool yl_file_flush_durable(FILE* stream) {
  if (stream == nullptr) return fail_invalid();
  // Bytes still in the stdio buffer are unknown to the kernel, so they are pushed out before
  // fsync; in the reverse order they would miss the sync.
  if (fflush(stream) != 0) return false;
  return fsync(fileno(stream)) == 0;
}

bool yl_file_set_mode(const char* path, unsigned int mode) {
  if (path == nullptr) return fail_invalid();
  return chmod(path, static_cast<mode_t>(mode & 07777)) == 0;
}

bool yl_file_set_private_mode(const char* path) {
  return yl_file_set_mode(path, 0600);
}

}  // extern "C"
