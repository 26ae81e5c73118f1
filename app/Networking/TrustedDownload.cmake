tolvane_library(tolvane_trusted_download
  SOURCES
    trusted_download.cpp
    transfer_deadline.cpp
    trusted_download_error.cpp
    trusted_input_file_type.cpp
    trusted_ip_policy.cpp
  PUBLIC_LIBS tolvane_platform_exec tolvane_task_scratch tolvane_platform_http
  PRIVATE_LIBS tolvane_outbound_policy tolvane_platform_posix tolvane_platform_unicode Boost::url)
tolvane_test(tolvane_trusted_download_test
  SOURCES
    trusted_ip_policy_test.cpp
    trusted_download_error_test.cpp
    trusted_download_test.cpp
  LIBS tolvane_trusted_download tolvane_platform_http tolvane_control_plane_environment tolvane_test_coordinator
    tolvane_test_download_routes tolvane_test_temp_dir tolvane_platform_files)
tolvane_benchmark(tolvane_trusted_download_benchmark
  SOURCES trusted_download_benchmark.cpp
  LIBS tolvane_trusted_download tolvane_platform_http tolvane_control_plane_environment tolvane_platform_storage
    tolvane_test_coordinator tolvane_test_download_routes)
