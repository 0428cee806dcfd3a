# A selection assigned by hand in one step and undone in one step, over a large library.
add_executable(selection_bench ${CMAKE_CURRENT_SOURCE_DIR}/selection_bench.cpp)
target_link_libraries(selection_bench PRIVATE ondalux_app SQLiteCpp SQLite::SQLite3)
