# Every third-party library comes from Debian 12's packages (scripts/debian-packages.txt).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# libsecret's compile flags carry -pthread, whose _REENTRANT turns away every
# shared precompiled header; under _GNU_SOURCE (always on in C++) the macro
# declares nothing more, and the libraries link the threads library anyway.
get_target_property(_tv_secret_options PkgConfig::LIBSECRET INTERFACE_COMPILE_OPTIONS)
if(_tv_secret_options)
  list(REMOVE_ITEM _tv_secret_options -pthread)
  set_target_properties(PkgConfig::LIBSECRET PROPERTIES INTERFACE_COMPILE_OPTIONS "${_tv_secret_options}")
endif()
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Image files and PDF pages of vision jobs.
pkg_check_modules(IMAGE_CODECS REQUIRED IMPORTED_TARGET libjpeg libpng16 libwebp libwebpdemux libheif)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
find_package(GIF 5 REQUIRED)
# Audio files of speech jobs: any container and codec FFmpeg reads, resampled by libswresample.
pkg_check_modules(FFMPEG_AUDIO REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
# Video jobs: the same libraries with libswscale for scaling and pixel formats.
pkg_check_modules(FFMPEG_VIDEO REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libswresample libavutil)
# Tabular model training: XGBoost's random forest (only the "tabular" job family module links it).
# Debian's CMake package of it names a library file it does not ship, so the
# library is found by hand.
find_library(XGBOOST_LIBRARY xgboost REQUIRED)
find_path(XGBOOST_INCLUDE_DIR xgboost/c_api.h REQUIRED)
add_library(xgboost::xgboost SHARED IMPORTED)
set_target_properties(xgboost::xgboost PROPERTIES IMPORTED_LOCATION "${XGBOOST_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${XGBOOST_INCLUDE_DIR}")
# Language identification: CLD2 (only the "language" job family module links it).
find_library(CLD2_LIBRARY cld2 REQUIRED)
find_path(CLD2_INCLUDE_DIR cld2/public/compact_lang_det.h REQUIRED)
add_library(cld2::cld2 SHARED IMPORTED)
set_target_properties(cld2::cld2 PROPERTIES IMPORTED_LOCATION "${CLD2_LIBRARY}" INTERFACE_INCLUDE_DIRECTORIES "${CLD2_INCLUDE_DIR}")
find_path(STB_IMAGE_INCLUDE_DIR stb/stb_image.h REQUIRED)
# Audio jobs (only the "audio" job family module links them): FFTW's
# single-precision transforms for the spectral gate, PocketSphinx for
# on-device speech transcription.
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(POCKETSPHINX REQUIRED IMPORTED_TARGET pocketsphinx)
# Debian's pocketsphinx.pc names /usr/include/sphinxbase, which its packages
# do not create (the headers are under the multiarch folder): keep the folders
# that exist.
get_target_property(_tv_sphinx_includes PkgConfig::POCKETSPHINX INTERFACE_INCLUDE_DIRECTORIES)
set(_tv_sphinx_existing)
foreach(_tv_dir IN LISTS _tv_sphinx_includes)
  if(EXISTS "${_tv_dir}")
    list(APPEND _tv_sphinx_existing "${_tv_dir}")
  endif()
endforeach()
set_target_properties(PkgConfig::POCKETSPHINX PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_tv_sphinx_existing}")
# System speech synthesis: eSpeak NG (only the "speech" job family module links it).
pkg_check_modules(ESPEAK_NG REQUIRED IMPORTED_TARGET espeak-ng)
# Image filters and HEIC conversion (the "image" job family module alone links them).
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs)
add_library(tolvane_opencv_image INTERFACE IMPORTED)
# Without OpenCV's image codecs: Debian builds them on GDAL, which needs
# libcurl (PNG files are written by libpng).
target_link_libraries(tolvane_opencv_image INTERFACE opencv_core opencv_imgproc)
target_include_directories(tolvane_opencv_image SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
# Image analysis, optical flow and trajectories (the "analysis" job family module): OpenCV with
# contrib's saliency, and ZBar. Without them those kinds are neither built nor advertised.
find_package(OpenCV 4 QUIET COMPONENTS core imgproc imgcodecs objdetect video saliency)
pkg_check_modules(ZBAR QUIET IMPORTED_TARGET zbar)
if(OpenCV_FOUND AND ZBAR_FOUND)
  set(TOLVANE_VISION_ANALYSIS ON)
  # Faces: the frontal-face cascade of Debian's opencv-data, read by the service, looked for by the app.
  set(TOLVANE_FACE_CASCADE /usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml)
else()
  set(TOLVANE_VISION_ANALYSIS OFF)
endif()
# Text recognition and PDF operations (only the "documents" job family module links them).
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
# Debian's tesseract.pc hands -lcurl to every program that links Tesseract;
# libtesseract needs libcurl itself (it reads an input image given by URL),
# our code never calls it, and the compute service runs without network. The
# libraries of ours that recognise text link libtesseract and Leptonica
# alone, so no unit of ours records a need for libcurl.
set(_tv_tesseract_libraries ${TESSERACT_LINK_LIBRARIES})
list(FILTER _tv_tesseract_libraries EXCLUDE REGEX "/libcurl\\.(so|a)$")
add_library(tolvane_tesseract INTERFACE IMPORTED)
target_link_libraries(tolvane_tesseract INTERFACE ${_tv_tesseract_libraries})
target_include_directories(tolvane_tesseract SYSTEM INTERFACE ${TESSERACT_INCLUDE_DIRS})
pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
if(TOLVANE_TESTING)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

# Build tools, each used when present.
# ccache: units compiled with a precompiled header are cacheable only when
# ccache ignores the header's own timestamps and __DATE__-style macros.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(launcher ${CCACHE_PROGRAM})
  if(TOLVANE_PRECOMPILED_HEADERS)
    set(launcher ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# A faster linker than GNU ld: mold, else lld.
include(CheckLinkerFlag)
foreach(linker mold lld)
  check_linker_flag(CXX -fuse-ld=${linker} TOLVANE_LINKER_${linker})
  if(TOLVANE_LINKER_${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()

# The continuous-integration test build carries no debug information (a
# failing test reports through its output; backtraces keep function names
# from the symbol table); release and developers' builds are unchanged.
option(TOLVANE_CI_BUILD "Continuous-integration build: no debug information (-g0), test-only code and most product libraries at -O1" OFF)
if(TOLVANE_CI_BUILD)
  add_compile_options(-g0)
  # GCC collects its own heap from 128 MiB on; the large units allocate
  # several hundred, and every collection walks all of it. Collecting from
  # 1 GiB on compiles the same code in a few per cent less processor time
  # (docs/build-cost.md) for up to 0.3 GB more at a unit's peak, which the
  # two-core machine's two jobs afford. -pipe spares the assembler's temporary
  # files.
  add_compile_options($<$<OR:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<COMPILE_LANG_AND_ID:C,GNU>>:--param=ggc-min-heapsize=1048576>
                      $<$<OR:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<COMPILE_LANG_AND_ID:C,GNU>>:-pipe>)
endif()

tolvane_define_precompiled_headers()
