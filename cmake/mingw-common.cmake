# Shared part of the mingw-w64 toolchain files: QUELT_MINGW_PREFIX names the target triple.
# The posix thread model: the emulator behind the stand-in packet library uses std::mutex, which GCC 12's win32
# model lacks. winpthread is linked statically like the rest, so no module needs its DLL.
set(CMAKE_C_COMPILER ${QUELT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELT_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${QUELT_MINGW_PREFIX}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${QUELT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenSSL and libmosquitto cross-built by scripts/windows-deps: their prefix is one more root to find them under
# (find_package(OpenSSL), find_library), so nothing of the build machine's own copies is ever picked.
set(QUELT_WINDOWS_DEPS_PREFIX "" CACHE PATH "The prefix scripts/windows-deps installed OpenSSL and libmosquitto into")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUELT_WINDOWS_DEPS_PREFIX)
if(QUELT_WINDOWS_DEPS_PREFIX AND IS_DIRECTORY "${QUELT_WINDOWS_DEPS_PREFIX}")
  file(REAL_PATH "${QUELT_WINDOWS_DEPS_PREFIX}" quelt_deps_real)
  list(APPEND CMAKE_FIND_ROOT_PATH "${quelt_deps_real}")
endif()
# Header-only host packages the build needs, made visible without the rest of /usr/include.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-packages CACHE PATH "nlohmann_json for the mingw-w64 build")
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-packages CACHE PATH "CLI11 for the mingw-w64 build")
set(fmt_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-packages CACHE PATH "fmt for the mingw-w64 build")

# Every module links libgcc, libstdc++ and winpthread statically: it then needs only the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests built here run under Wine.
find_program(QUELT_WINE NAMES wine)
if(QUELT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELT_WINE})
endif()
