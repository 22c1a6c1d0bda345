// The directory layer on Windows: a folder is its path, and every component
// below a root is checked for a reparse point (symbolic link, junction,
// mount point) when the folder is opened (see platform/directory.h).
//
// What remains open here, and why: Windows has no call that opens a path
// relative to a handle without following reparse points short of the
// native NtCreateFile with a root handle. A component swapped for a junction
// between the check and the call that uses the path is therefore still
// followed; the check closes the case of a link that stands in a target.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/directory.h"
#include "segments.h"

namespace ravlin_platform {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A segment Windows would read as something else: only dots and blanks
// ("..", ". .": parent or self), or one that holds ':' (a drive or a
// stream) or a NUL byte.
bool unsafe_segment(const std::string& segment) {
  if (segment.find_first_not_of(". ") == std::string::npos) return true;
  return segment.find(':') != std::string::npos || segment.find('\0') != std::string::npos;
}

bool valid_name(const std::string& name) {
  if (name.empty() || unsafe_segment(name)) return false;
  for (char c : name) {
    if (is_separator(c)) return false;
  }
  return true;
}

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

DWORD attributes_of(const std::string& path, DWORD& attributes) {
  attributes = GetFileAttributesA(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
}

// The outcome of a system call that returned ok, else the thread's last
// error, said of path.
status result_of(BOOL ok, const std::string& path) {
  return ok ? status::success() : status::from_last_error(path);
}

status failure(DWORD code, const std::string& path) {
  return status::failure(code, static_cast<int>(code), path);
}

status invalid_name(const std::string& path) {
  return status::refusal(ERROR_INVALID_NAME, "not the name of one entry", path);
}

status read_only_file(const std::string& path) {
  return status::refusal(ERROR_ACCESS_DENIED, "read-only file", path);
}

const char* const link_on_the_way = "a link stands where a folder should be";

entry_type type_of(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return entry_type::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return entry_type::directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return entry_type::special;
  return entry_type::file;
}

void fill_info(DWORD attributes, entry_info& info) {
  info.type = type_of(attributes);
  info.read_only = info.type == entry_type::file && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// A FILETIME (100 ns steps since 1601) from the Unix epoch.
file_time time_of(const FILETIME& t) {
  const uint64_t steps = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  const int64_t since_1601 = static_cast<int64_t>(steps / 10000000);
  return file_time{since_1601 - 11644473600LL, static_cast<uint32_t>(steps % 10000000) * 100};
}

void fill_size_and_times(DWORD size_high, DWORD size_low, const FILETIME& written,
                         entry_info& info) {
  if (info.type != entry_type::directory) {
    info.size = (static_cast<uint64_t>(size_high) << 32) | size_low;
  }
  info.modified = time_of(written);
  info.changed = info.modified;
}

// The volume and file index of the entry at path itself; false when it
// cannot be opened.
bool identity_of(const std::string& path, uint64_t& volume, uint64_t& id) {
  HANDLE handle = CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  const bool ok = GetFileInformationByHandle(handle, &information) != FALSE;
  CloseHandle(handle);
  if (!ok) return false;
  volume = information.dwVolumeSerialNumber;
  id = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return true;
}

}  // namespace

directory::~directory() = default;

directory::directory(directory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

directory& directory::operator=(directory&& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  path_ = std::move(other.path_);
  return *this;
}

bool directory::is_open() const { return !path_.empty(); }

std::string directory::entry_path(const std::string& name) const {
  if (name.empty()) return path_;
  return path_ + (path_.back() == '\\' ? "" : "\\") + name;
}

status directory::open_root(const std::string& path, directory& out) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  // "C:\" keeps its separator; "C:\t\" does not.
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  if (p.empty() || p.find('\0') != std::string::npos) return invalid_name(path);
  DWORD attributes;
  const DWORD code = attributes_of(p, attributes);
  if (code != ERROR_SUCCESS) return failure(missing(code) ? ERROR_PATH_NOT_FOUND : code, p);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure(ERROR_PATH_NOT_FOUND, p);
  out = directory();
  out.path_ = p;
  return status::success();
}

status directory::open(const std::string& rel, directory& out, std::string* stopped_at) const {
  if (!is_open()) return status::refusal(ERROR_INVALID_HANDLE, "folder not open", path_);
  std::vector<std::string> segments;
  if (!split_segments(rel, unsafe_segment, segments)) return invalid_name(entry_path(rel));
  std::string p = path_;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    p += (p.back() == '\\' ? "" : "\\") + segments[i];
    DWORD attributes;
    DWORD code = attributes_of(p, attributes);
    status failed;
    if (code == ERROR_SUCCESS) {
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        failed = status::refusal(ERROR_CANT_RESOLVE_FILENAME, link_on_the_way, p);
      } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        failed = failure(ERROR_PATH_NOT_FOUND, p);
      }
    } else {
      failed = failure(missing(code) ? ERROR_PATH_NOT_FOUND : code, p);
    }
    if (!failed.ok()) {
      if (stopped_at != nullptr) *stopped_at = joined_segments(segments, i + 1);
      return failed;
    }
  }
  out = directory();
  out.path_ = p;
  return status::success();
}

