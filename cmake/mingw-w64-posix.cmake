# CMake toolchain file: 64-bit Windows with Debian's mingw-w64 POSIX-threads compilers (the
# -posix ones: std::thread, std::mutex and condition_variable need them).
#
#   prefix=$(scripts/windows-deps | tail -1)
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake \
#         -DRAVIK_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release
#
# The prefix holds static libraries and `ravik-deps.cmake`; `include(${RAVIK_WINDOWS_DEPS}/ravik-deps.cmake)`
# gives imported targets (ravik::windows_deps links them all) and RAVIK_WINDOWS_LIBS, the full
# ordered link line. Without CMake the order that links is:
#   -lngtcp2_crypto_gnutls_static -lngtcp2_static -lnghttp3 -lgnutls_imp_shim -lgnutls -lhogweed
#   -lnettle -lgmp -lcurl -lssl -lcrypto -lcares -lz -lws2_32 -lcrypt32 -lncrypt -lbcrypt -ladvapi32
#   -liphlpapi -lgdi32 -luser32
# with -DNGTCP2_STATICLIB -DNGHTTP3_STATICLIB -DCARES_STATICLIB -DCURL_STATICLIB when compiling.
# This file is also what scripts/windows-deps builds the CMake-based libraries with.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RAVIK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAVIK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVIK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVIK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${RAVIK_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${RAVIK_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${RAVIK_MINGW_TRIPLE}-strip CACHE FILEPATH "")

set(RAVIK_WINDOWS_DEPS "" CACHE PATH "Prefix printed by scripts/windows-deps")
# try_compile re-reads this file in a fresh project: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAVIK_WINDOWS_DEPS)

# Libraries and headers only from the deps prefix and the mingw-w64 sysroot, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${RAVIK_MINGW_TRIPLE})
if(RAVIK_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${RAVIK_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not hand out the host's Linux flags.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${RAVIK_MINGW_TRIPLE}/lib/pkgconfig")
if(RAVIK_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${RAVIK_WINDOWS_DEPS}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()

# Windows 10 API level; -static so the .exe needs only system DLLs (no libstdc++/winpthread DLLs).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Lets ctest run the .exe tests. A caller may pre-set it (even to empty) to turn it off.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(RAVIK_WINE NAMES wine wine64)
  if(RAVIK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${RAVIK_WINE}")
  endif()
endif()
