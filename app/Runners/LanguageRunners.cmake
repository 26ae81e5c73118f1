# The language runners: natural-language analysis ("nl_langdetect", "nl_ner",
# "nl_sentiment"), translation ("apple_translate") and semantic rerank
# ("bge_rerank"), with the analysis runner's input reader and the translation
# bridge's types.
tolvane_library(tolvane_language_runners
  SOURCES nl_runner_io.cpp xpc_natural_language_runner.cpp xpc_translation_runner.cpp bge_rerank_runner.cpp
          translation_bridge.cpp
  PUBLIC_LIBS tolvane_runner_protocol tolvane_compute_service_link tolvane_xpc_runners tolvane_contracts_text_speech
              tolvane_platform_exec
  PRIVATE_LIBS tolvane_sealed_contracts tolvane_trusted_download tolvane_artifact_upload tolvane_platform_json
               tolvane_platform_xpc tolvane_platform_language)
tolvane_test(tolvane_language_runners_test
  SOURCES language_runners_test.cpp translation_bridge_test.cpp
  LIBS tolvane_language_runners tolvane_runner_protocol tolvane_platform_json)
# Against a scripted service end on a socket pair, with sealed inputs and
# uploads on the local test server.
tolvane_test(tolvane_language_runners_service_test
  SOURCES language_runners_service_test.cpp
  LIBS tolvane_language_runners tolvane_compute_service_protocol tolvane_sealed_contracts tolvane_trusted_download
       tolvane_task_scratch tolvane_control_plane_environment tolvane_test_download_routes tolvane_test_cpu_bench_jobs tolvane_test_manifest_routes
       tolvane_signed_manifest tolvane_test_sealer tolvane_test_temp_dir tolvane_platform_xpc tolvane_platform_http
       tolvane_platform_files tolvane_platform_json tolvane_platform_crypto)
