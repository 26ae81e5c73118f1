tolvane_library(tolvane_compute_service_protocol
  SOURCES compute_service_protocol.cpp
  PUBLIC_LIBS tolvane_platform_xpc)
# One fresh connection to the compute service per request.
tolvane_library(tolvane_compute_service_link
  SOURCES compute_service_link.cpp
  PRIVATE_LIBS tolvane_compute_service_protocol tolvane_bundle_identity tolvane_platform_xpc tolvane_platform_log)

# The per-family list of the job kinds, docs/job-kinds.md, is written from
# their descriptors by job_kinds_document; the test fails when the committed
# file differs.
if(TOLVANE_TESTING)
  add_executable(job_kinds_document job_kinds_document_main.cpp job_kinds_document.cpp)
  target_include_directories(job_kinds_document PRIVATE ${PROJECT_SOURCE_DIR})
  _tolvane_test_only_code(job_kinds_document)
  tolvane_test(tolvane_job_kinds_test
    SOURCES job_kinds_test.cpp job_kinds_document.cpp
    LIBS tolvane_compute_service_protocol tolvane_platform_xpc
    DEFINITIONS JOB_KINDS_DOCUMENT="${PROJECT_SOURCE_DIR}/docs/job-kinds.md")
endif()
