# Start-up over a large catalog with a remembered pack: the first search, the space switch and
# the model status.
add_executable(startup_bench ${CMAKE_CURRENT_SOURCE_DIR}/startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE ondalux_app SQLiteCpp SQLite::SQLite3)
target_compile_definitions(startup_bench PRIVATE
  ONDALUX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  ONDALUX_ORT_LIBRARY="${ONDALUX_RUNTIME_DIR}/libonnxruntime.so.${ONDALUX_ORT_VERSION}")
if(TARGET ondalux_test_packs)
  add_dependencies(startup_bench ondalux_test_packs)
endif()
