// fileutil: the directory-tree operations replication and the directory
// listing need on top of the platform's single-file calls.
#ifndef RAVLIN_ENGINE_FILEUTIL_H
#define RAVLIN_ENGINE_FILEUTIL_H

#include <cstdint>
#include <exception>
#include <list>
#include <string>

namespace ravlin {

// The first failing platform call of a tree operation. message names the
// operation and its paths ("CopyFile:" src " -> " dst, "CreateDirectory:",
// "DeleteFile:", "RemoveDirectory:" followed by a path).
class fileutil_exception : public std::exception {
 public:
  fileutil_exception(uint32_t code, std::string message)
      : code(code), message(std::move(message)) {}
  const char* what() const noexcept override { return ""; }

  uint32_t code;
  std::string message;
};

namespace fileutil {

// Copies the contents of directory source into destination, recursively,
// overwriting files of the same name. Creates destination (one level) when
// it is not a directory. A missing source copies nothing.
void copy_tree(const std::string& source, const std::string& destination);
// Deletes directory with everything in it; a missing directory is no error.
void delete_tree(const std::string& directory);
// Appends the names of directory's subdirectories, without "." and "..".
void list_directories(const std::string& directory, std::list<std::string>& names);

}  // namespace fileutil
}  // namespace ravlin

#endif
