// The directory layer on Windows: a folder is an open handle (opened as
// itself, never through a reparse point at its end) and the path it was
// reached by (see platform/directory.h).
//
// Win32 opens entries by path only; what it offers by handle is used
// wherever it can be:
// - every entry this layer acts on is opened by path with
//   FILE_FLAG_OPEN_REPARSE_POINT (a link is the link itself), and the handle
//   is checked to lie directly in the folder the directory's handle holds
//   now (GetFinalPathNameByHandle): a folder on the way swapped for a
//   junction after it was opened is caught before anything is done;
// - removals (FileDispositionInfo) and renames (FileRenameInfo, the new name
//   relative to the destination folder's handle) act on those handles;
// - a folder is listed through its handle (FileIdBothDirectoryInfo);
// - a copy is written into a new file that is marked for deletion from the
//   start (a process killed in the middle leaves nothing), checked to lie in
//   the destination folder before a byte is written, and renamed into place
//   by handle.
// What stays by path, and why: creating a folder or the copy's new file
// (Win32 has no creation relative to a handle; only the native NtCreateFile
// has). A junction swapped in on the way between the check and the creation
// redirects the creation; the check after it finds that, and the new entry
// is removed again by handle, so no data is written and nothing is left
// outside the target but an instant's empty entry.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory.h"
#include "segments.h"

