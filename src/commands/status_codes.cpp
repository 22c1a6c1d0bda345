// The meaning of each status code of the operation log. 0 is the only
// success; 11xxx to 14xxx are refusals before the request ran, 22xxx
// failures of a target after it ran (the row's message names the paths).
#include "commands/status_codes.h"

#include <cstdint>
#include <vector>

namespace ravlin {

const std::vector<status_code_meaning>& status_code_meanings() {
  static const std::vector<status_code_meaning> meanings = {
      {0, "Mirrored"},
      {11001, "Edit of a rule's root refused"},
      {12001, "MKCOL not permitted"},
      {12002, "COPY not permitted"},
      {12003, "MOVE not permitted"},
      {12004, "PUT not permitted"},
      {12005, "DELETE not permitted"},
      {13001, "COPY beyond its rule refused"},
      {13002, "MOVE beyond its rule refused"},
      {14001, "Refused while the operation log cannot be written"},
      {22001, "MKCOL failed in a target"},
      {22002, "COPY failed in a target"},
      {22003, "COPY of a file failed in a target"},
      {22004, "MOVE failed in a target"},
      {22005, "PUT failed in a target"},
      {22006, "DELETE failed in a target"},
      {22007, "DELETE of a file failed in a target"},
  };
  return meanings;
}

}  // namespace ravlin
