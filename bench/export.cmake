# Export: verified copies of many large photos beside `cp` of the same files.
add_executable(export_bench ${CMAKE_CURRENT_SOURCE_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE ondalux_library)
