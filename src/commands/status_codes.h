// The status codes of the operation log's rows, in words. The log page shows
// them beside each row.
#ifndef RAVLIN_COMMANDS_STATUS_CODES_H
#define RAVLIN_COMMANDS_STATUS_CODES_H

#include <cstdint>
#include <vector>

namespace ravlin {

struct status_code_meaning {
  int32_t code;
  const char* words;
};

// Every code the guard and the mirroring write, in ascending order.
const std::vector<status_code_meaning>& status_code_meanings();

}  // namespace ravlin

#endif
