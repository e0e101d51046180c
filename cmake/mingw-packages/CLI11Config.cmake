# Debian's libcli11-dev (header-only) for the mingw-w64 build.
include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
quelt_host_headers(CLI CLI11::CLI11)
