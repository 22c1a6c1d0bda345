/*
 * Helpers the Apache adapter relies on: copying a server variable into a caller's buffer in the
 * ISAPI way, URL normalisation, parsing status text and response heads, header names for HTTP_
 * variables, and the Linux account tokens, capabilities and thread identity that user switching
 * rests on. response_head takes bytes until its header block ends and then hands back the rest as
 * body; finish parses whatever arrived when no block ended. Account tokens come from the passwd
 * and group databases or from the process itself, and drop_groups_below trims one afterwards. The
 * capability calls run in order: keep them across setuid before the privilege drop, then limit
 * them after it.
 */
#include "bridge_util.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace isapi_bridge {

// Sizes are in bytes and include the terminator. For "GET" with *size 2, *size becomes 4 and the
// call fails with ERROR_INSUFFICIENT_BUFFER, so the caller can retry with a large enough buffer. A
// null value means an unknown variable and gives ERROR_INVALID_INDEX.
BOOL answer_variable(const char* value, void* buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (value == nullptr) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  const std::size_t needed = std::strlen(value) + 1;
  // *size is a DWORD, so a length that does not fit in 32 bits cannot be reported back to the
  // caller.
  if (needed > 0xFFFFFFFFu) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (buffer == nullptr || *size < needed) {
    *size = static_cast<DWORD>(needed);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, value, needed);
  *size = static_cast<DWORD>(needed);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes in place. It fails on a '%' without two hex digits after it, and on %00, so
// the result never has an embedded NUL.
bool decode_escapes(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The two digits sit at i+1 and i+2, so i+2 must be a valid index: "%4" fails, while "%41"
    // decodes to one character.
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return false;  // would cut the text short
    out += c;
    i += 2;
  }
  text.swap(out);
  return true;
}

// path begins with '/'. Segments are rebuilt without empty ones and dots.
bool normalize_path(std::string& path) {
  std::vector<std::string> segments;
  const bool trailing_slash = path.size() > 1 && path.back() == '/';
  std::size_t start = 1;
  // Using <= lets the text after the last '/' become a segment; with no further '/', end becomes
  // the size.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "..") {
      if (segments.empty()) return false;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  if (out.empty() || trailing_slash) out += "/";
  path.swap(out);
  return true;
}

// Normalises the path part of text, which runs from begin up to a query.
bool normalize_path_part(std::string& text, std::size_t begin) {
  // Only the path is rebuilt; the query or fragment after it is joined back unchanged.
  std::size_t end = text.find_first_of("?#", begin);
  if (end == std::string::npos) end = text.size();
  std::string path = text.substr(begin, end - begin);
  if (!normalize_path(path)) return false;
  text = text.substr(0, begin) + path + text.substr(end);
  return true;
}

}  // namespace

bool normalize_url(char* text) {
  if (text == nullptr) return false;
  std::string url(text);
  // Escapes are decoded before resolving, so an encoded "%2e%2e" is resolved as "..".
  if (!decode_escapes(url)) return false;
  if (!url.empty() && url[0] == '/') {
    if (!normalize_path_part(url, 0)) return false;
  } else {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end != std::string::npos && scheme_end > 0) {
      const std::size_t path = url.find('/', scheme_end + 3);
      if (path != std::string::npos && !normalize_path_part(url, path)) return false;
    }
  }
  // Decoding and resolving only ever shorten the text.
  std::memcpy(text, url.c_str(), url.size() + 1);
  return true;
}