namespace ravlin_platform {
namespace {

const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
const int copy_attempts = 3;
const time_t sweep_interval = 60 * 60;
const time_t leftover_age = 24 * 60 * 60;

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

status elsewhere(const std::string& path) {
  return status::refusal(ERROR_CANT_RESOLVE_FILENAME, "a link on the way led out of the folder",
                         path);
}

// Owns a handle.
class handle_holder {
 public:
  explicit handle_holder(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~handle_holder() { reset(); }
  handle_holder(const handle_holder&) = delete;
  handle_holder& operator=(const handle_holder&) = delete;
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) {
      const DWORD saved = GetLastError();
      CloseHandle(h_);
      SetLastError(saved);
    }
    h_ = h;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

// Opens the entry at path itself (a reparse point is not followed).
HANDLE open_entry(const std::string& path, DWORD access, DWORD flags = 0) {
  return CreateFileA(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

// The path the system resolves the handle to now, without the \\?\ prefix
// ("" when it cannot tell).
std::string final_path(HANDLE handle) {
  std::string path(MAX_PATH, '\0');
  for (int round = 0; round < 3; ++round) {
    const DWORD length = GetFinalPathNameByHandleA(
        handle, &path[0], static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return "";
    if (length < path.size()) {
      path.resize(length);
      if (path.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\" + path.substr(7);
      if (path.compare(0, 4, "\\\\?\\") == 0) return path.substr(4);
      return path;
    }
    path.assign(length + 1, '\0');
  }
  return "";
}

bool same_path(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), static_cast<int>(a.size()),
                        b.c_str(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

// Whether the entry open as entry lies directly in the folder open as folder.
bool directly_in(HANDLE entry, HANDLE folder) {
  const std::string inner = final_path(entry);
  const std::string outer = final_path(folder);
  const std::string::size_type cut = inner.find_last_of('\\');
  if (inner.empty() || outer.empty() || cut == std::string::npos) return false;
  std::string parent = inner.substr(0, cut);
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';  // "C:" -> "C:\"
  std::string folder_path = outer;
  if (folder_path.size() > 3 && folder_path.back() == '\\') folder_path.pop_back();
  return same_path(parent, folder_path);
}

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
file_time time_of(uint64_t steps) {
  const int64_t since_1601 = static_cast<int64_t>(steps / 10000000);
  return file_time{since_1601 - 11644473600LL, static_cast<uint32_t>(steps % 10000000) * 100};
}

file_time time_of(const FILETIME& t) {
  return time_of((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

FILETIME filetime_of(const file_time& t) {
  const uint64_t steps =
      static_cast<uint64_t>(t.seconds + 11644473600LL) * 10000000 + t.nanoseconds / 100;
  FILETIME out;
  out.dwLowDateTime = static_cast<DWORD>(steps);
  out.dwHighDateTime = static_cast<DWORD>(steps >> 32);
  return out;
}

void fill_size_and_times(DWORD size_high, DWORD size_low, const FILETIME& written,
                         entry_info& info) {
  if (info.type != entry_type::directory) {
    info.size = (static_cast<uint64_t>(size_high) << 32) | size_low;
  }
  info.modified = time_of(written);
  info.changed = info.modified;
}

// What the open entry is, its identity and its version (size, last write,
// last change of any kind).
bool describe_handle(HANDLE handle, entry_info& info) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  info = entry_info();
  fill_info(information.dwFileAttributes, info);
  fill_size_and_times(information.nFileSizeHigh, information.nFileSizeLow,
                      information.ftLastWriteTime, info);
  info.volume = information.dwVolumeSerialNumber;
  info.id = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    info.changed = time_of(static_cast<uint64_t>(basic.ChangeTime.QuadPart));
  }
  return true;
}

bool same_version(const entry_info& a, const entry_info& b) {
  return a.type == b.type && a.volume == b.volume && a.id == b.id && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}

// The volume and file index of the entry at path itself; false when it
// cannot be opened.
bool identity_of(const std::string& path, uint64_t& volume, uint64_t& id) {
  handle_holder handle(open_entry(path, 0));
  entry_info info;
  if (!handle.valid() || !describe_handle(handle.get(), info)) return false;
  volume = info.volume;
  id = info.id;
  return true;
}

std::wstring wide(const std::string& narrow) {
  const int length =
      MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), &out[0], length);
  return out;
}

std::string narrow(const WCHAR* text, std::size_t length) {
  const int size =
      WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), &out[0], size, nullptr, nullptr);
  return out;
}

BOOL set_rename_info(HANDLE entry, HANDLE root, const std::wstring& to, bool replace) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(WCHAR);
  std::vector<unsigned char> buffer(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = root;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, to.data(), to.size() * sizeof(WCHAR));
  return SetFileInformationByHandle(entry, FileRenameInfo, info, static_cast<DWORD>(bytes));
}

// Renames the open entry to name in the folder open as folder: relative to
// the folder's handle; where the system takes no such root (Wine), to the
// NT path of where the folder's handle lies now.
BOOL rename_handle(HANDLE entry, HANDLE folder, const std::string& name, bool replace) {
  if (set_rename_info(entry, folder, wide(name), replace)) return TRUE;
  if (GetLastError() != ERROR_INVALID_PARAMETER) return FALSE;
  const std::string where = final_path(folder);
  if (where.empty()) return FALSE;
  const std::string nt =
      where.compare(0, 2, "\\\\") == 0 ? "\\??\\UNC\\" + where.substr(2) : "\\??\\" + where;
  const std::string full = nt + (nt.back() == '\\' ? "" : "\\") + name;
  return set_rename_info(entry, nullptr, wide(full), replace);
}

BOOL mark_deleted(HANDLE entry, bool deleted) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
}

// Holds a mutex named after a folder (its volume and file index), so that
// copies into it from every process on the machine are put in place one at
// a time. A mutex that cannot be made leaves copies unordered.
class folder_lock {
 public:
  explicit folder_lock(const entry_info& folder) {
    char name[80];
    std::snprintf(name, sizeof name, "Local\\ravlin-folder-%llx-%llx",
                  static_cast<unsigned long long>(folder.volume),
                  static_cast<unsigned long long>(folder.id));
    mutex_ = CreateMutexA(nullptr, FALSE, name);
    if (mutex_ == nullptr) return;
    const DWORD waited = WaitForSingleObject(mutex_, 60 * 1000);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~folder_lock() {
    if (mutex_ == nullptr) return;
    if (held_) ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

// Copies everything from in to out, handle to handle.
BOOL copy_contents(HANDLE in, HANDLE out) {
  const DWORD chunk = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[chunk]);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.get(), chunk, &got, nullptr)) return FALSE;
    if (got == 0) return TRUE;
    for (DWORD written = 0; written < got;) {
      DWORD n = 0;
      if (!WriteFile(out, buffer.get() + written, got - written, &n, nullptr)) return FALSE;
      written += n;
    }
  }
}

// The folders swept for leftovers, by volume and index, and when.
CRITICAL_SECTION* sweep_guard() {
  static CRITICAL_SECTION section;
  static const bool made = (InitializeCriticalSection(&section), true);
  (void)made;
  return &section;
}

bool sweep_due(const entry_info& folder) {
  static std::vector<std::pair<std::pair<uint64_t, uint64_t>, time_t>> swept;
  const time_t now = time(nullptr);
  EnterCriticalSection(sweep_guard());
  bool due = true;
  for (auto& entry : swept) {
    if (entry.first == std::make_pair(folder.volume, folder.id)) {
      due = now - entry.second >= sweep_interval;
      if (due) entry.second = now;
      LeaveCriticalSection(sweep_guard());
      return due;
    }
  }
  if (swept.size() > 4096) swept.clear();
  swept.push_back({{folder.volume, folder.id}, now});
  LeaveCriticalSection(sweep_guard());
  return due;
}

}  // namespace

directory::~directory() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

directory::directory(directory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)) {}

