// This process's random tag for temporary names (common/segments.h).
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "segments.h"

namespace ravlin_platform {

std::string process_tag() {
  static std::mutex mutex;
  static pid_t drawn_in = 0;
  static std::string tag;
  std::lock_guard<std::mutex> lock(mutex);
  // A child of a prefork server inherits its parent's tag: it draws its own.
  if (drawn_in != ::getpid()) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
      struct timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      random = (static_cast<std::uint64_t>(now.tv_nsec) << 32) ^
               static_cast<std::uint64_t>(now.tv_sec) ^
               (static_cast<std::uint64_t>(::getpid()) << 16);
    }
    char text[process_tag_length + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random));
    tag = text;
    drawn_in = ::getpid();
  }
  return tag;
}

}  // namespace ravlin_platform
