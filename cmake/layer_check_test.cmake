# Configures the tree in a scratch build with one change made the way a
# developer would make it (a link or a library added after every folder is
# read) and checks the layer check's verdict and message.
# cmake -DCASE=<case> -DSOURCE=<tree> -DSCRATCH=<dir> -DGENERATOR=<gen> -P layer_check_test.cmake

# case | what is added | testing build | expected outcome | text the output must hold (a regular
# expression without "|", the separator)
set(cases
  "allowed_down_edge|target_link_libraries(tolvane_api_client PRIVATE tolvane_data_model)|OFF|pass|Layer check: [0-9]+ product targets in [0-9]+ layers, 0 violations"
  "contract_reaches_http|target_link_libraries(tolvane_contracts_media PRIVATE tolvane_platform_http)|OFF|fail|tolvane_contracts_media -> tolvane_platform_http: the sandboxed layer `contracts` must not reach tolvane_platform_http"
  "up_edge|target_link_libraries(tolvane_data_model PRIVATE tolvane_api_client)|OFF|fail|tolvane_data_model -> tolvane_api_client: tolvane_data_model \\(layer `records`\\) links tolvane_api_client \\(layer `app_services`\\), which is not below it"
  "unlisted_library|add_library(tolvane_unlisted_probe INTERFACE)|OFF|fail|tolvane_unlisted_probe \\(defined in \\./\\) is in no layer: add tolvane_unlisted_probe to the LIBRARIES of the layer it belongs to in cmake/TolvaneLayers.cmake"
  "library_cycle|target_link_libraries(tolvane_platform_posix PRIVATE tolvane_platform_files)|OFF|fail|tolvane_platform_[a-z]+ -> tolvane_platform_[a-z]+ -> tolvane_platform_[a-z]+: the libraries link each other in a cycle"
  "missing_library|target_link_libraries(tolvane_data_model PRIVATE tolvane_renamed_away)|OFF|fail|tolvane_data_model -> tolvane_renamed_away: no library is named tolvane_renamed_away"
  "product_links_test_code|target_link_libraries(tolvane_data_model PRIVATE tolvane_test_temp_dir)|ON|fail|tolvane_data_model -> tolvane_test_temp_dir: product code \\(layer `records`\\) links test-only code: move")

include(${CMAKE_CURRENT_LIST_DIR}/layer_test_row.cmake)
tolvane_case_fields(cases ${CASE} change testing outcome expected)

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
# Run at the end of the top-level folder, after every library is defined and
# before the check, which is deferred after it.
file(WRITE ${SCRATCH}/change.cmake
  "cmake_language(DEFER DIRECTORY \${CMAKE_SOURCE_DIR} CALL cmake_language EVAL CODE [==[${change}]==])\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH}/build -G ${GENERATOR}
          -DTOLVANE_TESTING=${testing} -DTOLVANE_PRECOMPILED_HEADERS=OFF
          -DCMAKE_PROJECT_INCLUDE=${SCRATCH}/change.cmake
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
string(REGEX REPLACE "[ \t]*\n[ \t]*" " " flat "${output}")

set(verdict "")
if(outcome STREQUAL "pass" AND NOT result EQUAL 0)
  set(verdict "expected the configuration to pass; it failed")
elseif(outcome STREQUAL "fail" AND result EQUAL 0)
  set(verdict "expected the configuration to fail; it passed")
elseif(NOT flat MATCHES "${expected}")
  set(verdict "the output does not hold \"${expected}\"")
endif()
if(verdict)
  message(FATAL_ERROR "${CASE} (${change}): ${verdict}\n--- configuration output ---\n${output}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "${CASE}: ${outcome} as expected")
