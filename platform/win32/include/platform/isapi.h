// On Windows the filter and extension records are the toolchain's own.
#ifndef RAVLIN_PLATFORM_ISAPI_H
#define RAVLIN_PLATFORM_ISAPI_H
#include <windows.h>
#include <httpext.h>
#include <httpfilt.h>
#endif
