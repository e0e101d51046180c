# OpenSSL and libmosquitto for the Windows build, cross-built static by scripts/windows-deps into the prefix that
# QUELT_WINDOWS_DEPS_PREFIX names (the Windows presets set it; the toolchain file makes the prefix a find root).
# Gives OpenSSL::SSL and OpenSSL::Crypto (with the system libraries a static OpenSSL needs on Windows) and
# quelt::mosquitto (the static client library, threads and TLS on), and QUELT_WINDOWS_DEPS_FOUND. Without the
# prefix nothing is found and QUELT_WINDOWS_DEPS_MISSING says how to make it.
set(QUELT_WINDOWS_DEPS_FOUND FALSE)
set(QUELT_WINDOWS_DEPS_MISSING "")
if(NOT QUELT_WINDOWS_DEPS_PREFIX OR NOT EXISTS "${QUELT_WINDOWS_DEPS_PREFIX}/quelt-deps.stamp")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(quelt_deps_arch x86)
  else()
    set(quelt_deps_arch x64)
  endif()
  set(QUELT_WINDOWS_DEPS_MISSING
      "no OpenSSL and libmosquitto for Windows in '${QUELT_WINDOWS_DEPS_PREFIX}': run scripts/windows-deps ${quelt_deps_arch}")
  message(STATUS "${QUELT_WINDOWS_DEPS_MISSING}")
  return()
endif()

set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto calls Winsock, the CryptoAPI's certificate store and the GDI's screen entropy.
foreach(target OpenSSL::Crypto OpenSSL::SSL)
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
endforeach()
find_path(QUELT_MOSQUITTO_INCLUDE_DIR mosquitto.h REQUIRED)
find_library(QUELT_MOSQUITTO_LIBRARY NAMES mosquitto_static REQUIRED)
add_library(quelt::mosquitto STATIC IMPORTED GLOBAL)
set_target_properties(quelt::mosquitto PROPERTIES
  IMPORTED_LOCATION "${QUELT_MOSQUITTO_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${QUELT_MOSQUITTO_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32")
file(STRINGS "${QUELT_WINDOWS_DEPS_PREFIX}/quelt-deps.stamp" quelt_deps_versions REGEX "^(openssl|mosquitto) ")
message(STATUS "OpenSSL and libmosquitto for Windows: ${quelt_deps_versions}")
set(QUELT_WINDOWS_DEPS_FOUND TRUE)
