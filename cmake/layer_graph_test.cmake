# The layer check and the include check on a tiny project: the real layer
# table (cmake/TolvaneLayers.cmake) and check (cmake/TolvaneLayerCheck.cmake)
# over a few stand-in libraries named as the product's, one change made per
# case, the verdicts and messages checked. Nothing is compiled: a case
# takes well under a second.
# cmake -DCASE=<case> -DSOURCE=<tree> -DSCRATCH=<dir> -DGENERATOR=<gen> -P layer_graph_test.cmake
cmake_minimum_required(VERSION 3.25)

# case | CMake code added | a line appended to a file ("file>>line") | configuration | include check |
# text the failing step's output must hold (a regular expression without "|")
set(cases
  "as_built|||pass|pass|Include check: 14 files of 7 product targets, [0-9]+ includes of the tree checked, 0 violations"
  "worker_links_handlers|target_link_libraries(tolvane_compute_service_whisper INTERFACE tolvane_compute_service_handlers)||fail||tolvane_compute_service_whisper -> tolvane_compute_service_handlers: tolvane_compute_service_whisper \\(layer `compute_workers`\\) links tolvane_compute_service_handlers \\(layer `compute_handlers`\\), which is not below it: `compute_workers` uses \\([a-z_, ]*\\)"
  "core_links_worker|target_link_libraries(tolvane_compute_service_core INTERFACE tolvane_compute_service_whisper)||fail||tolvane_compute_service_core -> tolvane_compute_service_whisper: tolvane_compute_service_core \\(layer `compute_core`\\) links tolvane_compute_service_whisper \\(layer `compute_workers`\\), which is not below it"
  "no_chain_below|target_link_libraries(tolvane_power_supply INTERFACE tolvane_model_supply)||fail||tolvane_power_supply -> tolvane_model_supply: tolvane_power_supply \\(layer `energy`\\) links tolvane_model_supply \\(layer `models`\\), which is not below it"
  "service_reaches_data_model|target_link_libraries(tolvane_compute_service_core INTERFACE tolvane_data_model)||fail||the sandboxed layer `compute_core` must not reach tolvane_data_model"
  "worker_reaches_libcurl_through_an_import|target_link_libraries(tolvane_platform_documents INTERFACE fixture_tesseract)||fail||fixture_tesseract -> /usr/lib/libcurl\\.so: the sandboxed layer `compute_workers` must not reach /usr/lib/libcurl\\.so \\(tolvane_compute_service_whisper -> tolvane_platform_documents -> fixture_tesseract -> /usr/lib/libcurl\\.so\\)"
  "worker_links_tls|target_link_libraries(tolvane_compute_service_whisper INTERFACE -lssl)||fail||tolvane_compute_service_whisper -> -lssl: the sandboxed layer `compute_workers` must not reach -lssl"
  "worker_links_an_imported_tls_library|add_library(fixture_tls SHARED IMPORTED)\nset_target_properties(fixture_tls PROPERTIES IMPORTED_CONFIGURATIONS RELEASE IMPORTED_LOCATION_RELEASE /usr/lib/libssl.so.3)\ntarget_link_libraries(tolvane_compute_service_whisper INTERFACE fixture_tls)||fail||fixture_tls -> /usr/lib/libssl\\.so\\.3: the sandboxed layer `compute_workers` must not reach /usr/lib/libssl\\.so\\.3"
  "app_may_reach_libcurl|target_link_libraries(tolvane_model_supply INTERFACE fixture_tesseract)||pass||Layer check: 7 product targets in [0-9]+ layers, 0 violations"
  "worker_includes_handlers||compute-service/Whisper/whisper_worker.cpp>>#include \"compute-service/Handlers/handler.h\"|pass|fail|compute-service/Whisper/whisper_worker.cpp \\(tolvane_compute_service_whisper, layer `compute_workers`\\) includes compute-service/Handlers/handler.h of tolvane_compute_service_handlers \\(layer `compute_handlers`\\)"
  "service_includes_earnings||compute-service/compute_service.h>>#include \"app/earnings_records.h\"|pass|fail|compute-service/compute_service.h \\(tolvane_compute_service_core, layer `compute_core`\\) includes app/earnings_records.h of tolvane_data_model \\(layer `records`\\)"
  "worker_includes_a_socket_header||compute-service/Whisper/whisper_worker.h>>#include <boost/asio/ip/tcp.hpp>|pass|fail|compute-service/Whisper/whisper_worker.h \\(tolvane_compute_service_whisper, layer `compute_workers`\\) includes <boost/asio/ip/tcp.hpp>: the sandboxed layer `compute_workers` holds no network code"
  "product_includes_test_code||app/Models/model_supply.cpp>>#include \"test-support/fixture/temp_dir.h\"|pass|fail|app/Models/model_supply.cpp \\(tolvane_model_supply, layer `models`\\) includes test-support/fixture/temp_dir.h, which is test-only code")

