# The program's entry: the self-test switches and the hand-over to the app.
tolvane_library(tolvane_program_entry
  SOURCES program_entry.cpp
  PRIVATE_LIBS tolvane_lane_availability tolvane_selftest_lanes tolvane_selftest_xpc_reuse tolvane_selftest_runners tolvane_selftest_sealed_xpc
               tolvane_model_supply tolvane_selftest_model_worker_authorization tolvane_control_plane_environment
               tolvane_task_scratch tolvane_trusted_download tolvane_disk_encryption_status tolvane_platform_storage
               tolvane_platform_exec)
target_compile_definitions(tolvane_program_entry PRIVATE TOLVANE_VERSION="${PROJECT_VERSION}")

if(TOLVANE_TESTING)
  # The entry as a process, with an app that only says it started.
  add_executable(tolvane_program_entry_probe program_entry_probe_main.cpp)
  target_link_libraries(tolvane_program_entry_probe PRIVATE tolvane_program_entry)
  # The compute service lies beside the program, as in an install.
  add_dependencies(tolvane_program_entry_probe TolvaneComputeService)
  add_custom_command(TARGET tolvane_program_entry_probe POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:TolvaneComputeService>
            $<TARGET_FILE_DIR:tolvane_program_entry_probe>/TolvaneComputeService
    VERBATIM)
endif()
tolvane_test(tolvane_program_entry_test
  SOURCES program_entry_test.cpp
  LIBS tolvane_program_entry tolvane_test_temp_dir tolvane_test_run_program
  # The probe, and the installed program for the switches it routes itself.
  DEPENDS tolvane_program_entry_probe tolvane
  DEFINITIONS PROGRAM_ENTRY_PROBE="$<TARGET_FILE:tolvane_program_entry_probe>" TOLVANE_PATH="$<TARGET_FILE:tolvane>")
