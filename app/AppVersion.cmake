# The build's version in one place, so a version change rebuilds one file.
tolvane_library(tolvane_app_version
  SOURCES app_version.cpp)
target_compile_definitions(tolvane_app_version PRIVATE TOLVANE_VERSION="${PROJECT_VERSION}")