directory& directory::operator=(directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    fd_ = std::exchange(other.fd_, -1);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

bool directory::is_open() const { return handle_ != nullptr; }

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
  // The configured root may itself be a link: it is followed.
  handle_holder folder(CreateFileA(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, share_all,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) {
    const DWORD code = GetLastError();
    return failure(missing(code) || code == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : code, p);
  }
  entry_info info;
  if (!describe_handle(folder.get(), info)) return status::from_last_error(p);
  if (info.type != entry_type::directory) return failure(ERROR_PATH_NOT_FOUND, p);
  out = directory();
  out.handle_ = folder.release();
  out.path_ = p;
  return status::success();
}

status directory::open(const std::string& rel, directory& out, std::string* stopped_at) const {
  if (!is_open()) return status::refusal(ERROR_INVALID_HANDLE, "folder not open", path_);
  std::vector<std::string> segments;
  if (!split_segments(rel, unsafe_segment, segments)) return invalid_name(entry_path(rel));
  handle_holder current;
  HANDLE parent = static_cast<HANDLE>(handle_);
  std::string p = path_;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    p += (p.back() == '\\' ? "" : "\\") + segments[i];
    handle_holder next(open_entry(p, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES));
    entry_info info;
    status failed;
    if (!next.valid()) {
      const DWORD code = GetLastError();
      failed = failure(missing(code) ? ERROR_PATH_NOT_FOUND : code, p);
    } else if (!describe_handle(next.get(), info)) {
      failed = status::from_last_error(p);
    } else if (info.type == entry_type::link) {
      failed = status::refusal(ERROR_CANT_RESOLVE_FILENAME, link_on_the_way, p);
    } else if (info.type != entry_type::directory) {
      failed = failure(ERROR_PATH_NOT_FOUND, p);
    } else if (!directly_in(next.get(), parent)) {
      failed = elsewhere(p);
    }
    if (!failed.ok()) {
      if (stopped_at != nullptr) *stopped_at = joined_segments(segments, i + 1);
      return failed;
    }
    current.reset(next.release());
    parent = current.get();
  }
  out = directory();
  if (current.valid()) {
    out.handle_ = current.release();
  } else {
    HANDLE again = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(handle_), GetCurrentProcess(),
                         &again, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return status::from_last_error(path_);
    }
    out.handle_ = again;
  }
  out.path_ = p;
  return status::success();
}

status directory::describe(entry_info& info) const {
  if (!describe_handle(static_cast<HANDLE>(handle_), info)) return status::from_last_error(path_);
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
  handle_holder entry(open_entry(p, FILE_READ_ATTRIBUTES));
  if (!entry.valid()) {
    const DWORD code = GetLastError();
    return missing(code) ? status::success() : failure(code, p);
  }
  if (!directly_in(entry.get(), static_cast<HANDLE>(handle_))) return elsewhere(p);
  if (!describe_handle(entry.get(), info)) return status::from_last_error(p);
  return status::success();
}

// The listing tells everything here.
status directory::list_types(std::vector<directory_entry>& entries) const { return list(entries); }