status directory::describe(entry_info& info) const {
  info = entry_info();
  DWORD attributes;
  const DWORD code = attributes_of(path_, attributes);
  if (code != ERROR_SUCCESS) return failure(code, path_);
  fill_info(attributes, info);
  if (!identity_of(path_, info.volume, info.id)) return status::from_last_error(path_);
  return status::success();
}

status directory::open_parent(directory& out) const {
  const std::string::size_type cut = path_.find_last_of('\\');
  if (cut == std::string::npos) return failure(ERROR_PATH_NOT_FOUND, path_);
  // "C:\a" -> "C:\"; "\\server\share\a" -> "\\server\share".
  const std::string parent = path_.substr(0, cut == 2 && path_[1] == ':' ? 3 : cut);
  return open_root(parent, out);
}

status directory::stat(const std::string& name, entry_info& info) const {
  info = entry_info();
  if (!valid_name(name)) return invalid_name(entry_path(name));
  const std::string p = entry_path(name);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(p.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    return missing(code) ? status::success() : failure(code, p);
  }
  fill_info(data.dwFileAttributes, info);
  fill_size_and_times(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime, info);
  identity_of(p, info.volume, info.id);
  return status::success();
}

// The listing tells everything here.
status directory::list_types(std::vector<directory_entry>& entries) const { return list(entries); }

status directory::list(std::vector<directory_entry>& entries) const {
  WIN32_FIND_DATAA data;
  HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND ? status::success() : failure(code, path_);
  }
  do {
    const std::string name = data.cFileName;
    if (name == "." || name == "..") continue;
    directory_entry entry;
    entry.name = name;
    fill_info(data.dwFileAttributes, entry.info);
    fill_size_and_times(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime, entry.info);
    entries.push_back(std::move(entry));
  } while (FindNextFileA(search, &data));
  const DWORD code = GetLastError();
  FindClose(search);
  // Anything but the end of the folder fails the listing.
  return code == ERROR_NO_MORE_FILES ? status::success() : failure(code, path_);
}

status directory::make_directory(const std::string& name) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  return result_of(CreateDirectoryA(entry_path(name).c_str(), nullptr), entry_path(name));
}

status directory::remove_file(const std::string& name) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  const std::string p = entry_path(name);
  DWORD attributes;
  const DWORD code = attributes_of(p, attributes);
  if (code != ERROR_SUCCESS) return failure(code, p);
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (link && folder) {
    // A link to a folder (or a junction) goes with RemoveDirectory, which
    // removes the link and not what it points at.
    return result_of(RemoveDirectoryA(p.c_str()), p);
  }
  if (folder) return failure(ERROR_ACCESS_DENIED, p);
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return read_only_file(p);
  return result_of(DeleteFileA(p.c_str()), p);
}

status directory::remove_directory(const std::string& name) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  const std::string p = entry_path(name);
  DWORD attributes;
  const DWORD code = attributes_of(p, attributes);
  if (code != ERROR_SUCCESS) return failure(code, p);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return failure(ERROR_DIRECTORY, p);
  }
  return result_of(RemoveDirectoryA(p.c_str()), p);
}

status directory::copy_file(const std::string& name, const directory& to,
                            const std::string& to_name, bool replace) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  if (!valid_name(to_name)) return invalid_name(to.entry_path(to_name));
  copy_source source;
  const status opened = copy_source::open(*this, name, source);
  if (!opened.ok()) return opened;
  return source.copy_to(to, to_name, replace);
}

