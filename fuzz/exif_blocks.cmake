# Fuzz target of the per-container EXIF walks and the EXIF block compaction.
ondalux_fuzzer(fuzz_exif_blocks ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_exif_blocks.cpp)
target_link_libraries(fuzz_exif_blocks PRIVATE ondalux_media)

# Its seed corpus, written from the media test fixtures behind the byte that picks the step.
add_executable(fuzz_exif_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_exif_seeds.cpp ${PROJECT_SOURCE_DIR}/tests/media/fixtures.cpp)
target_include_directories(fuzz_exif_seeds PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fuzz_exif_seeds PRIVATE ondalux_media PkgConfig::TURBOJPEG PkgConfig::HEIF PkgConfig::TIFF)
add_custom_command(OUTPUT ${ONDALUX_FUZZ_SEEDS}/exif_blocks.stamp
  COMMAND fuzz_exif_seeds ${ONDALUX_FUZZ_SEEDS}
  COMMAND ${CMAKE_COMMAND} -E touch ${ONDALUX_FUZZ_SEEDS}/exif_blocks.stamp
  DEPENDS fuzz_exif_seeds
  COMMENT "Writing the EXIF block fuzz seed corpus"
  VERBATIM)
add_custom_target(ondalux_fuzz_seeds_exif_blocks DEPENDS ${ONDALUX_FUZZ_SEEDS}/exif_blocks.stamp)
add_dependencies(ondalux_fuzz_seeds ondalux_fuzz_seeds_exif_blocks)