// Takes the first three digits, which must be followed by NUL or a space. "404 Not Found" and
// "404" give 404; "4040", "099 x" and any code outside 100..599 give 0. A non-digit stops the scan
// before it reads past a short string's terminator.
int status_code_of(const char* text) {
  if (text == nullptr) return 0;
  for (int i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  if (text[3] != '\0' && text[3] != ' ') return 0;
  const int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
  return code >= 100 && code <= 599 ? code : 0;
}

std::string response_head::feed(const char* data, std::size_t size) {
  // After the head has ended, every byte is body and is returned unchanged.
  if (complete_) return std::string(data, size);
  pending_.append(data, size);
  std::size_t end = std::string::npos;
  std::size_t body = 0;
  // A block that starts with a blank line has an empty head, and the body follows straight after
  // it. A "\r\n\r\n" end is checked before a bare "\n\n".
  if (pending_.compare(0, 2, "\r\n") == 0) {
    end = 0;
    body = 2;
  } else if (pending_.compare(0, 1, "\n") == 0) {
    end = 0;
    body = 1;
  } else if ((end = pending_.find("\r\n\r\n")) != std::string::npos) {
    // Example: "Content-Type: text/plain\r\n\r\nhi" gives end 24 and body 28, so the 24 bytes of
    // the head are parsed and "hi" is returned. Until a terminator arrives, bytes collect in
    // pending_ and "" is returned.
    body = end + 4;
  } else if ((end = pending_.find("\n\n")) != std::string::npos) {
    body = end + 2;
  } else {
    return std::string();
  }
  parse_lines(pending_.substr(0, end));
  std::string rest = pending_.substr(body);
  pending_.clear();
  complete_ = true;
  return rest;
}

void response_head::finish() {
  if (complete_) return;
  parse_lines(pending_);
  pending_.clear();
  complete_ = true;
}

// Lines are split on '\n', with a trailing '\r' removed. Lines without a colon, or starting with
// one, are ignored. Spaces and tabs after the colon are skipped, so "X:  v" yields ("X", "v").
void response_head::parse_lines(const std::string& block) {
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
      std::size_t value = colon + 1;
      while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
      headers_.emplace_back(line.substr(0, colon), line.substr(value));
    }
    start = end + 1;
  }
}

// "HTTP_USER_AGENT" becomes "User-Agent": each '_' becomes '-', and letters after the first of a
// word are lowercased. Names without the prefix, or only "HTTP_", give "".
std::string header_of_variable(const char* name) {
  if (name == nullptr || std::strncmp(name, "HTTP_", 5) != 0 || name[5] == '\0') return "";
  std::string header;
  bool word_start = true;
  for (const char* p = name + 5; *p; ++p) {
    if (*p == '_') {
      header += '-';
      word_start = true;
    } else {
      char c = *p;
      if (!word_start && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      header += c;
      word_start = false;
    }
  }
  return header;
}

namespace {

// Copies at most RAVLIN_TOKEN_MAX_GROUPS ids; any beyond that are left out.
void fill_groups(RAVLIN_ACCESS_TOKEN* token, const gid_t* groups, int count) {
  token->group_count = 0;
  for (int i = 0; i < count && token->group_count < RAVLIN_TOKEN_MAX_GROUPS; ++i) {
    token->groups[token->group_count++] = groups[i];
  }
}

}  // namespace

bool token_for_account(const char* user, RAVLIN_ACCESS_TOKEN* token) {
  if (user == nullptr || *user == '\0') return false;
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> strings(16384);
  // getpwnam_r reports ERANGE when the string buffer is too small, so the buffer doubles until the
  // entry fits.
  while (getpwnam_r(user, &entry, strings.data(), strings.size(), &found) == ERANGE) {
    strings.resize(strings.size() * 2);
  }
  if (found == nullptr) return false;
  token->uid = found->pw_uid;
  token->gid = found->pw_gid;
  int count = RAVLIN_TOKEN_MAX_GROUPS;
  gid_t groups[RAVLIN_TOKEN_MAX_GROUPS];
  // A user in more groups than a token holds keeps the first ones: fewer
  // rights, never more.
  if (getgrouplist(found->pw_name, found->pw_gid, groups, &count) < 0) {
    // When getgrouplist fails for lack of room, it stores the count it needed in count, which can
    // exceed the array; resetting count keeps fill_groups within groups.
    count = RAVLIN_TOKEN_MAX_GROUPS;
  }
  fill_groups(token, groups, count);
  return true;
}

void token_for_process(RAVLIN_ACCESS_TOKEN* token) {
  token->uid = geteuid();
  token->gid = getegid();
  gid_t groups[RAVLIN_TOKEN_MAX_GROUPS];
  // getgroups returns -1 when the process has more groups than the array holds; the token then
  // carries no supplementary groups.
  int count = getgroups(RAVLIN_TOKEN_MAX_GROUPS, groups);
  if (count < 0) count = 0;
  fill_groups(token, groups, count);
}

bool keep_capabilities_across_setuid(std::string* error) {
  // PR_SET_KEEPCAPS keeps the permitted capabilities through the setuid away from root; without it
  // the kernel clears them.
  if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) {
    *error = std::string("prctl(PR_SET_KEEPCAPS): ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Version 3 capabilities take two data words; CAP_SETUID and CAP_SETGID both sit in the low word,
// data[0]. Only those two stay permitted, the effective and inheritable sets are emptied, and the
// high word is cleared. Keep-caps is then switched off again.
bool limit_to_identity_capabilities(std::string* error) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) {
    *error = std::string("capget: ") + std::strerror(errno);
    return false;
  }
  const unsigned wanted = (1u << CAP_SETUID) | (1u << CAP_SETGID);
  // capset can only lower the permitted set, so capabilities lost during the drop cannot be
  // regained here.
  if ((data[0].permitted & wanted) != wanted) {
    *error = "CAP_SETUID and CAP_SETGID were not kept across the privilege drop";
    return false;
  }
  data[0].permitted = wanted;
  data[0].effective = 0;
  data[0].inheritable = 0;
  data[1] = __user_cap_data_struct{};
  if (syscall(SYS_capset, &header, data) != 0) {
    *error = std::string("capset: ") + std::strerror(errno);
    return false;
  }
  prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L);
  return true;
}

