// This machine's name.
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/winapi.h"

extern "C" BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT format, LPSTR buffer, LPDWORD size) {
  if (size == nullptr || format != ComputerNameDnsHostname) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // As on Windows: the DNS host name is the first label only.
  name[std::strcspn(name, ".")] = '\0';
  const DWORD length = static_cast<DWORD>(std::strlen(name));
  if (buffer == nullptr || *size <= length) {
    *size = length + 1;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(buffer, name, length + 1);
  *size = length;
  return TRUE;
}
