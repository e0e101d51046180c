# Warnings on the project's own code; as errors only where asked (the presets and CI ask): packagers and users
# build with their own compilers and flags, where a new compiler's new warning must not stop the build.
option(QUELT_WERROR "Treat the project's warnings as errors" OFF)

function(quelt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${QUELT_WERROR}>:-Werror>)
endfunction()
