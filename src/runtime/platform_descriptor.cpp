/* Raw descriptors of regular files for the platform layer: the guarded open, reads and writes at the
 * descriptor's offset, offsets and sizes, durable syncs, the rename of one file over another inside a
 * directory, and access relative to an open directory (opens, creation, facts, removal, try-locks).
 * Failures leave errno for the caller. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/platform.h"

namespace {

// Wraps POSIX descriptor calls so that work stays on a file already opened and checked rather than
// on a path that may change. The path-based entries open a descriptor relative to the working
// directory or to a named directory and pass on to the variants that take a directory descriptor.
// Small helpers repeat a call that a signal interrupted, and OwnedDescriptor closes on early
// returns without disturbing errno. A replacement runs in a fixed order: open the source, check
// both names, sync the data, rename, then sync the directory.
constexpr mode_t kCreatedFileMode = 0600;

bool fail_invalid() {
  errno = EINVAL;
  return false;
}

// Device and inode together identify a file; an inode number alone can repeat on another
// filesystem. Two hard links to one file therefore compare as the same.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int descriptor;
  do {
    descriptor = open(path, flags, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

int openat_retrying(int directory, const char* name, int flags, mode_t mode = 0) {
  int descriptor;
  do {
    descriptor = openat(directory, name, flags, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// Repeats fsync after EINTR, since an interrupted call gives no assurance that the data was
// written. It serves directories too: syncing one makes a rename inside it durable.
bool sync_retrying(int descriptor) {
  int result;
  do {
    result = fsync(descriptor);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Closes the descriptor it holds when it goes, keeping the errno of whatever failed before.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~OwnedDescriptor() {
    if (descriptor_ < 0) return;
    // close may set errno itself, and the caller still has to see why the earlier step failed.
    const int saved = errno;
    close(descriptor_);
    errno = saved;
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ >= 0; }
  // Hands the descriptor over; nothing is closed afterwards.
  int release() {
    // The stored -1 makes the destructor return early, so the caller becomes the owner of the
    // returned number.
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }

 private:
  int descriptor_;
};

// Translates the layer's flag bits to open(2) flags. Neither access bit set would give O_RDONLY,
// so the caller rejects that case beforehand. The truncate bit has no translation here, because
// truncation waits until the file type is known.
int open_flags(uint32_t flags) {
  const bool read = (flags & YL_FILE_OPEN_READ) != 0;
  const bool write = (flags & YL_FILE_OPEN_WRITE) != 0;
  int result = (read && write) ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
  // O_NOFOLLOW refuses a symbolic link as the last component, while links earlier in the path are
  // still followed. O_NONBLOCK keeps the open of a FIFO from waiting for its other end, so the
  // type check is reached; it makes no difference to reads and writes of a regular file.
  result |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (flags & YL_FILE_OPEN_CREATE) result |= O_CREAT;
  if (flags & YL_FILE_OPEN_EXCLUSIVE) result |= O_EXCL;
  return result;
}

bool truncate_retrying(int descriptor) {
  int result;
  do {
    result = ftruncate(descriptor, 0);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// The steps of a replacement before the rename; the target is untouched when this answers false.
bool check_replacement(int directory, int source, const char* source_name, const char* target_name,
                       bool durable) {
  struct stat opened;
  if (fstat(source, &opened) != 0) return false;
  if (!S_ISREG(opened.st_mode)) return fail_invalid();
  struct stat target;
  if (fstatat(directory, target_name, &target, AT_SYMLINK_NOFOLLOW) == 0) {
    // If both names lead to the same inode, rename succeeds without doing anything and the source
    // name stays. Refusing it here covers equal names as well as two hard links.
    if (!S_ISREG(target.st_mode) || same_file(target, opened)) return fail_invalid();
  } else if (errno != ENOENT) {
    return false;
  }
  // The data goes to disk before the rename. In the other order, a crash could leave the target
  // name pointing at contents that were never written.
  if (durable && !sync_retrying(source)) return false;
  // The name must still lead to the file that was opened and checked.
  struct stat again;
  if (fstatat(directory, source_name, &again, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(again.st_mode) || !same_file(again, opened)) return fail_invalid();
  return true;
}

// Turns a stat result into the layer's own record. The symlink type can appear only when the stat
// call did not follow links, as in yl_file_facts_at; a descriptor's facts describe what was
// opened.
YLFileFacts facts_of(const struct stat& info) {
  YLFileFacts facts{};
  if (S_ISREG(info.st_mode)) {
    facts.type = YL_FILE_TYPE_REGULAR;
  } else if (S_ISDIR(info.st_mode)) {
    facts.type = YL_FILE_TYPE_DIRECTORY;
  } else if (S_ISLNK(info.st_mode)) {
    facts.type = YL_FILE_TYPE_SYMLINK;
  } else {
    facts.type = YL_FILE_TYPE_OTHER;
  }
  // Drops the type bits and keeps the permissions with setuid, setgid and sticky: a mode of
  // 0100644 becomes 0644.
  facts.permissions = static_cast<uint32_t>(info.st_mode & 07777);
  facts.link_count = static_cast<uint64_t>(info.st_nlink);
  // A negative size is reported as 0 instead of wrapping to a huge unsigned value.
  facts.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  facts.owned_by_effective_user = info.st_uid == geteuid() ? 1 : 0;
  return facts;
}

}  // namespace

extern "C" {

// AT_FDCWD makes a relative path resolve against the working directory; an absolute path ignores
// it. The null check happens in the callee.
int yl_file_open_regular(const char* path, uint32_t flags) {
  return yl_file_open_regular_at(AT_FDCWD, path, flags);
}

// Opens first and asks the open descriptor for its type, so the file checked is the file returned.
// The result is owned by the caller and closes on exec; -1 means failure. A file created here gets
// mode 0600 less the umask. Because creation comes before the later steps, a failure after it
// leaves the new file in place.
int yl_file_open_regular_at(int directory, const char* name, uint32_t flags) {
  if (name == nullptr || (flags & (YL_FILE_OPEN_READ | YL_FILE_OPEN_WRITE)) == 0) {
    errno = EINVAL;
    return -1;
  }
  OwnedDescriptor descriptor(openat_retrying(directory, name, open_flags(flags), kCreatedFileMode));
  if (!descriptor.valid()) return -1;
  struct stat info;
  if (fstat(descriptor.get(), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode) || info.st_size < 0) {
    errno = EINVAL;
    return -1;
  }
  // Only now: a device or FIFO reached by the name is never truncated.
  if ((flags & YL_FILE_OPEN_TRUNCATE) && !truncate_retrying(descriptor.get())) return -1;
  return descriptor.release();
}

// Returns the bytes read, 0 at the end of the file, or -1. The count may be less than size, so a
// caller that needs a full buffer has to loop.
int64_t yl_file_descriptor_read(int descriptor, void* buffer, size_t size) {
  ssize_t count;
  do {
    count = read(descriptor, buffer, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

// A single write may accept fewer bytes than offered; the caller continues from data plus the
// returned count. Only an interruption before any byte was written is repeated here.
int64_t yl_file_descriptor_write(int descriptor, const void* data, size_t size) {
  ssize_t count;
  do {
    count = write(descriptor, data, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

bool yl_file_descriptor_offset(int descriptor, uint64_t* offset) {
  if (offset == nullptr) return fail_invalid();
  // Moving by 0 from the current position reports the offset without changing it. Pipes and
  // sockets have no offset and fail here.
  const off_t position = lseek(descriptor, 0, SEEK_CUR);
  if (position < 0) return false;
  *offset = static_cast<uint64_t>(position);
  return true;
}

bool yl_file_descriptor_seek(int descriptor, uint64_t offset) {
  // off_t is signed, so 2^63 would turn into a negative offset in the cast. INT64_MAX itself is
  // accepted.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return fail_invalid();
  return lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool yl_file_descriptor_size(int descriptor, uint64_t* size) {
  if (size == nullptr) return fail_invalid();
  struct stat info;
  if (fstat(descriptor, &info) != 0) return false;
  // For devices and pipes st_size is not a content length, so they are refused rather than
  // reported as empty.
  if (!S_ISREG(info.st_mode) || info.st_size < 0) return fail_invalid();
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool yl_file_descriptor_sync(int descriptor) {
  return sync_retrying(descriptor);
}

// After a false answer the number must not be closed again: it may already belong to a file
// another thread has just opened.
bool yl_file_descriptor_close(int descriptor) {
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  return close(descriptor) == 0;
}

// Resolves the directory path once and holds it open, so both names refer to the same directory
// even if that path is renamed meanwhile. A symbolic link to a directory is accepted here.
YLFileReplaceOutcome yl_file_replace_within_directory(const char* directory, const char* source_name,
                                                      const char* target_name, bool durable) {
  if (directory == nullptr || source_name == nullptr || target_name == nullptr) {
    errno = EINVAL;
    return YL_FILE_REPLACE_FAILED;
  }
  OwnedDescriptor parent(open_retrying(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!parent.valid()) return YL_FILE_REPLACE_FAILED;
  return yl_file_replace_at(parent.get(), source_name, target_name, durable);
}

// FAILED means the rename did not take place, NOT_DURABLE that it did but the directory sync
// failed, so the new contents are visible yet might not survive a crash. A durable call needs a
// real directory descriptor, since fsync cannot act on AT_FDCWD.
YLFileReplaceOutcome yl_file_replace_at(int directory, const char* source_name, const char* target_name,
                                        bool durable) {
  if (source_name == nullptr || target_name == nullptr) {
    errno = EINVAL;
    return YL_FILE_REPLACE_FAILED;
  }
  // A durable replacement opens the source for writing as well, so a source without write
  // permission fails before anything is renamed.
  const int access = durable ? O_RDWR : O_RDONLY;
  OwnedDescriptor source(
      openat_retrying(directory, source_name, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!source.valid()) return YL_FILE_REPLACE_FAILED;
  if (!check_replacement(directory, source.get(), source_name, target_name, durable))
    return YL_FILE_REPLACE_FAILED;
  if (renameat(directory, source_name, directory, target_name) != 0) return YL_FILE_REPLACE_FAILED;
  if (durable && !sync_retrying(directory)) return YL_FILE_REPLACE_NOT_DURABLE;
  return YL_FILE_REPLACE_DONE;
}

int yl_platform_directory_open_at(int directory, const char* name) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return openat_retrying(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The umask still reduces the mode. An existing entry of any type gives false with EEXIST; unlike
// yl_platform_create_directories, this does not count a directory already there as success.
bool yl_platform_directory_create_at(int directory, const char* name, unsigned int mode) {
  if (name == nullptr) return fail_invalid();
  return mkdirat(directory, name, static_cast<mode_t>(mode & 07777)) == 0;
}

bool yl_file_descriptor_facts(int descriptor, YLFileFacts* facts) {
  if (facts == nullptr) return fail_invalid();
  struct stat info;
  if (fstat(descriptor, &info) != 0) return false;
  *facts = facts_of(info);
  return true;
}

// Describes the entry itself: a symbolic link is reported as a link with its own size, even when
// its target is missing.
bool yl_file_facts_at(int directory, const char* name, YLFileFacts* facts) {
  if (name == nullptr || facts == nullptr) return fail_invalid();
  struct stat info;
  if (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *facts = facts_of(info);
  return true;
}

// Flag 0 makes unlinkat refuse directories. A symbolic link is removed itself and its target
// stays.
bool yl_file_remove_at(int directory, const char* name) {
  if (name == nullptr) return fail_invalid();
  return unlinkat(directory, name, 0) == 0;
}

// The flock belongs to the open file description, so it lasts until it is unlocked or the last
// duplicate of the descriptor is closed. A second open of the same file competes for it, even
// within one process. BUSY means another holder has it; FAILED is a real error, with the reason in
// errno.
YLFileLockAttempt yl_file_descriptor_try_lock(int descriptor) {
  int result;
  do {
    result = flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return YL_FILE_LOCK_TAKEN;
  return errno == EWOULDBLOCK ? YL_FILE_LOCK_BUSY : YL_FILE_LOCK_FAILED;
}

}  // extern "C"
