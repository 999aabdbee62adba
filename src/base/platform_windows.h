// The Windows API headers, included one way by every Windows-only file
// (the *_win32.cpp files of the platform layer and their checks): the lean
// set, without the min/max macros that break std::min and std::max, and
// winsock2.h before windows.h, which would otherwise bring the old winsock.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
