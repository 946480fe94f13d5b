// Whether the Windows test program runs under Wine, for the few cases that depend on Windows
// behaviour Wine does not reproduce (each skip says which).
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace ravik::testing {

inline bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace ravik::testing
#endif
