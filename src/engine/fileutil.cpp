// Directory trees on top of the platform's single-file calls.
//
// Paths are joined with '\' and searched with "\*" as on Windows; the
// platform layer accepts both separators. A symbolic link (an entry with
// FILE_ATTRIBUTE_REPARSE_POINT) is never walked into: copy_tree copies the
// link itself and delete_tree deletes the link itself, so neither reaches
// into a tree the link points at.
#include "engine/fileutil.h"

#include <cstring>

#include "platform/winapi.h"

namespace ravlin {
namespace {

// One directory search, closed when it goes out of scope (also while an
// exception passes). Closing keeps the thread's last-error code, which the
// failure being reported was read from.
class directory_search {
 public:
  explicit directory_search(const std::string& directory)
      : handle_(FindFirstFileA((directory + "\\*").c_str(), &entry_)) {}
  ~directory_search() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      FindClose(handle_);
      SetLastError(error);
    }
  }
  directory_search(const directory_search&) = delete;
  directory_search& operator=(const directory_search&) = delete;

  bool opened() const { return handle_ != INVALID_HANDLE_VALUE; }
  const WIN32_FIND_DATAA& entry() const { return entry_; }
  bool next() { return FindNextFileA(handle_, &entry_) != FALSE; }

 private:
  WIN32_FIND_DATAA entry_;
  HANDLE handle_;
};

bool is_link(const WIN32_FIND_DATAA& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A real subdirectory: a directory that is not a link, "." or "..".
bool is_subdirectory(const WIN32_FIND_DATAA& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(entry) &&
         std::strcmp(entry.cFileName, ".") != 0 && std::strcmp(entry.cFileName, "..") != 0;
}

bool is_self_or_parent(const WIN32_FIND_DATAA& entry) {
  return std::strcmp(entry.cFileName, ".") == 0 || std::strcmp(entry.cFileName, "..") == 0;
}

// Throws for a failed platform call. The code is read first, before the
// message is built.
void check(BOOL succeeded, const char* operation, const std::string& path) {
  if (succeeded) return;
  DWORD code = GetLastError();
  throw fileutil_exception(code, operation + path);
}

void check(BOOL succeeded, const char* operation, const std::string& from, const std::string& to) {
  if (succeeded) return;
  DWORD code = GetLastError();
  throw fileutil_exception(code, operation + from + " -> " + to);
}

void ensure_directory(const std::string& directory) {
  if (PathFileExistsA(directory.c_str()) && PathIsDirectoryA(directory.c_str())) return;
  check(CreateDirectoryA(directory.c_str(), nullptr), "CreateDirectory:", directory);
}

// Removes a link found inside a tree. A link to a directory that carries
// FILE_ATTRIBUTE_DIRECTORY (as on Windows) goes with RemoveDirectoryA, which
// removes the link and not what it points at.
void delete_link(const WIN32_FIND_DATAA& entry, const std::string& path) {
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    check(RemoveDirectoryA(path.c_str()), "RemoveDirectory:", path);
  } else {
    check(DeleteFileA(path.c_str()), "DeleteFile:", path);
  }
}

}  // namespace

namespace fileutil {

void copy_tree(const std::string& source, const std::string& destination) {
  ensure_directory(destination);
  directory_search search(source);
  if (!search.opened()) return;
  do {
    const WIN32_FIND_DATAA& entry = search.entry();
    const std::string from = source + "\\" + entry.cFileName;
    const std::string to = destination + "\\" + entry.cFileName;
    if (is_subdirectory(entry)) {
      copy_tree(from, to);
    } else if (!is_self_or_parent(entry)) {
      // Files, and links as links.
      check(CopyFileA(from.c_str(), to.c_str(), FALSE), "CopyFile:", from, to);
    }
  } while (search.next());
}

void delete_tree(const std::string& directory) {
  {
    directory_search search(directory);
    if (search.opened()) {
      do {
        const WIN32_FIND_DATAA& entry = search.entry();
        const std::string child = directory + "\\" + entry.cFileName;
        if (is_link(entry)) {
          delete_link(entry, child);
        } else if (is_subdirectory(entry)) {
          delete_tree(child);
        } else if (!is_self_or_parent(entry)) {
          // Read-only files are not made writable: they stop the deletion.
          check(DeleteFileA(child.c_str()), "DeleteFile:", child);
        }
      } while (search.next());
    }
  }  // the search is closed before its directory is removed
  if (PathFileExistsA(directory.c_str())) {
    check(RemoveDirectoryA(directory.c_str()), "RemoveDirectory:", directory);
  }
}

void list_directories(const std::string& directory, std::list<std::string>& names) {
  directory_search search(directory);
  if (!search.opened()) return;
  do {
    if (is_subdirectory(search.entry())) names.push_back(search.entry().cFileName);
  } while (search.next());
}

}  // namespace fileutil
}  // namespace ravlin
