# cmake -DSCRIPT=<cmake/ReleaseTable.cmake> -DWORK=<folder> -P release_table_test.cmake
# Runs the release-table check on one file per case and compares its verdict.
cmake_minimum_required(VERSION 3.25)

set(digest "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF")
set(clip "\"filename\":\"Ondalux-CLIP-DataComp-ONNX-v1.zip\",\"sha256\":\"${digest}\"")
set(siglip "\"filename\":\"Ondalux-SigLIP2-SO400M-ONNX-v1.zip\",\"sha256\":\"${digest}\"")
set(sizes "\"bytes\":1712763182,\"installedBytes\":1712762468")
file(MAKE_DIRECTORY "${WORK}")
set(failures 0)

# check(NAME HOST CONTENT EXPECTED): CONTENT "-" names no file, "absent" a missing one; EXPECTED is the table printed
# on success, or "error: TEXT" for a failure whose message holds TEXT.
function(check name host content expected)
  set(file "")
  if(content STREQUAL "absent")
    set(file "${WORK}/absent.json")
  elseif(NOT content STREQUAL "-")
    set(file "${WORK}/${name}.json")
    file(WRITE "${file}" "${content}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} "-DONDALUX_DOWNLOAD_HOST=${host}" "-DONDALUX_RELEASES_FILE=${file}"
                          -P "${SCRIPT}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The message box of CMake wraps long lines.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  string(STRIP "${err}" printed)
  if(expected MATCHES "^error: (.*)$")
    string(FIND "${err}" "${CMAKE_MATCH_1}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected a failure with \"${CMAKE_MATCH_1}\", got rc=${rc}: ${err}")
    endif()
  elseif(NOT rc EQUAL 0 OR NOT printed STREQUAL expected)
    message(SEND_ERROR "${name}: expected \"${expected}\", got rc=${rc}: ${err}")
  endif()
endfunction()

check(no-downloads "" "-" "")
check(both models.example.org:8443 "{\n  \"siglip2\": {${siglip}, ${sizes}},\n  \"clip\": {${clip}, ${sizes}}\n}\n"
      "{\"clip\":{${clip},${sizes}},\"siglip2\":{${siglip},${sizes}}}")
check(one-model models.example.org "{\"clip\":{${clip},\"bytes\":8589934592,\"installedBytes\":1}}"
      "{\"clip\":{${clip},\"bytes\":8589934592,\"installedBytes\":1}}")
check(host-alone models.example.org "-" "error: ONDALUX_DOWNLOAD_HOST and ONDALUX_RELEASES_FILE are set together")
check(file-alone "" "{\"clip\":{${clip},${sizes}}}" "error: are set together")
check(host-with-scheme https://models.example.org "{\"clip\":{${clip},${sizes}}}"
      "error: ONDALUX_DOWNLOAD_HOST must be a host name with an optional port")
check(host-with-path models.example.org/models "{\"clip\":{${clip},${sizes}}}" "error: must be a host name")
check(not-json models.example.org "{\"clip\": " "error: not a JSON document")
check(array models.example.org "[{${clip},${sizes}}]" "error: must be a JSON object from model id to release entry")
check(empty models.example.org "{}" "error: lists no model")
check(unknown-model models.example.org "{\"clip-large\":{${clip},${sizes}}}"
      "error: \"clip-large\" is not a supported model (clip, siglip2)")
check(repeated models.example.org "{\"clip\":{${clip},${sizes}},\"clip\" :{${clip},${sizes}}}"
      "error: \"clip\" is listed more than once")
check(other-file-name models.example.org
      "{\"clip\":{\"filename\":\"MyClip-v1.zip\",\"sha256\":\"${digest}\",${sizes}}}"
      "error: \"clip\" must be published as \"Ondalux-CLIP-DataComp-ONNX-v1.zip\", not \"MyClip-v1.zip\"")
check(swapped-file-names models.example.org "{\"siglip2\":{${clip},${sizes}}}"
      "error: \"siglip2\" must be published as \"Ondalux-SigLIP2-SO400M-ONNX-v1.zip\"")
check(entry-not-object models.example.org "{\"clip\":\"Ondalux-CLIP-DataComp-ONNX-v1.zip\"}"
      "error: \"clip\" must be an object")
check(missing-key models.example.org "{\"clip\":{${clip},\"bytes\":1}}"
      "error: \"clip\" must hold exactly filename, sha256, bytes and installedBytes")
check(extra-key models.example.org "{\"clip\":{${clip},${sizes},\"url\":\"x\"}}"
      "error: \"clip\" has the unknown key \"url\"")
check(short-digest models.example.org
      "{\"clip\":{\"filename\":\"Ondalux-CLIP-DataComp-ONNX-v1.zip\",\"sha256\":\"abc\",${sizes}}}"
      "error: \"clip\" \"sha256\" must be 64 hexadecimal digits")
check(digest-not-hex models.example.org
      "{\"clip\":{\"filename\":\"Ondalux-CLIP-DataComp-ONNX-v1.zip\",\"sha256\":\"${digest}0g\",${sizes}}}"
      "error: \"sha256\" must be 64 hexadecimal digits")
check(zero-bytes models.example.org "{\"clip\":{${clip},\"bytes\":0,\"installedBytes\":1}}"
      "error: \"clip\" \"bytes\" must be a whole number from 1 to 8589934592, not 0")
check(too-large models.example.org "{\"clip\":{${clip},\"bytes\":1,\"installedBytes\":8589934593}}"
      "error: \"installedBytes\" must be a whole number from 1 to 8589934592")
check(fraction models.example.org "{\"clip\":{${clip},\"bytes\":1.5,\"installedBytes\":1}}"
      "error: \"bytes\" must be a whole number")
check(size-as-text models.example.org "{\"clip\":{${clip},\"bytes\":\"12\",\"installedBytes\":1}}"
      "error: \"clip\" needs \"bytes\" as a whole number of bytes")
check(missing-file models.example.org absent "error: absent.json: no such file")
