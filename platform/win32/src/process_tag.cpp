// This process's random tag for temporary names (common/segments.h).
// rand_s is declared only on request.
#define _CRT_RAND_S
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "segments.h"

namespace ravlin_platform {

std::string process_tag() {
  static std::once_flag drawn;
  static std::string tag;
  std::call_once(drawn, [] {
    unsigned int high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) {
      high = GetCurrentProcessId();
      low = GetTickCount();
    }
    char text[process_tag_length + 1];
    std::snprintf(text, sizeof text, "%08x%08x", high, low);
    tag = text;
  });
  return tag;
}

}  // namespace ravlin_platform
