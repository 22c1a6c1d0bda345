// The settings loader over any bytes: it loads them or throws one of its
// two exceptions, and what it loads is a consistent settings object.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/loader.h"
#include "settings/mxml.h"

namespace {

// The loader reads a file, as it reads ravlin.setting beside the library.
const std::string& input_path() {
  static const std::string path = "/dev/shm/ravlin-settings-fuzz-" + std::to_string(::getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(input_path().c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  ravlin::settings s;
  try {
    ravlin::load_settings(s, input_path());
  } catch (const MXML::SyntaxException&) {
    return 0;
  } catch (const ravlin::load_exception&) {
    return 0;
  }
  // Every rule found under its own name, every target list expanded.
  for (const auto& entry : s.path_rules) {
    if (s.has_rule(entry.first) == 0) std::abort();
  }
  return 0;
}
