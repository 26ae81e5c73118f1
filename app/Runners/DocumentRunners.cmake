# The text-recognition ("vision_ocr") and PDF operations ("pdfkit_ops") runners.
tolvane_library(tolvane_document_runners
  SOURCES xpc_vision_ocr_runner.cpp xpc_pdfkit_ops_runner.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_compute_service_link tolvane_xpc_runners tolvane_contracts_media
              tolvane_platform_exec tolvane_platform_json
  PRIVATE_LIBS tolvane_sealed_contracts tolvane_trusted_download tolvane_artifact_upload tolvane_task_scratch
               tolvane_xpc_bounded_file_bundle tolvane_vision_language_runner tolvane_platform_xpc tolvane_platform_posix)
tolvane_test(tolvane_document_runners_test
  SOURCES document_runners_test.cpp
  LIBS tolvane_document_runners tolvane_runner_protocol tolvane_platform_json)
