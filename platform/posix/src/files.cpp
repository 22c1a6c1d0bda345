// The Win32 file calls and shell path tests on POSIX.
//
// What callers rely on, and why it is done this way here:
// - '\' and '/' both separate; paths are converted to '/' before any system
//   call, and trailing separators are dropped as Windows drops them, so that
//   "name\" never makes the kernel resolve a symbolic link named name.
// - Failures set the Windows error code (win_errors.cpp maps errno); a call
//   that succeeds leaves the last-error slot as it found it.
// - A regular file without any write bit is read-only: DeleteFileA and an
//   overwriting CopyFileA refuse it with ERROR_ACCESS_DENIED. The mode bits
//   are checked here because root passes every permission check.
// - A symbolic link as the last component is never a directory to this
//   layer. PathIsDirectoryA, the search's attributes
//   (FILE_ATTRIBUTE_REPARSE_POINT alone, without FILE_ATTRIBUTE_DIRECTORY)
//   and FindFirstFileA on "link\*" describe the link itself. DeleteFileA
//   removes the link, CopyFileA copies the link itself. Links earlier in a
//   path are resolved by the kernel as usual: code that must stay beneath a
//   folder (the mirror targets) uses platform/directory.h instead.
// - CopyFileA copies through the directory layer (platform/directory.h):
//   the copy is written under no name and renamed over the destination when
//   complete, so readers see the old file or the whole new one, and a failed
//   copy (a full disk) or a killed process leaves the old one intact.
// - MoveFileA never replaces an existing name. Across file systems it moves
//   a file by copy and delete (as MoveFile does between volumes) and refuses
//   a directory with ERROR_NOT_SAME_DEVICE.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "descriptor.h"
#include "platform/directory.h"
#include "platform/winapi.h"
#include "win_errors.h"

using ravlin_platform::file_descriptor;
using ravlin_platform::parent_directory;
using ravlin_platform::read_only;
using ravlin_platform::win_error;
using ravlin_platform::win_error_for_path;

namespace {

// One Win32 call: on success the caller's last-error value is restored
// (the system calls made on the way may have changed errno); on failure
// the Windows code is set.
class win32_call {
 public:
  win32_call() : saved_(errno) {}
  BOOL ok() const {
    errno = saved_;
    return TRUE;
  }
  BOOL fail(DWORD code) const {
    SetLastError(code);
    return FALSE;
  }

