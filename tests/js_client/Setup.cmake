# Copies the package SOURCE (bindings/js) to PACKAGE without what a build there left, installs its npm packages
# as its lock file pins them (npm ci) and builds it. Run with cmake -P.
file(REMOVE_RECURSE ${PACKAGE})
file(MAKE_DIRECTORY ${PACKAGE})
file(COPY ${SOURCE}/ DESTINATION ${PACKAGE}
     PATTERN node_modules EXCLUDE PATTERN dist EXCLUDE PATTERN "*.tgz" EXCLUDE)
foreach(step "ci;--no-audit;--no-fund" "run;build")
  execute_process(COMMAND ${NPM} ${step} WORKING_DIRECTORY ${PACKAGE} RESULT_VARIABLE failed)
  if(failed)
    string(REPLACE ";" " " words "${step}")
    message(FATAL_ERROR "npm ${words} failed in ${PACKAGE}")
  endif()
endforeach()