// Here the source is its path, which CopyFileEx opens for every copy.
struct open_source {
  std::string path;
  bool link = false;
};

copy_source::copy_source() = default;
copy_source::~copy_source() = default;
copy_source::copy_source(copy_source&& other) noexcept = default;
copy_source& copy_source::operator=(copy_source&& other) noexcept = default;

status copy_source::open(const directory& folder, const std::string& name, copy_source& out,
                         entry_type) {
  out.source_.reset(new open_source);
  open_source& source = *out.source_;
  source.path = folder.entry_path(name);
  if (!valid_name(name)) return invalid_name(source.path);
  DWORD attributes;
  const DWORD code = attributes_of(source.path, attributes);
  if (code != ERROR_SUCCESS) return failure(code, source.path);
  source.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!source.link && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return status::refusal(ERROR_ACCESS_DENIED, "not a regular file or link", source.path);
  }
  return status::success();
}

status copy_source::copy_to(const directory& to, const std::string& to_name, bool replace) {
  const std::string target = to.entry_path(to_name);
  if (!valid_name(to_name)) return invalid_name(target);
  if (!source_) return status::refusal(ERROR_INVALID_HANDLE, "no source open", target);
  DWORD existing;
  const DWORD code = attributes_of(target, existing);
  if (code == ERROR_SUCCESS) {
    if (!replace) return failure(ERROR_FILE_EXISTS, target);
    if ((existing & FILE_ATTRIBUTE_DIRECTORY) != 0) return failure(ERROR_ACCESS_DENIED, target);
    if ((existing & FILE_ATTRIBUTE_READONLY) != 0) return read_only_file(target);
  } else if (!missing(code)) {
    return failure(code, target);
  }
  // A link is copied as a link, never the file it points at.
  const DWORD flags =
      (source_->link ? COPY_FILE_COPY_SYMLINK : 0) | (replace ? 0 : COPY_FILE_FAIL_IF_EXISTS);
  return result_of(
      CopyFileExA(source_->path.c_str(), target.c_str(), nullptr, nullptr, nullptr, flags), target);
}

status directory::rename(const std::string& name, const directory& to, const std::string& to_name,
                         bool replace) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  if (!valid_name(to_name)) return invalid_name(to.entry_path(to_name));
  const std::string from = entry_path(name);
  const std::string target = to.entry_path(to_name);
  // A rename that changes only the spelling within one folder goes through
  // a temporary name: some file systems (and Wine) keep the old spelling of
  // an entry renamed onto itself.
  if (path_ == to.path_ && name != to_name && folded_name(name) == folded_name(to_name)) {
    const std::string between =
        entry_path(".ravlin-rename-" + std::to_string(GetCurrentProcessId()) + "-" +
                   std::to_string(GetTickCount()));
    if (!MoveFileExA(from.c_str(), between.c_str(), 0)) return status::from_last_error(from);
    if (MoveFileExA(between.c_str(), target.c_str(), 0)) return status::success();
    const status failed = status::from_last_error(target);
    MoveFileExA(between.c_str(), from.c_str(), 0);
    return failed;
  }
  // MOVEFILE_REPLACE_EXISTING is refused for a folder, also for a rename
  // that only changes the case of its name.
  DWORD attributes;
  const bool folder = attributes_of(from, attributes) == ERROR_SUCCESS &&
                      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (MoveFileExA(from.c_str(), target.c_str(),
                  replace && !folder ? MOVEFILE_REPLACE_EXISTING : 0)) {
    return status::success();
  }
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return failure(ERROR_ALREADY_EXISTS, target);
  }
  return failure(code, from);
}

bool directory::same_entry(const std::string& name, const directory& other,
                           const std::string& other_name) const {
  if (!valid_name(name) || !valid_name(other_name)) return false;
  uint64_t volume_a = 0, id_a = 0, volume_b = 0, id_b = 0;
  if (!identity_of(entry_path(name), volume_a, id_a)) return false;
  if (!identity_of(other.entry_path(other_name), volume_b, id_b)) return false;
  return volume_a == volume_b && id_a == id_b;
}

// CopyFile leaves no named temporary of ours behind.
void directory::remove_leftovers(std::time_t) const {}

}  // namespace ravlin_platform
