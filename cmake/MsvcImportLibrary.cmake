# quelt.lib, the import library Visual Studio links against, in MSVC's format, made with LLVM's dlltool from the
# module definition the export table gives: on x86 a caller's object refers to _MF_Read@16 (the name the MSVC
# compiler gives a __stdcall function) and imports the DLL's undecorated MF_Read; on x64 both are MF_Read.
find_program(QUELT_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
find_program(QUELT_PYTHON NAMES python3 HINTS /usr/bin REQUIRED)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(QUELT_MSVC_ARCH x86)
  # -k: strip the @N of the imported name; the members keep it as the symbol a caller refers to.
  set(QUELT_DLLTOOL_ARGS -m i386 -k)
else()
  set(QUELT_MSVC_ARCH x64)
  set(QUELT_DLLTOOL_ARGS -m i386:x86-64)
endif()

# An MSVC import library OUTPUT for the DLL named DLL, from the module definition DEFINITION.
function(quelt_msvc_import_library)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT;DEFINITION;DLL" "DEPENDS")
  add_custom_command(OUTPUT ${arg_OUTPUT}
    COMMAND ${QUELT_LLVM_DLLTOOL} ${QUELT_DLLTOOL_ARGS} -d ${arg_DEFINITION} -D ${arg_DLL} -l ${arg_OUTPUT}
    DEPENDS ${arg_DEFINITION} ${arg_DEPENDS}
    VERBATIM)
endfunction()

set(generator ${PROJECT_SOURCE_DIR}/bindings/generator)
set(QUELT_MSVC_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/msvc/quelt.lib)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/msvc/quelt.def
  COMMAND ${QUELT_PYTHON} ${generator}/generate.py msvc-def ${QUELT_MSVC_ARCH} ${CMAKE_BINARY_DIR}/msvc/quelt.def
  DEPENDS ${generator}/generate.py ${generator}/exports.py ${generator}/module_definition.py
  VERBATIM)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/msvc)
quelt_msvc_import_library(OUTPUT ${QUELT_MSVC_IMPORT_LIBRARY} DEFINITION ${CMAKE_BINARY_DIR}/msvc/quelt.def
                          DLL quelt.dll)
add_custom_target(quelt-msvc ALL DEPENDS ${QUELT_MSVC_IMPORT_LIBRARY})
install(FILES ${QUELT_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR}/msvc COMPONENT dev)
