# The image analyses' brokers, optical flow and trajectories through the
# compute service's "analysis" job family module (OpenCV and ZBar).
tolvane_library(tolvane_vision_analysis_runners
  SOURCES xpc_vision_analysis_runners.cpp
  PUBLIC_LIBS tolvane_video_runners tolvane_runner_protocol tolvane_contracts_media tolvane_platform_exec
  PRIVATE_LIBS tolvane_vision_language_runner tolvane_sealed_contracts tolvane_trusted_download tolvane_platform_json
               tolvane_platform_posix)
tolvane_test(tolvane_vision_analysis_runners_test
  SOURCES xpc_vision_analysis_runners_test.cpp
  LIBS tolvane_vision_analysis_runners tolvane_runner_protocol tolvane_platform_json)
