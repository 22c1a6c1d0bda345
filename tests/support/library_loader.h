// Loads a shared library and finds its exports the way a web server does:
// dlopen/dlsym on POSIX, LoadLibraryA/GetProcAddress on Windows. Each object
// owns one load of the library and unloads it when destroyed.
#ifndef RAVLIN_TESTS_SUPPORT_LIBRARY_LOADER_H
#define RAVLIN_TESTS_SUPPORT_LIBRARY_LOADER_H

#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace ravlin_test {

class library_loader {
 public:
  explicit library_loader(const std::string& path) {
#if defined(_WIN32)
    handle_ = LoadLibraryA(path.c_str());
    if (handle_ == nullptr) {
      throw std::runtime_error("LoadLibraryA(" + path +
                               ") failed: " + std::to_string(GetLastError()));
    }
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* error = dlerror();
      throw std::runtime_error("dlopen(" + path + ") failed: " + (error ? error : ""));
    }
#endif
  }
  ~library_loader() {
#if defined(_WIN32)
    FreeLibrary(handle_);
#else
    dlclose(handle_);
#endif
  }
  library_loader(const library_loader&) = delete;
  library_loader& operator=(const library_loader&) = delete;

  // The export name as a function of type F; null when it is not exported.
  template <typename F>
  F find(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(handle_, name)));
#else
    return reinterpret_cast<F>(dlsym(handle_, name));
#endif
  }

  // As find, but a missing export throws.
  template <typename F>
  F get(const char* name) const {
    F function = find<F>(name);
    if (function == nullptr) throw std::runtime_error(std::string("no export ") + name);
    return function;
  }

 private:
#if defined(_WIN32)
  HMODULE handle_;
#else
  void* handle_;
#endif
};

}  // namespace ravlin_test

#endif
