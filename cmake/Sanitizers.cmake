# The sanitizer builds: QUELT_SANITIZE (AddressSanitizer and UndefinedBehaviorSanitizer) or QUELT_TSAN
# (ThreadSanitizer) instrument everything. Programs that are not instrumented themselves (the Python interpreter, a
# consumer built by a test) need the flags or the runtime loaded first: QUELT_SANITIZER_FLAGS,
# QUELT_SANITIZER_RUNTIME (the library to preload), QUELT_SANITIZER_OPTIONS (the runtime's settings) and
# QUELT_SANITIZER_ENVIRONMENT (both as environment entries) hold them for the tests.
option(QUELT_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUELT_TSAN "Build everything with ThreadSanitizer" OFF)
if(QUELT_SANITIZE AND QUELT_TSAN)
  message(FATAL_ERROR "QUELT_SANITIZE and QUELT_TSAN cannot be combined")
endif()

set(QUELT_SANITIZER_FLAGS "")
set(QUELT_SANITIZER_RUNTIME "")
set(QUELT_SANITIZER_OPTIONS "")
if(QUELT_SANITIZE)
  set(QUELT_SANITIZER_FLAGS -fsanitize=address,undefined)
  set(runtime libasan.so)
  set(QUELT_SANITIZER_OPTIONS "ASAN_OPTIONS=detect_leaks=0")
elseif(QUELT_TSAN)
  set(QUELT_SANITIZER_FLAGS -fsanitize=thread)
  set(runtime libtsan.so)
  set(QUELT_SANITIZER_OPTIONS "TSAN_OPTIONS=halt_on_error=1")
endif()
if(QUELT_SANITIZER_FLAGS)
  add_compile_options(${QUELT_SANITIZER_FLAGS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(${QUELT_SANITIZER_FLAGS})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime} OUTPUT_VARIABLE QUELT_SANITIZER_RUNTIME
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(QUELT_SANITIZE)
    # The C++ runtime goes in with it: AddressSanitizer finds the real __cxa_throw at its start, and a host that
    # is no C++ program (Python, mono) loads libstdc++ only later, with the card engine, whose first exception
    # would then stop the process.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6 OUTPUT_VARIABLE cxx_runtime
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(APPEND QUELT_SANITIZER_RUNTIME ":${cxx_runtime}")
  endif()
endif()
set(QUELT_SANITIZER_ENVIRONMENT ${QUELT_SANITIZER_OPTIONS})
if(QUELT_SANITIZER_RUNTIME)
  list(APPEND QUELT_SANITIZER_ENVIRONMENT "LD_PRELOAD=${QUELT_SANITIZER_RUNTIME}")
endif()