namespace {

const unsigned identity_capabilities = (1u << CAP_SETUID) | (1u << CAP_SETGID);

// Sorted and deduplicated, so two group sets compare equal regardless of order or repeats. The
// array has room for four times a token's groups; more than that makes the call fail.
bool thread_groups(std::vector<unsigned>* groups) {
  gid_t list[RAVLIN_TOKEN_MAX_GROUPS * 4];
  // The system call: the thread's own groups, as a library may have set them.
  const long count = syscall(SYS_getgroups, sizeof list / sizeof list[0], list);
  if (count < 0) return false;
  groups->assign(list, list + count);
  std::sort(groups->begin(), groups->end());
  groups->erase(std::unique(groups->begin(), groups->end()), groups->end());
  return true;
}

}  // namespace

// Checks only the permitted set; the effective set is left empty by
// limit_to_identity_capabilities.
bool can_switch_identity() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[0].permitted & identity_capabilities) == identity_capabilities;
}

// The uid and gid must match the effective ids, and the token's groups must match the thread's
// groups as sets. Failing to read the thread's groups counts as a different identity.
bool is_process_identity(const RAVLIN_ACCESS_TOKEN& token) {
  if (token.uid != geteuid() || token.gid != getegid()) return false;
  std::vector<unsigned> own;
  if (!thread_groups(&own)) return false;
  std::vector<unsigned> wanted(
      token.groups, token.groups + std::min<DWORD>(token.group_count, RAVLIN_TOKEN_MAX_GROUPS));
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  return wanted == own;
}

// Uses the first line whose first word equals wanted, such as "UID_MIN 1000"; words after the
// value are ignored. A missing file or key, or a value that is not a whole decimal number within
// 32 bits, gives 1000.
unsigned minimum_of_login_defs(const char* path, const char* wanted) {
  const unsigned fallback = 1000;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != wanted) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(value.c_str(), &end, 10);
    if (errno != 0 || end == value.c_str() || *end != '\0' || number > 0xFFFFFFFFul) {
      return fallback;
    }
    return static_cast<unsigned>(number);
  }
  return fallback;
}

// Compacts in place and keeps the order, always keeping the primary group. With floor 1000, gid
// 1000 and groups {4, 1000, 27, 1001}, {1000, 1001} are left.
void drop_groups_below(RAVLIN_ACCESS_TOKEN* token, unsigned floor) {
  const DWORD count = std::min<DWORD>(token->group_count, RAVLIN_TOKEN_MAX_GROUPS);
  DWORD kept = 0;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD group = token->groups[i];
    if (group >= floor || group == token->gid) token->groups[kept++] = group;
  }
  token->group_count = kept;
}

thread_identity current_thread_identity() {
  thread_identity id;
  // Passing -1 to setfsuid/setfsgid changes nothing and returns the current filesystem id, which
  // is how these read it.
  id.fsuid = static_cast<unsigned>(syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
  id.fsgid = static_cast<unsigned>(syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
  // A single entry of -1 stands for groups that could not be read.
  if (!thread_groups(&id.groups)) id.groups.assign(1, static_cast<unsigned>(-1));
  return id;
}

}  // namespace isapi_bridge