status directory::list(std::vector<directory_entry>& entries) const {
  std::vector<unsigned char> buffer(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(static_cast<HANDLE>(handle_), kind, buffer.data(),
                                      static_cast<DWORD>(buffer.size()))) {
      const DWORD code = GetLastError();
      // Anything but the end of the folder fails the listing.
      return code == ERROR_NO_MORE_FILES ? status::success() : failure(code, path_);
    }
    kind = FileIdBothDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
      const std::string name = narrow(item->FileName, item->FileNameLength / sizeof(WCHAR));
      if (name != "." && name != "..") {
        directory_entry entry;
        entry.name = name;
        fill_info(item->FileAttributes, entry.info);
        FILETIME written;
        written.dwLowDateTime = static_cast<DWORD>(item->LastWriteTime.QuadPart);
        written.dwHighDateTime = static_cast<DWORD>(item->LastWriteTime.QuadPart >> 32);
        fill_size_and_times(static_cast<DWORD>(item->EndOfFile.QuadPart >> 32),
                            static_cast<DWORD>(item->EndOfFile.QuadPart), written, entry.info);
        entries.push_back(std::move(entry));
      }
      if (item->NextEntryOffset == 0) break;
      at += item->NextEntryOffset;
    }
  }
}

status directory::make_directory(const std::string& name) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  const std::string p = entry_path(name);
  if (!CreateDirectoryA(p.c_str(), nullptr)) return status::from_last_error(p);
  // Made by path: if a junction on the way led it elsewhere, it goes again.
  handle_holder made(open_entry(p, DELETE | FILE_READ_ATTRIBUTES));
  if (made.valid() && !directly_in(made.get(), static_cast<HANDLE>(handle_))) {
    mark_deleted(made.get(), true);
    return elsewhere(p);
  }
  return status::success();
}

status directory::remove_file(const std::string& name) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  const std::string p = entry_path(name);
  handle_holder entry(open_entry(p, DELETE | FILE_READ_ATTRIBUTES));
  if (!entry.valid()) return status::from_last_error(p);
  if (!directly_in(entry.get(), static_cast<HANDLE>(handle_))) return elsewhere(p);
  entry_info info;
  if (!describe_handle(entry.get(), info)) return status::from_last_error(p);
  // A link to a folder (or a junction) goes itself, never what it names.
  if (info.type == entry_type::directory) return failure(ERROR_ACCESS_DENIED, p);
  if (info.read_only) return read_only_file(p);
  if (!mark_deleted(entry.get(), true)) return status::from_last_error(p);
  return status::success();
}

status directory::remove_directory(const std::string& name) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  const std::string p = entry_path(name);
  handle_holder entry(open_entry(p, DELETE | FILE_READ_ATTRIBUTES));
  if (!entry.valid()) return status::from_last_error(p);
  if (!directly_in(entry.get(), static_cast<HANDLE>(handle_))) return elsewhere(p);
  entry_info info;
  if (!describe_handle(entry.get(), info)) return status::from_last_error(p);
  if (info.type != entry_type::directory) return failure(ERROR_DIRECTORY, p);
  if (!mark_deleted(entry.get(), true)) return status::from_last_error(p);
  return status::success();
}

