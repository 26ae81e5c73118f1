tolvane_library(tolvane_model_resource_profile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_resource_profile.cpp)

tolvane_test(tolvane_model_resource_profile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_resource_profile_test.cpp
  LIBS tolvane_model_resource_profile tolvane_model_catalog)
