# The explore scenes: the cluster's t-SNE against a plain one, hot spots and the terrain.
add_executable(explore_bench ${CMAKE_CURRENT_SOURCE_DIR}/explore_bench.cpp)
target_link_libraries(explore_bench PRIVATE ondalux_library SQLiteCpp SQLite::SQLite3)
