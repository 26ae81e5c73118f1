# The router link actor: WebSocket over TLS, heartbeats, reconnection,
# verified intake and durable terminal delivery.
tolvane_library(tolvane_router_link
  SOURCES
    router_link.cpp
    router_socket.cpp
  PUBLIC_LIBS tolvane_data_model tolvane_router_link_timing tolvane_admission tolvane_keychain_store
    tolvane_platform_exec Boost::url
  PRIVATE_LIBS tolvane_router_frames tolvane_router_intake tolvane_link_terminal_delivery
    tolvane_live_telemetry_sampler tolvane_progress_frame_throttle
    tolvane_phase_telemetry tolvane_outbound_policy tolvane_pinned_session tolvane_quarantine tolvane_nonce_record
    tolvane_platform_http tolvane_platform_websocket tolvane_platform_log tolvane_bundle_identity)
tolvane_test(tolvane_router_link_test
  SOURCES router_link_test.cpp
  LIBS tolvane_router_link tolvane_link_terminal_delivery tolvane_live_telemetry_sampler tolvane_quarantine
    tolvane_control_plane_environment tolvane_keychain_store tolvane_platform_keychain tolvane_platform_files
    tolvane_platform_http tolvane_test_router tolvane_test_coordinator tolvane_test_temp_dir)
