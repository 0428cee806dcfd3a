# Image preprocessing side by side with vips, and the encoder's own cost around the network run.
add_executable(encoder_bench ${CMAKE_CURRENT_SOURCE_DIR}/encoder_bench.cpp)
target_link_libraries(encoder_bench PRIVATE ondalux_vision benchmark::benchmark)
target_compile_definitions(encoder_bench PRIVATE
  ONDALUX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  ONDALUX_ORT_LIBRARY="${ONDALUX_RUNTIME_DIR}/libonnxruntime.so.${ONDALUX_ORT_VERSION}")
if(ONDALUX_BUILD_TESTS)
  # The encoder benchmarks run on the generated CLIP test pack.
  add_dependencies(encoder_bench ondalux_test_packs)
endif()
