# Shared part of the mingw-w64 toolchain files: QUELT_MINGW_PREFIX names the target triple.
set(CMAKE_C_COMPILER ${QUELT_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${QUELT_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${QUELT_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${QUELT_MINGW_PREFIX}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${QUELT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every module links libgcc, libstdc++ and winpthread statically: it then needs only the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests built here run under Wine.
find_program(QUELT_WINE NAMES wine)
if(QUELT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELT_WINE})
endif()
