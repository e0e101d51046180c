# The version of the nlohmann headers that nlohmann_jsonConfig.cmake points at, read from the headers themselves.
set(_quelt_json_version "")
foreach(_quelt_json_header json.hpp detail/abi_macros.hpp)  # the defines moved to abi_macros.hpp in 3.11
  if(EXISTS /usr/include/nlohmann/${_quelt_json_header})
    file(STRINGS /usr/include/nlohmann/${_quelt_json_header} _quelt_json_lines
         REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
    string(APPEND _quelt_json_version "${_quelt_json_lines}")
  endif()
endforeach()
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3" PACKAGE_VERSION
       "${_quelt_json_version}")
if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  string(REGEX MATCH "^[0-9]+" _quelt_json_major "${PACKAGE_VERSION}")
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION_MAJOR AND NOT PACKAGE_FIND_VERSION_MAJOR EQUAL _quelt_json_major)
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
  endif()
  if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
