tolvane_library(tolvane_model_catalog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_catalog_availability.cpp
  PUBLIC_LIBS tolvane_offering_tables
  PRIVATE_LIBS tolvane_served_catalog)

tolvane_test(tolvane_model_catalog_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_catalog_availability_test.cpp
  LIBS tolvane_model_catalog tolvane_served_catalog tolvane_platform_json)
