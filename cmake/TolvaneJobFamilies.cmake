# Job family modules of the compute service (compute-service/README.md).
#
# tolvane_job_family(NAME METHODS <selectors> SOURCES <units> LIBS <libraries> [TEST_ONLY])
# builds lib<tolvane-jobs-NAME>.so beside the service's executable from the
# family's entry (a unit with TOLVANE_JOB_FAMILY, compute-service/JobFamilies/
# job_family.h) and the libraries of its kinds. The module is linked whole
# (--no-undefined) against the service's base library first (below), so what
# it shares with the service is the service's own code and data, never a
# copy. METHODS are the selectors the entry's table serves; the service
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
  # The base library comes first on the link line: what it defines is never
  # taken again from the static libraries after it.
  target_link_libraries(${target} PRIVATE tolvane_compute_service_base ${F_LIBS})
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  _tolvane_link_after_the_base(${target})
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

# tolvane_job_family_table(PROGRAM LIBS <libraries>): links the service
# `program` with LIBS and gives it the table of every family declared so far:
# builtJobFamilies(), generated after each module is linked, with the
# module's file name, methods and SHA-256. The service therefore relinks when
# a module changes, and refuses any module file but the one built with it.
#
# LIBS, and every library of ours they link, go whole into one shared library
# beside the service, lib<tolvane-compute-service>.so (the base library), that
# the service and every module link first. A module that linked those static
# libraries itself held copies of their globals: the service's symbols won at
# run time, but the module's initializers ran again on the service's live
# objects when it was opened (AddressSanitizer reports an ODR violation).
function(tolvane_job_family_table program)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/tolvane_compute_service_base.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// The libraries of the compute service, linked whole (cmake/TolvaneJobFamilies.cmake).\n")
  add_library(tolvane_compute_service_base SHARED ${anchor})
  set_target_properties(tolvane_compute_service_base PROPERTIES OUTPUT_NAME tolvane-compute-service
                                                                LIBRARY_OUTPUT_DIRECTORY ${TOLVANE_SERVICE_FOLDER})
  target_link_options(tolvane_compute_service_base PRIVATE -Wl,--no-undefined)
  # Every target exists only at the end of the configuration.
  set_property(GLOBAL PROPERTY TOLVANE_JOB_FAMILY_BASE_LIBS ${F_LIBS})
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _tolvane_link_job_family_base)
  target_link_libraries(${program} PRIVATE tolvane_compute_service_base ${F_LIBS})
  _tolvane_link_after_the_base(${program})
  # Installed beside the service, which finds it in its own folder.
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN")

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
  # Inline functions' statics that main.cpp shares with the base library and
  # the modules are the program's.
  set_target_properties(${program} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# The base library comes first on the link line of `target`, so that what it
# defines is never taken again from the static libraries after it. GNU ld
# keeps to that; mold takes a static library's member for a symbol that a
# shared library on the line asks for (a libstdc++ template the member also
# holds), and with the member come copies of everything else in it.
function(_tolvane_link_after_the_base target)
  target_link_options(${target} PRIVATE -fuse-ld=bfd)
endfunction()

# Our static libraries that `name` links, directly or through other targets,
# added to the list _tv_closure (_tv_walked holds the targets walked).
function(_tolvane_static_closure name)
  _tolvane_link_items(${name} items)
  foreach(item IN LISTS items)
    if(NOT TARGET "${item}" OR "${item}" IN_LIST _tv_walked)
      continue()
    endif()
    list(APPEND _tv_walked ${item})
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND _tv_closure ${item})
    endif()
    _tolvane_static_closure(${item})
  endforeach()
  set(_tv_closure ${_tv_closure} PARENT_SCOPE)
  set(_tv_walked ${_tv_walked} PARENT_SCOPE)
endfunction()

# Takes every member of the base library's static libraries, wherever they
# appear on its link line.
function(_tolvane_link_job_family_base)
  get_property(libraries GLOBAL PROPERTY TOLVANE_JOB_FAMILY_BASE_LIBS)
  set(_tv_closure ${libraries})
  set(_tv_walked ${libraries})
  foreach(library IN LISTS libraries)
    _tolvane_static_closure(${library})
  endforeach()
  foreach(library IN LISTS _tv_closure)
    target_link_libraries(tolvane_compute_service_base PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
  endforeach()
  # The same libraries also come plainly, as each other's dependencies.
  string(REPLACE ";" "," listed "${_tv_closure}")
  set_property(TARGET tolvane_compute_service_base PROPERTY LINK_LIBRARY_OVERRIDE "WHOLE_ARCHIVE,${listed}")
endfunction()
