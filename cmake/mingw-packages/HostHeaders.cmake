# Debian's header-only packages for the mingw-w64 build. /usr/include as a whole must stay off the cross
# compiler's path, where glibc's headers would shadow mingw's: only the package's folder is made visible, through
# a link in the build tree, as the include directory of the imported `target`.
function(quelt_host_headers folder target)
  set(headers ${CMAKE_BINARY_DIR}/mingw-host-headers)
  file(MAKE_DIRECTORY ${headers})
  file(CREATE_LINK /usr/include/${folder} ${headers}/${folder} SYMBOLIC)
  if(NOT TARGET ${target})
    add_library(${target} INTERFACE IMPORTED)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${headers})
  endif()
endfunction()
