# The fine-tune runner (plain and sealed).
tolvane_library(tolvane_finetune_runner
  SOURCES xpc_mlx_finetune_runner.cpp
  PUBLIC_LIBS tolvane_text_runners tolvane_contracts_text_speech tolvane_platform_exec
  PRIVATE_LIBS tolvane_bgremove_runner tolvane_sealed_contracts tolvane_xpc_runners tolvane_verified_model_store
               tolvane_trusted_download tolvane_artifact_upload tolvane_task_scratch tolvane_platform_xpc
               tolvane_platform_json tolvane_platform_posix tolvane_compute_service_protocol)
tolvane_test(tolvane_finetune_runner_test
  SOURCES xpc_mlx_finetune_runner_test.cpp
  LIBS tolvane_finetune_runner tolvane_platform_json tolvane_signed_manifest tolvane_verified_model_store
       tolvane_model_snapshot tolvane_control_plane_environment tolvane_test_manifest_routes tolvane_test_envelope_signer
       tolvane_platform_http tolvane_test_temp_dir)
