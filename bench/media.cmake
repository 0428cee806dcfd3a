add_executable(media_bench ${CMAKE_CURRENT_SOURCE_DIR}/media_bench.cpp)
target_link_libraries(media_bench PRIVATE ondalux_media benchmark::benchmark)
# Only the libraries it uses are loaded at start-up (the decoders stay out).
add_executable(sha_bench ${CMAKE_CURRENT_SOURCE_DIR}/sha_bench.cpp)
target_link_libraries(sha_bench PRIVATE ondalux_media)
target_link_options(sha_bench PRIVATE -Wl,--as-needed)
