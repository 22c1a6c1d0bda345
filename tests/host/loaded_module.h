// One fresh instance of the built library, loaded as a web server loads it.
//
// Each instance lives in a temp folder of its own: a copy of the library,
// the settings file beside it, and the file the POSIX event log appends to
// (RAVLIN_EVENT_LOG). Distinct paths load distinct instances, so every
// object starts from a fresh module state.
#ifndef RAVLIN_TESTS_HOST_LOADED_MODULE_H
#define RAVLIN_TESTS_HOST_LOADED_MODULE_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/isapi.h"
#include "support/library_loader.h"
#include "support/temp_dir.h"

#ifndef RAVLIN_LIBRARY_PATH
#error "RAVLIN_LIBRARY_PATH must name the built library"
#endif

namespace ravlin_test {

typedef BOOL(WINAPI* get_filter_version_fn)(HTTP_FILTER_VERSION*);
typedef DWORD(WINAPI* http_filter_proc_fn)(HTTP_FILTER_CONTEXT*, DWORD, LPVOID);
typedef BOOL(WINAPI* terminate_fn)(DWORD);
typedef BOOL(WINAPI* get_extension_version_fn)(HSE_VERSION_INFO*);
typedef DWORD(WINAPI* http_extension_proc_fn)(EXTENSION_CONTROL_BLOCK*);

// One event-log report as the POSIX event log writes it.
struct event_record {
  std::string source;
  int type = -1;
  int id = -1;
  std::string text;  // the first insertion string, the fixed text
  bool operator==(const event_record& o) const {
    return source == o.source && type == o.type && id == o.id && text == o.text;
  }
};

inline std::ostream& operator<<(std::ostream& out, const event_record& e) {
  return out << e.source << '/' << e.type << '/' << e.id << "/\"" << e.text << '"';
}

class loaded_module {
 public:
  // settings: the text of the settings file, in which "$DIR" stands for the
  // instance's folder; nullptr for no settings file at all.
  explicit loaded_module(const char* settings) {
    const std::filesystem::path library(RAVLIN_LIBRARY_PATH);
    const std::filesystem::path copy = dir.path() / library.filename();
    std::filesystem::copy_file(library, copy);
    if (settings != nullptr) {
      std::string text = settings;
      const std::string folder = dir.path().string();
      for (std::string::size_type at = 0; (at = text.find("$DIR", at)) != std::string::npos;) {
        text.replace(at, 4, folder);
        at += folder.size();
      }
      dir.write("ravlin.setting", text);
    }
    set_event_log(dir.file("events.log"));
    library_ = std::make_unique<library_loader>(copy.string());
    GetFilterVersion = library_->get<get_filter_version_fn>("GetFilterVersion");
    HttpFilterProc = library_->get<http_filter_proc_fn>("HttpFilterProc");
    TerminateFilter = library_->get<terminate_fn>("TerminateFilter");
    GetExtensionVersion = library_->get<get_extension_version_fn>("GetExtensionVersion");
    HttpExtensionProc = library_->get<http_extension_proc_fn>("HttpExtensionProc");
    TerminateExtension = library_->get<terminate_fn>("TerminateExtension");
  }

  // The reports written so far, in order.
  std::vector<event_record> events() const {
    std::vector<event_record> found;
    std::istringstream lines(dir.read("events.log"));
    std::string line;
    while (std::getline(lines, line)) {
      event_record e;
      std::istringstream fields(line);
      std::string type, id;
      std::getline(fields, e.source, '\t');
      std::getline(fields, type, '\t');
      std::getline(fields, id, '\t');
      std::getline(fields, e.text, '\t');
      e.type = std::atoi(type.c_str());
      e.id = std::atoi(id.c_str());
      found.push_back(e);
    }
    return found;
  }

  // The second insertion string of each event: its reason.
  std::vector<std::string> reasons() const {
    std::vector<std::string> found;
    std::istringstream lines(dir.read("events.log"));
    std::string line;
    while (std::getline(lines, line)) {
      std::string::size_type at = 0;
      for (int field = 0; field < 4 && at != std::string::npos; ++field) {
        at = line.find('\t', at);
        if (at != std::string::npos) ++at;
      }
      found.push_back(at == std::string::npos ? std::string() : line.substr(at));
    }
    return found;
  }

  bool start_filter() {
    HTTP_FILTER_VERSION version = {};
    return GetFilterVersion(&version) != FALSE;
  }
  bool start_extension() {
    HSE_VERSION_INFO version = {};
    return GetExtensionVersion(&version) != FALSE;
  }

  temp_dir dir;  // before library_: the library is unloaded first
  get_filter_version_fn GetFilterVersion = nullptr;
  http_filter_proc_fn HttpFilterProc = nullptr;
  terminate_fn TerminateFilter = nullptr;
  get_extension_version_fn GetExtensionVersion = nullptr;
  http_extension_proc_fn HttpExtensionProc = nullptr;
  terminate_fn TerminateExtension = nullptr;

 private:
  static void set_event_log(const std::string& path) {
#if defined(_WIN32)
    _putenv_s("RAVLIN_EVENT_LOG", path.c_str());
#else
    setenv("RAVLIN_EVENT_LOG", path.c_str(), 1);
#endif
  }

  std::unique_ptr<library_loader> library_;
};

}  // namespace ravlin_test

#endif
