# quelt_runtime_dlls_beside(TARGET): on Windows, copies every DLL of the build that TARGET loads (quelt.dll,
# quelt-card.dll, ...) beside it after each link, so that the program runs from the build tree as it is.
function(quelt_runtime_dlls_beside target)
  if(NOT WIN32)
    return()
  endif()
  set(dlls $<TARGET_RUNTIME_DLLS:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E $<IF:$<BOOL:${dlls}>,copy_if_different,true> ${dlls} $<TARGET_FILE_DIR:${target}>
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()
