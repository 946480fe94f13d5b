# Windows build (with cmake/mingw-w64-posix.cmake): the static libraries of scripts/windows-deps,
# the host's header-only libraries through a folder of links (never all of /usr/include), the
# application manifest, and GoogleTest from its Debian source.
if(NOT RAVIK_WINDOWS_DEPS OR NOT EXISTS "${RAVIK_WINDOWS_DEPS}/ravik-deps.cmake")
  message(FATAL_ERROR "RAVIK_WINDOWS_DEPS must name the prefix printed by scripts/windows-deps")
endif()
include("${RAVIK_WINDOWS_DEPS}/ravik-deps.cmake")

set(RAVIK_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${RAVIK_HOST_HEADERS}")
foreach(dir boost nlohmann CLI fmt)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/install-deps)")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${RAVIK_HOST_HEADERS}/${dir}" SYMBOLIC)
endforeach()

add_library(ravik_windows_libs INTERFACE)
target_include_directories(ravik_windows_libs SYSTEM INTERFACE "${RAVIK_HOST_HEADERS}"
  "${RAVIK_WINDOWS_INCLUDE_DIR}")
# NOMINMAX: <windows.h> must not turn std::min and std::max into macros;
# _POSIX_THREAD_SAFE_FUNCTIONS: mingw-w64 then offers gmtime_r and localtime_r.
target_compile_definitions(ravik_windows_libs INTERFACE ${RAVIK_WINDOWS_DEFINITIONS}
  FMT_HEADER_ONLY NOMINMAX WIN32_LEAN_AND_MEAN _POSIX_THREAD_SAFE_FUNCTIONS)
target_link_libraries(ravik_windows_libs INTERFACE ${RAVIK_WINDOWS_LIBS} mswsock wininet)
# mingw's GCC warns about every Win32 callback cast; the Linux build keeps these warnings.
target_compile_options(ravik_windows_libs INTERFACE -Wno-cast-function-type)

# UTF-8 as the process code page (paths, arguments, environment) and Windows 10 as the target.
set(RAVIK_EXE_RESOURCES "${CMAKE_SOURCE_DIR}/src/platform/ravik_windows.rc")

# GoogleTest for the Windows test program, built with the cross compiler.
if(RAVIK_TESTS AND NOT TARGET GTest::gtest)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endif()
