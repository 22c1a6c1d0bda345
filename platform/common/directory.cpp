// What both implementations of the directory layer share: the overloads
// that only spell out the options (see platform/directory.h).
#include "platform/directory.h"

namespace ravlin_platform {

status directory::copy_file(const std::string& name, const directory& to,
                            const std::string& to_name, bool replace) const {
  copy_options options;
  options.replace = replace;
  return copy_file(name, to, to_name, options);
}

status copy_source::copy_to(const directory& to, const std::string& to_name, bool replace) {
  copy_options options;
  options.replace = replace;
  return copy_to(to, to_name, options);
}

}  // namespace ravlin_platform
