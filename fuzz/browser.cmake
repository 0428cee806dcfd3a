# Fuzz target of browser mode's request handling: the authorizer, the wire parsing and a call's
# arguments through the operation table.
ondalux_fuzzer(fuzz_browser_request ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_browser_request.cpp)
target_link_libraries(fuzz_browser_request PRIVATE ondalux_browser)

# Its seed corpus: real requests, signed with the target's token.
add_executable(fuzz_browser_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_browser_seeds.cpp)
target_link_libraries(fuzz_browser_seeds PRIVATE ondalux_browser)
add_custom_command(OUTPUT ${ONDALUX_FUZZ_SEEDS}/browser.stamp
  COMMAND fuzz_browser_seeds ${ONDALUX_FUZZ_SEEDS}
  COMMAND ${CMAKE_COMMAND} -E touch ${ONDALUX_FUZZ_SEEDS}/browser.stamp
  DEPENDS fuzz_browser_seeds
  COMMENT "Writing the browser request fuzz seed corpus"
  VERBATIM)
add_custom_target(ondalux_fuzz_seeds_browser DEPENDS ${ONDALUX_FUZZ_SEEDS}/browser.stamp)
add_dependencies(ondalux_fuzz_seeds ondalux_fuzz_seeds_browser)
