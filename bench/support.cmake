# The minimal responder, the child-process helper and a private ser2net, shared by the benchmarks and the
# robustness and network tests.
if(NOT TARGET quelt_bench_support)
  add_library(quelt_bench_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/responder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/plain_exchange.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ser2net_process.cpp)
  target_include_directories(quelt_bench_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  quelt_warnings(quelt_bench_support)

  add_executable(quelt-responder ${CMAKE_CURRENT_LIST_DIR}/responder_main.cpp)
  target_link_libraries(quelt-responder PRIVATE quelt_bench_support quelt_program_version)
  quelt_warnings(quelt-responder)
  # Beside quelt-bench, where it looks for its helpers.
  set_target_properties(quelt-responder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
