// The split of a request's URL and Destination into rule and relative path,
// and the guard's verdict, over any bytes; with a property of its own: a
// relative path the guard lets through, joined to a target, stays strictly
// inside that target under the POSIX and under the Windows name rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/relative_path.h"
#include "request/context.h"
#include "support/fixed_context.h"

namespace {

bool separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> segments_of(const std::string& path) {
  std::vector<std::string> segments;
  std::string current;
  for (char c : path) {
    if (separator(c)) {
      segments.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  segments.push_back(current);
  return segments;
}

// How deep below the target rel ends, or -1 once it has left the target.
// POSIX: "." stays, ".." goes up; both separators split, as the guard
// splits (the file layer splits at '/' alone, which leaves fewer segments
// that could lead up).
int posix_depth(const std::string& rel) {
  int depth = 0;
  for (const std::string& s : segments_of(rel)) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (--depth < 0) return -1;
    } else {
      ++depth;
    }
  }
  return depth;
}

// Windows: the system cuts at NUL; a ':' names a drive or a stream; a
// segment of dots and blanks is self, or parent when it holds two dots or
// more (as "..", ". .", "... " are read), and a segment of blanks alone
// is dropped.
int windows_depth(const std::string& full) {
  const std::string rel = full.substr(0, full.find('\0'));
  if (rel.find(':') != std::string::npos) return -1;
  int depth = 0;
  for (const std::string& s : segments_of(rel)) {
    if (s.find_first_not_of(". ") != std::string::npos) {
      ++depth;
      continue;
    }
    int dots = 0;
    for (char c : s) dots += c == '.';
    if (dots >= 2 && --depth < 0) return -1;
  }
  return depth;
}

void check_inside(const std::string& rel) {
  if (posix_depth(rel) < 1 || windows_depth(rel) < 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // "METHOD\nURL\nDESTINATION": the first byte picks the method.
  const std::string input(reinterpret_cast<const char*>(data), size);
  static const char* const methods[] = {"PUT", "DELETE", "MKCOL", "COPY", "MOVE"};
  const std::string method = size > 0 ? methods[data[0] % 5] : "PUT";
  const std::string rest = size > 0 ? input.substr(1) : "";
  const std::string::size_type newline = rest.find('\n');
  const std::string url = rest.substr(0, newline);
  const std::string destination = newline == std::string::npos ? "" : rest.substr(newline + 1);

  ravlin_test::fixed_context ctx(method, url, destination, "", 0);
  const auto parts = ctx.url_parts();
  const auto dparts = ctx.destination_parts();
  ravlin::settings s;
  if (!parts.first.empty()) s.rule_for(parts.first);
  const ravlin::outcome verdict = ravlin::guard(s, ctx);
  if (!verdict.ok || parts.first.empty()) return 0;
  // What the mirror accepts besides: it refuses the same paths.
  if (ravlin::relative_path_escapes(parts.second) || ravlin::relative_path_is_empty(parts.second)) {
    std::abort();  // the guard let through what leaves the target
  }
  check_inside(parts.second);
  if (method == "COPY" || method == "MOVE") check_inside(dparts.second);
  return 0;
}
