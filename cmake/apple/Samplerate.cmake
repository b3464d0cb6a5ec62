# libsamplerate for the Apple build: its C sources compiled into a static
# library that is linked into the bundle, since a plug-in on a Mac cannot count
# on a package manager's copy being there. The source is the release archive,
# taken by URL and checked against its SHA-256, or the folder that
# FETCHCONTENT_SOURCE_DIR_LIBSAMPLERATE names (the cross build passes the
# source of Debian's package, which is the same release).
# Defines quorvel_samplerate.
include(FetchContent)
FetchContent_Declare(libsamplerate
  URL https://github.com/libsndfile/libsamplerate/releases/download/0.2.2/libsamplerate-0.2.2.tar.xz
  URL_HASH SHA256=3258da280511d24b49d6b08615bbe824d0cacc9842b0e4caf11c52cf2b043893
  DOWNLOAD_EXTRACT_TIMESTAMP TRUE
  # Only the sources are wanted, compiled below: a folder that does not
  # exist has no CMakeLists.txt, so FetchContent_MakeAvailable (CMake 3.18
  # and later) populates the source and adds nothing of libsamplerate's own
  # project. The one-argument FetchContent_Populate is deprecated from 3.30.
  SOURCE_SUBDIR no-cmake-project-here)
FetchContent_MakeAvailable(libsamplerate)

set(_samplerate ${libsamplerate_SOURCE_DIR})
file(STRINGS ${_samplerate}/CMakeLists.txt _project REGEX "^project\\(libsamplerate VERSION")
string(REGEX MATCH "VERSION ([0-9.]+)" _project "${_project}")
if(NOT CMAKE_MATCH_1 OR NOT EXISTS ${_samplerate}/src/samplerate.c)
  message(FATAL_ERROR "${_samplerate} is not libsamplerate's source")
endif()

add_library(quorvel_samplerate STATIC
  ${_samplerate}/src/samplerate.c
  ${_samplerate}/src/src_linear.c
  ${_samplerate}/src/src_sinc.c
  ${_samplerate}/src/src_zoh.c)
target_include_directories(quorvel_samplerate PUBLIC ${_samplerate}/include)
# What its own configure step would find on macOS: every converter, as its
# release builds them; the library's internals hidden; and neither arm64 nor
# x86_64 clips a float converted to an integer, so it converts with lrint.
target_compile_definitions(quorvel_samplerate PRIVATE
  PACKAGE="libsamplerate" VERSION="${CMAKE_MATCH_1}"
  HAVE_STDBOOL_H HAVE_VISIBILITY
  ENABLE_SINC_FAST_CONVERTER ENABLE_SINC_MEDIUM_CONVERTER ENABLE_SINC_BEST_CONVERTER
  CPU_CLIPS_POSITIVE=0 CPU_CLIPS_NEGATIVE=0)
set_target_properties(quorvel_samplerate PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