 private:
  int saved_;
};

// The path with '/' for every '\' and without trailing separators (the root
// stays "/").
std::string posix_path(LPCSTR path) {
  std::string result(path);
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

// The entry at p itself (a link is not followed): ERROR_SUCCESS with st
// filled, or the Windows code of why there is none.
DWORD entry_at(const std::string& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0 ? ERROR_SUCCESS : win_error_for_path(errno, p);
}

// The last component of a '/'-separated path without trailing separators.
std::string base_name(const std::string& p) {
  std::string::size_type slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Copies the file or link src (described by st) to dst through the
// directory layer, which writes it under no name until it is complete.
DWORD copy_entry(const std::string& src, const std::string& dst, bool replace) {
  ravlin_platform::directory from;
  ravlin_platform::directory to;
  DWORD code = ravlin_platform::directory::open_root(parent_directory(src), from);
  if (code != ERROR_SUCCESS) return code;
  code = ravlin_platform::directory::open_root(parent_directory(dst), to);
  if (code != ERROR_SUCCESS) return code;
  return from.copy_file(base_name(src), to, base_name(dst), replace);
}

// Renames from over to, as the directory layer does (never replacing
// without replace).
int rename_into_place(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
  }
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// ---- Directory search ------------------------------------------------------

struct dir_closer {
  void operator()(DIR* dir) const {
    int saved = errno;
    ::closedir(dir);
    errno = saved;
  }
};

// One open search: the directory stream it owns and the name mask. "." and
// ".." are delivered first, as Windows lists them; the stream's own are
// skipped.
struct find_search {
  std::unique_ptr<DIR, dir_closer> dir;
  std::string mask;
  int dots_delivered = 0;
};

// Windows wildcards: '*' any run of characters, '?' one character.
bool wildcard_match(const char* mask, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*mask == '*') {
      star = mask++;
      resume = name;
    } else if (*mask == '?' || *mask == *name) {
      ++mask;
      ++name;
    } else if (star != nullptr) {
      mask = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*mask == '*') ++mask;
  return *mask == '\0';
}

bool mask_matches(const std::string& mask, const char* name) {
  if (mask == "*" || mask == "*.*") return true;
  return wildcard_match(mask.c_str(), name);
}

void to_filetime(const struct timespec& time, FILETIME* out) {
  // 100-nanosecond intervals since 1601-01-01.
  const uint64_t epoch_difference = 11644473600ULL;
  uint64_t ticks = (static_cast<uint64_t>(time.tv_sec) + epoch_difference) * 10000000ULL +
                   static_cast<uint64_t>(time.tv_nsec) / 100;
  out->dwLowDateTime = static_cast<DWORD>(ticks);
  out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

DWORD attributes_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (read_only(st)) return FILE_ATTRIBUTE_READONLY;
  return FILE_ATTRIBUTE_NORMAL;
}

void fill_find_data(const char* name, const struct stat& st, LPWIN32_FIND_DATAA data) {
  std::memset(data, 0, sizeof(*data));
  data->dwFileAttributes = attributes_of(st);
  to_filetime(st.st_ctim, &data->ftCreationTime);
  to_filetime(st.st_atim, &data->ftLastAccessTime);
  to_filetime(st.st_mtim, &data->ftLastWriteTime);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  std::strncpy(data->cFileName, name, MAX_PATH - 1);
}

// The next matching entry into data. Returns 0 with data filled, -1 at the
// end, or an errno value.
int next_entry(find_search& search, LPWIN32_FIND_DATAA data) {
  int fd = ::dirfd(search.dir.get());
  while (search.dots_delivered < 2) {
    const char* name = search.dots_delivered++ == 0 ? "." : "..";
    struct stat st;
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!mask_matches(search.mask, name)) continue;
    fill_find_data(name, st, data);
    return 0;
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(search.dir.get());
    if (entry == nullptr) return errno == 0 ? -1 : errno;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!mask_matches(search.mask, name)) continue;
    struct stat st;
    // An entry removed since the stream listed it is no longer there.
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    fill_find_data(name, st, data);
    return 0;
  }
}

}  // namespace

