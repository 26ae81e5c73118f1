tolvane_library(tolvane_served_catalog
  SOURCES
    served_catalog_store.cpp
    served_catalog_refresher.cpp
  PUBLIC_LIBS tolvane_signed_manifest tolvane_platform_json
  PRIVATE_LIBS tolvane_offering_tables tolvane_platform_unicode tolvane_contracts_media)

tolvane_test(tolvane_served_catalog_test
  SOURCES
    served_catalog_store_test.cpp
    served_catalog_refresher_test.cpp
  LIBS tolvane_served_catalog tolvane_offering_tables tolvane_test_manifest_routes tolvane_control_plane_environment
       tolvane_platform_http)