status directory::copy_file(const std::string& name, const directory& to,
                            const std::string& to_name, const copy_options& options) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  if (!valid_name(to_name)) return invalid_name(to.entry_path(to_name));
  const std::string from = entry_path(name);
  const std::string target = to.entry_path(to_name);
  entry_info existing;
  const status looked = to.stat(to_name, existing);
  if (!looked.ok()) return looked;
  if (existing.type != entry_type::missing) {
    if (!options.replace) return failure(ERROR_FILE_EXISTS, target);
    if (existing.type == entry_type::directory) return failure(ERROR_ACCESS_DENIED, target);
    if (existing.read_only) return read_only_file(target);
  }
  entry_info folder;
  if (!to.describe(folder).ok()) return status::from_last_error(to.path_);
  if (sweep_due(folder)) to.remove_leftovers(time(nullptr) - leftover_age);
  for (int attempt = 0; attempt < copy_attempts; ++attempt) {
    handle_holder in(open_entry(from, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN));
    if (!in.valid()) return status::from_last_error(from);
    if (!directly_in(in.get(), static_cast<HANDLE>(handle_))) return elsewhere(from);
    entry_info source;
    if (!describe_handle(in.get(), source)) return status::from_last_error(from);
    if (source.type == entry_type::link) {
      // A link is copied as a link, never the file it points at.
      const DWORD flags = COPY_FILE_COPY_SYMLINK | (options.replace ? 0 : COPY_FILE_FAIL_IF_EXISTS);
      if (CopyFileExA(from.c_str(), target.c_str(), nullptr, nullptr, nullptr, flags)) {
        return status::success();
      }
      return status::from_last_error(target);
    }
    if (source.type != entry_type::file) {
      return status::refusal(ERROR_ACCESS_DENIED, "not a regular file or link", from);
    }
    // The copy's own file, marked for deletion at once: a process killed
    // before it is in place leaves nothing.
    const std::string between = to.entry_path(temporary_name(".ravlin-copy-"));
    handle_holder out(CreateFileA(between.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0,
                                  nullptr, CREATE_NEW, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!out.valid()) return status::from_last_error(between);
    const bool inside = directly_in(out.get(), static_cast<HANDLE>(to.handle_));
    if (!mark_deleted(out.get(), true) || !inside) {
      const status failed = inside ? status::from_last_error(between) : elsewhere(between);
      mark_deleted(out.get(), true);
      return failed;
    }
    if (!copy_contents(in.get(), out.get())) return status::from_last_error(target);
    BY_HANDLE_FILE_INFORMATION times;
    GetFileInformationByHandle(in.get(), &times);
    const FILETIME written = options.served_folder != nullptr ? filetime_of(options.served.modified)
                                                              : times.ftLastWriteTime;
    SetFileTime(out.get(), nullptr, &times.ftLastAccessTime, &written);
    folder_lock lock(folder);
    // Still the version copied (checked by path: a rename over it since
    // gives another entry there)?
    entry_info now;
    const status again = stat(name, now);
    if (!again.ok()) return again;
    if (now.type == entry_type::missing) return failure(ERROR_FILE_NOT_FOUND, from);
    if (!same_version(now, source)) continue;
    if (options.served_folder != nullptr) {
      entry_info served;
      if (!options.served_folder->stat(options.served_name, served).ok() ||
          !same_version(served, options.served)) {
        return status::success();  // a later request's replication puts its own in place
      }
    }
    if (!mark_deleted(out.get(), false) ||
        !rename_handle(out.get(), static_cast<HANDLE>(to.handle_), to_name, options.replace)) {
      const status failed = status::from_last_error(target);
      mark_deleted(out.get(), true);
      return failed.code() == ERROR_ALREADY_EXISTS ? failure(ERROR_FILE_EXISTS, target) : failed;
    }
    // Its attributes last: a read-only copy could not have been renamed.
    if (source.read_only) {
      FILE_BASIC_INFO basic;
      if (GetFileInformationByHandleEx(out.get(), FileBasicInfo, &basic, sizeof basic)) {
        basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
        SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic);
      }
    }
    return status::success();
  }
  return status::refusal(ERROR_BUSY, "the file kept changing while it was copied", from);
}

status directory::set_modified(const std::string& name, const file_time& modified) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  const std::string p = entry_path(name);
  handle_holder entry(open_entry(p, FILE_WRITE_ATTRIBUTES));
  if (!entry.valid()) return status::from_last_error(p);
  if (!directly_in(entry.get(), static_cast<HANDLE>(handle_))) return elsewhere(p);
  const FILETIME written = filetime_of(modified);
  if (!SetFileTime(entry.get(), nullptr, nullptr, &written)) return status::from_last_error(p);
  return status::success();
}

// Here a source is its folder and name: each copy opens it again as itself
// and checks it, as copy_file does.
struct open_source {
  const directory* folder = nullptr;
  std::string name;
};

copy_source::copy_source() = default;
copy_source::~copy_source() = default;
copy_source::copy_source(copy_source&& other) noexcept = default;
copy_source& copy_source::operator=(copy_source&& other) noexcept = default;

