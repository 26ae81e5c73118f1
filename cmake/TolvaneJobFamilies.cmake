# Job family modules of the compute service (compute-service/README.md).
#
# tolvane_job_family(NAME METHODS <selectors> SOURCES <units> LIBS <libraries> [TEST_ONLY])
# builds lib<tolvane-jobs-NAME>.so beside the service's executable from the
# family's entry (a unit with TOLVANE_JOB_FAMILY, compute-service/JobFamilies/
# job_family.h) and the libraries of its kinds. The module is linked whole
# (--no-undefined): what it needs of the service's own libraries is linked
# in, and bound at run time to the service's copies (the service exports its
# symbols). METHODS are the selectors the entry's table serves; the service
# takes them, with the module's SHA-256, into its family table when the
# module is built (tolvane_job_family_table). A TEST_ONLY module is built in
# the current binary folder and stays out of the service's table.
set(TOLVANE_SERVICE_FOLDER ${PROJECT_BINARY_DIR}/compute-service)

function(tolvane_job_family name)
  cmake_parse_arguments(F "TEST_ONLY" "" "METHODS;SOURCES;LIBS" ${ARGN})
  set(target tolvane_jobs_${name})
  add_library(${target} MODULE ${F_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME tolvane-jobs-${name})
  if(NOT F_TEST_ONLY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TOLVANE_SERVICE_FOLDER})
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  if(TOLVANE_TESTING)
    target_compile_definitions(${target} PRIVATE TOLVANE_TESTING=1)
  endif()
  # The service refuses a module its group or others may write, whatever
  # the umask of the build.
  add_custom_command(TARGET ${target} POST_BUILD COMMAND chmod go-w $<TARGET_FILE:${target}> VERBATIM)
  _tolvane_speed_up(${target} library)
  if(F_TEST_ONLY)
    _tolvane_test_only_code(${target})
    return()
  endif()
  _tolvane_ci_product_library(${target})
  set_property(GLOBAL APPEND PROPERTY TOLVANE_JOB_FAMILIES ${name})
  set_property(GLOBAL PROPERTY TOLVANE_JOB_FAMILY_${name}_METHODS ${F_METHODS})
endfunction()

# Gives `program` (the service) the table of every family declared so far:
# builtJobFamilies(), generated after each module is linked, with the
# module's file name, methods and SHA-256. The service therefore relinks when
# a module changes, and refuses any module file but the one built with it.
function(tolvane_job_family_table program)
  get_property(families GLOBAL PROPERTY TOLVANE_JOB_FAMILIES)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${program}_job_families.cpp)
  set(arguments)
  set(modules)
  foreach(name IN LISTS families)
    get_property(methods GLOBAL PROPERTY TOLVANE_JOB_FAMILY_${name}_METHODS)
    string(REPLACE ";" "," methods "${methods}")
    list(APPEND arguments "-DFAMILY_${name}_FILE=$<TARGET_FILE:tolvane_jobs_${name}>"
                          "-DFAMILY_${name}_METHODS=${methods}")
    list(APPEND modules tolvane_jobs_${name})
  endforeach()
  string(REPLACE ";" "," names "${families}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} "-DFAMILIES=${names}" ${arguments}
            -P ${PROJECT_SOURCE_DIR}/cmake/job_family_table.cmake
    DEPENDS ${modules} ${PROJECT_SOURCE_DIR}/cmake/job_family_table.cmake
    COMMENT "Job family table of ${program}"
    VERBATIM)
  target_sources(${program} PRIVATE ${out})
  # The modules bind to the service's own copies of what they share with it.
  set_target_properties(${program} PROPERTIES ENABLE_EXPORTS ON)
endfunction()
