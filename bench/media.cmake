add_executable(media_bench ${CMAKE_CURRENT_SOURCE_DIR}/media_bench.cpp)
target_link_libraries(media_bench PRIVATE ondalux_media benchmark::benchmark)