include(${CMAKE_CURRENT_LIST_DIR}/layer_test_row.cmake)
tolvane_case_fields(cases ${CASE} change edit configuration includes expected)

file(REMOVE_RECURSE ${SCRATCH})
# The stand-ins, each a unit and its header, and the links the tree has.
set(tree ${SCRATCH}/tree)
set(units
  "tolvane_compute_service_core|compute-service/compute_service|"
  "tolvane_compute_service_whisper|compute-service/Whisper/whisper_worker|compute-service/compute_service.h"
  "tolvane_compute_service_handlers|compute-service/Handlers/handler|compute-service/Whisper/whisper_worker.h"
  "tolvane_platform_documents|platform/documents/document_images|"
  "tolvane_data_model|app/earnings_records|"
  "tolvane_power_supply|app/Energy/power_supply|"
  "tolvane_model_supply|app/Models/model_supply|app/earnings_records.h"
  "fixture_temp_dir|test-support/fixture/temp_dir|")
set(project "cmake_minimum_required(VERSION 3.25)\nproject(LayerGraphFixture LANGUAGES NONE)\n")
string(APPEND project "list(APPEND CMAKE_MODULE_PATH ${SOURCE}/cmake)\ninclude(TolvaneLayerCheck)\ninclude(TolvaneLayers)\n")
foreach(unit IN LISTS units)
  string(REPLACE "|" ";" fields "${unit}")
  list(GET fields 0 library)
  list(GET fields 1 stem)
  list(GET fields 2 include)
  set(text "#pragma once\n")
  if(include)
    set(text "${text}#include \"${include}\"\n")
  endif()
  file(WRITE ${tree}/${stem}.h "${text}")
  file(WRITE ${tree}/${stem}.cpp "#include \"${stem}.h\"\n")
  string(APPEND project "add_library(${library} INTERFACE)\ntarget_sources(${library} INTERFACE \${CMAKE_SOURCE_DIR}/${stem}.cpp)\n")
endforeach()
string(APPEND project [=[
tolvane_test_only(fixture_temp_dir)
target_link_libraries(tolvane_compute_service_whisper INTERFACE tolvane_compute_service_core tolvane_platform_documents)
target_link_libraries(tolvane_compute_service_handlers INTERFACE tolvane_compute_service_whisper tolvane_compute_service_core)
target_link_libraries(tolvane_model_supply INTERFACE tolvane_data_model)
add_library(fixture_tesseract INTERFACE IMPORTED)
set_target_properties(fixture_tesseract PROPERTIES INTERFACE_LINK_LIBRARIES "/usr/lib/libtesseract.so;/usr/lib/libcurl.so")
]=])
string(APPEND project "${change}\ntolvane_check_layers()\n")
file(WRITE ${tree}/CMakeLists.txt "${project}")
if(edit)
  string(REPLACE ">>" ";" edit "${edit}")
  list(GET edit 0 file)
  list(GET edit 1 line)
  file(APPEND ${tree}/${file} "${line}\n")
endif()

function(verdict step outcome result output)
  string(REGEX REPLACE "[ \t]*\n[ \t]*" " " flat "${output}")
  set(problem "")
  if(outcome STREQUAL "pass" AND NOT result EQUAL 0)
    set(problem "expected the ${step} to pass; it failed")
  elseif(outcome STREQUAL "fail" AND result EQUAL 0)
    set(problem "expected the ${step} to fail; it passed")
  elseif(outcome STREQUAL "fail" OR step STREQUAL last_step)
    if(NOT flat MATCHES "${expected}")
      set(problem "the ${step}'s output does not hold \"${expected}\"")
    endif()
  endif()
  if(problem)
    message(FATAL_ERROR "${CASE}: ${problem}\n--- ${step} output ---\n${output}")
  endif()
endfunction()

set(last_step configuration)
if(includes)
  set(last_step "include check")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${SCRATCH}/build -G ${GENERATOR}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
verdict(configuration ${configuration} "${result}" "${output}")
if(includes)
  execute_process(
    COMMAND python3 ${SOURCE}/cmake/include_graph_check.py ${tree} ${SCRATCH}/build/layer_graph.txt
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  verdict("include check" ${includes} "${result}" "${output}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "${CASE}: as expected")
