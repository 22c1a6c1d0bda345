// Folder trees on top of the platform's directory layer; see fileutil.h.
#include "engine/fileutil.h"

#include <cstring>
#include <vector>

#include "platform/winapi.h"

namespace ravlin {
namespace {

using ravlin_platform::directory;
using ravlin_platform::directory_entry;
using ravlin_platform::entry_info;
using ravlin_platform::entry_type;

void check(DWORD code, const char* operation, const std::string& path) {
  if (code != ERROR_SUCCESS) throw fileutil_exception(code, operation + path);
}

void check(DWORD code, const char* operation, const std::string& from, const std::string& to) {
  if (code != ERROR_SUCCESS) throw fileutil_exception(code, operation + from + " -> " + to);
}

// Opens folder name below parent; a link there is reported as one.
directory open_folder(const directory& parent, const std::string& name,
                      const std::string& display) {
  directory folder;
  const DWORD code = parent.open(name, folder);
  if (code == ERROR_CANT_RESOLVE_FILENAME) throw fileutil_exception(code, "Link:" + display);
  check(code, "OpenDirectory:", display);
  return folder;
}

std::vector<directory_entry> entries_of(const directory& folder, const std::string& display) {
  std::vector<directory_entry> entries;
  check(folder.list(entries), "ReadDirectory:", display);
  return entries;
}

void copy_contents(const directory& from, const std::string& from_display, const directory& to,
                   const std::string& to_display) {
  for (const directory_entry& entry : entries_of(from, from_display)) {
    const std::string source = fileutil::joined(from_display, entry.name);
    const std::string target = fileutil::joined(to_display, entry.name);
    if (entry.info.type == entry_type::directory) {
      fileutil::copy_tree(from, entry.name, source, to, entry.name, target);
    } else {
      // Files, and links as links; a special file is refused by name.
      check(from.copy_file(entry.name, to, entry.name, true), "CopyFile:", source, target);
    }
  }
}

void delete_contents(const directory& folder, const std::string& display) {
  for (const directory_entry& entry : entries_of(folder, display)) {
    const std::string child = fileutil::joined(display, entry.name);
    if (entry.info.type == entry_type::directory) {
      fileutil::delete_tree(folder, entry.name, child);
    } else {
      // Read-only files are not made writable: they stop the deletion.
      check(folder.remove_file(entry.name), "DeleteFile:", child);
    }
  }
}

// The folder part and the last name of a path written with '\' or '/'.
void split_last(const std::string& path, std::string& parent, std::string& name) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  const std::string::size_type slash = p.find_last_of("\\/");
  parent = slash == std::string::npos ? "." : slash == 0 ? p.substr(0, 1) : p.substr(0, slash);
  name = slash == std::string::npos ? p : p.substr(slash + 1);
}

// One search of a folder by path, closed when it goes out of scope.
class directory_search {
 public:
  explicit directory_search(const std::string& folder)
      : handle_(FindFirstFileA((folder + "\\*").c_str(), &entry_)) {}
  ~directory_search() {
    if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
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

}  // namespace

namespace fileutil {

std::string joined(const std::string& display, const std::string& name) {
  return display + "\\" + name;
}

void copy_tree(const directory& from, const std::string& name, const std::string& from_display,
               const directory& to, const std::string& to_name, const std::string& to_display) {
  const directory source = open_folder(from, name, from_display);
  entry_info existing;
  check(to.stat(to_name, existing), "CreateDirectory:", to_display);
  if (existing.type != entry_type::directory) {
    check(to.make_directory(to_name), "CreateDirectory:", to_display);
  }
  const directory destination = open_folder(to, to_name, to_display);
  copy_contents(source, from_display, destination, to_display);
}

void delete_tree(const directory& parent, const std::string& name, const std::string& display) {
  {
    const directory folder = open_folder(parent, name, display);
    delete_contents(folder, display);
  }  // closed before it is removed
  check(parent.remove_directory(name), "RemoveDirectory:", display);
}

void copy_tree(const std::string& source, const std::string& destination) {
  std::string from_parent, from_name, to_parent, to_name;
  split_last(source, from_parent, from_name);
  split_last(destination, to_parent, to_name);
  directory from, to;
  entry_info info;
  if (directory::open_root(from_parent, from) != ERROR_SUCCESS ||
      from.stat(from_name, info) != ERROR_SUCCESS || info.type != entry_type::directory) {
    // Nothing to copy; the destination is still made, as a copy of an
    // empty folder would.
    const bool made = CreateDirectoryA(destination.c_str(), nullptr) != FALSE;
    const DWORD code = GetLastError();
    if (!made && !PathIsDirectoryA(destination.c_str())) {
      throw fileutil_exception(code, "CreateDirectory:" + destination);
    }
    return;
  }
  check(directory::open_root(to_parent, to), "CreateDirectory:", destination);
  copy_tree(from, from_name, source, to, to_name, destination);
}

void delete_tree(const std::string& path) {
  std::string parent_path, name;
  split_last(path, parent_path, name);
  directory parent;
  entry_info info;
  if (directory::open_root(parent_path, parent) != ERROR_SUCCESS) return;
  if (parent.stat(name, info) != ERROR_SUCCESS || info.type == entry_type::missing) return;
  delete_tree(parent, name, path);
}

void list_directories(const std::string& folder, std::list<std::string>& names) {
  directory_search search(folder);
  if (!search.opened()) return;
  do {
    const WIN32_FIND_DATAA& entry = search.entry();
    const bool subfolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                           std::strcmp(entry.cFileName, ".") != 0 &&
                           std::strcmp(entry.cFileName, "..") != 0;
    if (subfolder) names.push_back(entry.cFileName);
  } while (search.next());
}

}  // namespace fileutil
}  // namespace ravlin
