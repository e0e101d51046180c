# Debian's libfmt-dev for the mingw-w64 build: its headers alone, in fmt's header-only mode.
include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
quelt_host_headers(fmt fmt::fmt)
set_property(TARGET fmt::fmt APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
