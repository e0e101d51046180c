# Debian's nlohmann-json3-dev (header-only) for the mingw-w64 build.
include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
quelt_host_headers(nlohmann nlohmann_json::nlohmann_json)
