// On Windows the scalar types and the last-error slot are the system's own.
#ifndef RAVLIN_PLATFORM_WIN_TYPES_H
#define RAVLIN_PLATFORM_WIN_TYPES_H
#include <windows.h>
#endif
