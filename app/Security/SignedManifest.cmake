tolvane_library(tolvane_verified_manifest_cache
  SOURCES verified_manifest_cache_timing.cpp
  PUBLIC_LIBS tolvane_platform_exec)

tolvane_test(tolvane_verified_manifest_cache_test
  SOURCES verified_manifest_cache_test.cpp
  LIBS tolvane_verified_manifest_cache)

tolvane_library(tolvane_signed_manifest
  SOURCES signed_manifest.cpp
  PUBLIC_LIBS tolvane_verified_manifest_cache tolvane_data_model tolvane_platform_json
  PRIVATE_LIBS tolvane_envelope tolvane_pinned_session tolvane_platform_http tolvane_phase_telemetry
               tolvane_manifest_fetch_deadline Boost::url)

tolvane_test(tolvane_signed_manifest_test
  SOURCES signed_manifest_test.cpp
  LIBS tolvane_signed_manifest tolvane_test_manifest_routes tolvane_control_plane_environment
       tolvane_phase_telemetry tolvane_platform_http tolvane_router_pubkey)

tolvane_benchmark(tolvane_signed_manifest_benchmark
  SOURCES signed_manifest_benchmark.cpp
  LIBS tolvane_served_catalog tolvane_signed_manifest tolvane_offering_tables tolvane_envelope
       tolvane_test_envelope_signer tolvane_platform_crypto)
