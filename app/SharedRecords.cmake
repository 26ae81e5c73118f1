# The records the app shares with its services: the JSON form of the plain
# records with their decimal amounts, the chat batch policy, and the sealed
# artifact descriptor with its manifest-contract errors. The services link
# these and never the app's own data model (tolvane_data_model), which holds
# its session, settings, earnings and legal records.
tolvane_library(tolvane_shared_records
  SOURCES
    decimal.cpp
    record_json.cpp
    chat_batch_policy.cpp
    sealed_execution_manifest_contract_error.cpp
    sealed_artifact_descriptor.cpp
  PUBLIC_LIBS tolvane_platform_json tolvane_platform_error)
