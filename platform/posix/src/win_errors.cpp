// errno -> Win32 error codes, in one table so every call reports alike.
#include "win_errors.h"

#include <errno.h>

namespace ravlin_platform {

// Gives the Win32 code for an errno value; 0 becomes ERROR_SUCCESS, and any value not listed
// becomes ERROR_GEN_FAILURE.
DWORD win_error(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    // Permission, read-only-volume and is-a-directory errors all become ERROR_ACCESS_DENIED, so
    // callers cannot tell them apart.
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    // Quota exhaustion and an over-large file are both reported as a full disk.
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EIO:
      return ERROR_GEN_FAILURE;
    // An unlisted errno matches EIO's code.
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace ravlin_platform
