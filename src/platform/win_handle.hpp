// Owning handles for Windows objects, as internal/c_handles.hpp has them for the C libraries:
// each is a unique_ptr whose deleter is the system's own release function.
#pragma once

#include <winsock2.h>

#include <windows.h>

#include "internal/c_handles.hpp"

namespace ravik::platform {

// Wrapped: the address of a DLL import is no constant a template argument can take.
inline void CloseWinHandle(HANDLE h) {
  CloseHandle(h);
}
inline void LocalFreeMem(void* p) {
  LocalFree(p);
}
inline void FreeEnvironmentBlock(wchar_t* p) {
  FreeEnvironmentStringsW(p);
}

// A kernel object (process, thread, file, pipe, token, mutex, mapping).
using WinHandle = internal::Handle<HANDLE, CloseWinHandle>;

// For the calls that report failure as INVALID_HANDLE_VALUE (CreateFileW, CreateNamedPipeW):
// that value is owned as no handle.
inline WinHandle OwnFileHandle(HANDLE h) {
  return WinHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Memory the system allocates for the caller with LocalAlloc (FormatMessageW's text, string
// SIDs, security descriptors).
template <class T>
using LocalMem = internal::Handle<T, LocalFreeMem>;

// GetEnvironmentStringsW's block.
using EnvironmentBlock = internal::Handle<wchar_t, FreeEnvironmentBlock>;

}  // namespace ravik::platform
