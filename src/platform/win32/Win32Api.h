#pragma once
// <windows.h> for the Windows layer. Its character-set macros would rename
// the platform interfaces' methods of the same names, so they go; the layer
// calls the wide-character functions by their own names.
#include <windows.h>
#include <shellapi.h>

#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef RemoveDirectory
#undef ShellExecute
