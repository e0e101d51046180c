# Debian's nlohmann-json3-dev (header-only) for the mingw-w64 build. /usr/include as a whole must stay off the
# cross compiler's path, where glibc's headers would shadow mingw's: only its nlohmann/ folder is made visible,
# through a link in the build tree.
set(_quelt_json_headers ${CMAKE_BINARY_DIR}/mingw-host-headers)
file(MAKE_DIRECTORY ${_quelt_json_headers})
file(CREATE_LINK /usr/include/nlohmann ${_quelt_json_headers}/nlohmann SYMBOLIC)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_quelt_json_headers})
endif()
