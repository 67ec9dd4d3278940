# Every library comes from the system; scripts/setup.sh installs them.

find_package(Threads REQUIRED)  # Threads::Threads
find_package(PkgConfig REQUIRED)

pkg_check_modules(alsa REQUIRED IMPORTED_TARGET alsa)  # PkgConfig::alsa, and so on
pkg_check_modules(cairo REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(crypto REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(curl REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(egl REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(fdk_aac REQUIRED IMPORTED_TARGET fdk-aac)
pkg_check_modules(gles REQUIRED IMPORTED_TARGET glesv2)
pkg_check_modules(kissfft REQUIRED IMPORTED_TARGET kissfft-float)
pkg_check_modules(jpeg REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(mpg123 REQUIRED IMPORTED_TARGET libmpg123)
pkg_check_modules(png REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(rapidjson REQUIRED IMPORTED_TARGET RapidJSON)
pkg_check_modules(soundtouch REQUIRED IMPORTED_TARGET soundtouch)
pkg_check_modules(x11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(xcb REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(zlib REQUIRED IMPORTED_TARGET zlib)

find_library(YUV_LIBRARY yuv REQUIRED)
add_library(yuv::yuv UNKNOWN IMPORTED)
set_target_properties(yuv::yuv PROPERTIES IMPORTED_LOCATION ${YUV_LIBRARY})

find_package(CLI11 REQUIRED)  # CLI11::CLI11

# The effects engine's own libraries. The pusher links none of them.
find_package(FlatBuffers CONFIG REQUIRED)  # flatbuffers::flatbuffers and flatbuffers::flatc
pkg_check_modules(lz4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(minizip REQUIRED IMPORTED_TARGET minizip)

# Only OpenCV's core and imgproc modules; pkg-config would name all of them.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
add_library(opencv::imgproc INTERFACE IMPORTED)
set_target_properties(opencv::imgproc PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${OPENCV_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES "${OPENCV_IMGPROC_LIBRARY};${OPENCV_CORE_LIBRARY}")

if(NEXO_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  pkg_check_modules(fontconfig REQUIRED IMPORTED_TARGET fontconfig)
  pkg_check_modules(httplib REQUIRED IMPORTED_TARGET cpp-httplib)
  if(NEXO_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
    # A yardstick for the matrix multiplies, never linked into a library.
    pkg_check_modules(openblas REQUIRED IMPORTED_TARGET openblas)
  endif()
endif()
