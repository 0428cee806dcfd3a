# Fuzz targets of the vision tokenizers.
ondalux_fuzzer(fuzz_siglip_model ${CMAKE_CURRENT_SOURCE_DIR}/siglip_model_fuzzer.cpp)
target_link_libraries(fuzz_siglip_model PRIVATE ondalux_vision)

ondalux_fuzzer(fuzz_clip_text ${CMAKE_CURRENT_SOURCE_DIR}/clip_text_fuzzer.cpp)
target_link_libraries(fuzz_clip_text PRIVATE ondalux_vision)
target_compile_definitions(fuzz_clip_text PRIVATE
  ONDALUX_CLIP_DIR="${PROJECT_SOURCE_DIR}/../shared/tokenizers/clip")

ondalux_fuzzer(fuzz_clip_tables ${CMAKE_CURRENT_SOURCE_DIR}/clip_tables_fuzzer.cpp)
target_link_libraries(fuzz_clip_tables PRIVATE ondalux_vision)
