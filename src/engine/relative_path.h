// Whether a request's relative path stays inside the directory it is
// appended to. The engine joins a target directory, '\' and the relative
// path as the client sent it, so the path itself must not lead anywhere
// else, whatever the host normalised before.
#ifndef RAVLIN_ENGINE_RELATIVE_PATH_H
#define RAVLIN_ENGINE_RELATIVE_PATH_H

#include <string>

namespace ravlin {

// True when rel could leave the directory it is appended to, under the
// POSIX or the Windows name rules: a segment (split at '/' or '\', as
// either platform splits) made only of dots and blanks that holds a dot
// (Windows reads "..", ". .", "... " as parent or self), a ':' (a drive
// letter or a stream name), or a NUL byte (the system would cut the path
// there). A leading or doubled separator is harmless.
bool relative_path_escapes(const std::string& rel);

// True when rel names no entry at all: only separators, blanks and the
// like, so the joined path would be the directory itself.
bool relative_path_is_empty(const std::string& rel);

// True when a and b are the same path or one lies inside the other
// (compared segment by segment, split where the file system splits, empty
// segments skipped; for the nesting
// each pair as same_name in rule_lookup.h compares: folded on Windows). Two
// spellings of one path ("a.txt", "A.txt") are not an overlap here: the
// file system tells whether they are one entry. A copy or move
// between such paths would destroy its own source.
bool relative_paths_overlap(const std::string& a, const std::string& b);

// True when inner lies inside outer, below it (never the same path),
// compared as relative_paths_overlap compares.
bool relative_path_lies_inside(const std::string& inner, const std::string& outer);

}  // namespace ravlin

#endif