status copy_source::open(const directory& folder, const std::string& name, copy_source& out,
                         entry_type) {
  out.source_.reset(new open_source{&folder, name});
  const std::string path = folder.entry_path(name);
  if (!valid_name(name)) return invalid_name(path);
  entry_info info;
  const status looked = folder.stat(name, info);
  if (!looked.ok()) return looked;
  if (info.type == entry_type::missing) return failure(ERROR_FILE_NOT_FOUND, path);
  if (info.type != entry_type::file && info.type != entry_type::link) {
    return status::refusal(ERROR_ACCESS_DENIED, "not a regular file or link", path);
  }
  return status::success();
}

status copy_source::copy_to(const directory& to, const std::string& to_name,
                            const copy_options& options) {
  if (!source_) return status::refusal(ERROR_INVALID_HANDLE, "no source open", to.path());
  return source_->folder->copy_file(source_->name, to, to_name, options);
}

status directory::rename(const std::string& name, const directory& to, const std::string& to_name,
                         bool replace) const {
  if (!valid_name(name)) return invalid_name(entry_path(name));
  if (!valid_name(to_name)) return invalid_name(to.entry_path(to_name));
  const std::string from = entry_path(name);
  const std::string target = to.entry_path(to_name);
  handle_holder entry(open_entry(from, DELETE | FILE_READ_ATTRIBUTES));
  if (!entry.valid()) return status::from_last_error(from);
  if (!directly_in(entry.get(), static_cast<HANDLE>(handle_))) return elsewhere(from);
  entry_info info;
  if (!describe_handle(entry.get(), info)) return status::from_last_error(from);
  // A rename that changes only the spelling within one folder goes through
  // a name in between: some file systems (and Wine) keep the old spelling
  // of an entry renamed onto itself.
  if (same_path(path_, to.path_) && name != to_name && folded_name(name) == folded_name(to_name)) {
    const std::string between = temporary_name(".ravlin-rename-");
    if (!rename_handle(entry.get(), static_cast<HANDLE>(to.handle_), between, false)) {
      return status::from_last_error(from);
    }
    if (rename_handle(entry.get(), static_cast<HANDLE>(to.handle_), to_name, false)) {
      return status::success();
    }
    const status failed = status::from_last_error(target);
    rename_handle(entry.get(), static_cast<HANDLE>(handle_), name, false);
    return failed;
  }
  // A folder never replaces anything, also for a rename that only changes
  // the case of its name.
  const bool folder = info.type == entry_type::directory;
  if (rename_handle(entry.get(), static_cast<HANDLE>(to.handle_), to_name, replace && !folder)) {
    return status::success();
  }
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return failure(ERROR_ALREADY_EXISTS, target);
  }
  if (code != ERROR_NOT_SAME_DEVICE || folder) return failure(code, from);
  // Another volume: a file moves by copy and delete, the copy under a name
  // of its own until the source is gone, so nothing at to_name is lost if
  // the source cannot be removed.
  entry.reset();
  const std::string between = temporary_name(".ravlin-rename-");
  const status copied = copy_file(name, to, between, false);
  if (!copied.ok()) return copied;
  const status removed = remove_file(name);
  if (!removed.ok()) {
    to.remove_file(between);
    return removed;
  }
  handle_holder moved(open_entry(to.entry_path(between), DELETE));
  if (!moved.valid() ||
      !rename_handle(moved.get(), static_cast<HANDLE>(to.handle_), to_name, replace)) {
    return status::from_last_error(to.entry_path(between));
  }
  return status::success();
}

bool directory::same_entry(const std::string& name, const directory& other,
                           const std::string& other_name) const {
  if (!valid_name(name) || !valid_name(other_name)) return false;
  uint64_t volume_a = 0, id_a = 0, volume_b = 0, id_b = 0;
  if (!identity_of(entry_path(name), volume_a, id_a)) return false;
  if (!identity_of(other.entry_path(other_name), volume_b, id_b)) return false;
  return volume_a == volume_b && id_a == id_b;
}

void directory::remove_leftovers(std::time_t cutoff) const {
  std::vector<directory_entry> entries;
  if (!list(entries).ok()) return;
  for (const directory_entry& entry : entries) {
    if (!is_temporary_name(entry.name) || entry.info.modified.seconds >= cutoff) continue;
    if (entry.info.type == entry_type::file || entry.info.type == entry_type::link) {
      remove_file(entry.name);
    }
  }
}

}  // namespace ravlin_platform