extern "C" BOOL PathFileExistsA(LPCSTR path) {
  win32_call call;
  if (path == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  const DWORD code = entry_at(posix_path(path), st);
  return code == ERROR_SUCCESS ? call.ok() : call.fail(code);
}

extern "C" BOOL PathIsDirectoryA(LPCSTR path) {
  win32_call call;
  if (path == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  const DWORD code = entry_at(posix_path(path), st);
  if (code != ERROR_SUCCESS) return call.fail(code);
  return S_ISDIR(st.st_mode) ? call.ok() : call.fail(ERROR_DIRECTORY);
}

extern "C" BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
  win32_call call;
  if (path == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  std::string p = posix_path(path);
  if (::mkdir(p.c_str(), 0777) != 0) {
    // Only the last component is made: a missing parent is a missing path.
    return call.fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win_error_for_path(errno, p));
  }
  return call.ok();
}

extern "C" BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL fail_if_exists) {
  win32_call call;
  if (existing == nullptr || target == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  std::string src = posix_path(existing);
  std::string dst = posix_path(target);
  struct stat source;
  DWORD code = entry_at(src, source);
  if (code != ERROR_SUCCESS) return call.fail(code);
  if (S_ISDIR(source.st_mode)) return call.fail(ERROR_ACCESS_DENIED);
  struct stat destination;
  if (::lstat(dst.c_str(), &destination) == 0) {
    if (fail_if_exists) return call.fail(ERROR_FILE_EXISTS);
    if (S_ISDIR(destination.st_mode) || read_only(destination)) {
      return call.fail(ERROR_ACCESS_DENIED);
    }
  } else if (errno != ENOENT) {
    return call.fail(win_error_for_path(errno, dst));
  }
  code = copy_entry(src, dst, !fail_if_exists);
  return code == ERROR_SUCCESS ? call.ok() : call.fail(code);
}

extern "C" BOOL MoveFileA(LPCSTR existing, LPCSTR target) {
  win32_call call;
  if (existing == nullptr || target == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  std::string src = posix_path(existing);
  std::string dst = posix_path(target);
  struct stat source;
  const DWORD found = entry_at(src, source);
  if (found != ERROR_SUCCESS) return call.fail(found);
  int error = rename_into_place(src, dst);
  if (error == 0) return call.ok();
  if (error == EEXIST || error == ENOTEMPTY) return call.fail(ERROR_ALREADY_EXISTS);
  if (error != EXDEV) return call.fail(win_error_for_path(error, dst));
  // Another file system: a file moves by copy and delete, a directory not.
  if (S_ISDIR(source.st_mode)) return call.fail(ERROR_NOT_SAME_DEVICE);
  DWORD code = copy_entry(src, dst, false);
  if (code == ERROR_FILE_EXISTS) return call.fail(ERROR_ALREADY_EXISTS);
  if (code != ERROR_SUCCESS) return call.fail(code);
  if (::unlink(src.c_str()) != 0) {
    // The source stays, so the copy goes: a move happens whole or not at all.
    DWORD unlink_code = win_error_for_path(errno, src);
    ::unlink(dst.c_str());
    return call.fail(unlink_code);
  }
  return call.ok();
}

extern "C" BOOL DeleteFileA(LPCSTR path) {
  win32_call call;
  if (path == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  std::string p = posix_path(path);
  struct stat st;
  const DWORD code = entry_at(p, st);
  if (code != ERROR_SUCCESS) return call.fail(code);
  if (S_ISDIR(st.st_mode) || read_only(st)) return call.fail(ERROR_ACCESS_DENIED);
  if (::unlink(p.c_str()) != 0) return call.fail(win_error_for_path(errno, p));
  return call.ok();
}

extern "C" BOOL RemoveDirectoryA(LPCSTR path) {
  win32_call call;
  if (path == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  std::string p = posix_path(path);
  struct stat st;
  const DWORD code = entry_at(p, st);
  if (code != ERROR_SUCCESS) return call.fail(code);
  if (!S_ISDIR(st.st_mode)) return call.fail(ERROR_DIRECTORY);
  if (::rmdir(p.c_str()) != 0) {
    return call.fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : win_error_for_path(errno, p));
  }
  return call.ok();
}

extern "C" HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  win32_call call;
  if (pattern == nullptr || data == nullptr) {
    call.fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string p(pattern);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string::size_type slash = p.rfind('/');
  std::string directory = slash == std::string::npos ? "." : p.substr(0, slash);
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (directory.empty()) directory = "/";
  std::unique_ptr<find_search> search(new find_search);
  search->mask = slash == std::string::npos ? p : p.substr(slash + 1);
  if (search->mask.empty()) {
    call.fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // O_NOFOLLOW: a search never enters a directory through a link.
  file_descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    int error = errno;
    call.fail(error == ENOENT || error == ENOTDIR || error == ELOOP ? ERROR_PATH_NOT_FOUND
                                                                    : win_error(error));
    return INVALID_HANDLE_VALUE;
  }
  search->dir.reset(::fdopendir(fd.get()));
  if (!search->dir) {
    call.fail(win_error(errno));
    return INVALID_HANDLE_VALUE;
  }
  fd.release();
  int result = next_entry(*search, data);
  if (result != 0) {
    call.fail(result == -1 ? ERROR_FILE_NOT_FOUND : win_error(result));
    return INVALID_HANDLE_VALUE;
  }
  call.ok();
  return search.release();
}

extern "C" BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA data) {
  win32_call call;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return call.fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  int result = next_entry(*static_cast<find_search*>(handle), data);
  if (result == -1) return call.fail(ERROR_NO_MORE_FILES);
  if (result != 0) return call.fail(win_error(result));
  return call.ok();
}

extern "C" BOOL FindClose(HANDLE handle) {
  win32_call call;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return call.fail(ERROR_INVALID_HANDLE);
  delete static_cast<find_search*>(handle);
  return call.ok();
}
