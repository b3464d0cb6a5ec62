# Toolchain for building the macOS bundle on Linux, one architecture per build
# tree: zig compiles with its own Darwin libc headers and libc++ (nothing of
# Apple's SDK is here, so platform/audio/CoreAudio.h uses our declarations),
# and Debian's ld64.lld links the bundle against zig's libSystem stub and our
# framework stubs (frameworks/). Settings, as -D on the first configure:
#   QUORVEL_ZIG         the zig executable (scripts/macos installs zig 0.11 from npm)
#   QUORVEL_MACOS_ARCH  arm64 or x86_64
#   QUORVEL_LD64        ld64.lld (found on PATH and in /usr/lib/llvm-14/bin by default)
# zig keeps what it builds (libc++ once per architecture) in ZIG_GLOBAL_CACHE_DIR
# from the environment, or in its default ~/.cache/zig.
set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 20 is macOS 11, the oldest system the bundle runs on.
set(CMAKE_SYSTEM_VERSION 20.0)
set(QUORVEL_MACOS_MIN 11.0)

# try_compile projects read this file again, with none of the cache: hand them
# the settings, and let them compile without linking (nothing links but the
# bundle, through the rule in ZigMacOSLink.cmake).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_ZIG QUORVEL_MACOS_ARCH QUORVEL_LD64)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

if(NOT QUORVEL_ZIG OR NOT EXISTS "${QUORVEL_ZIG}")
  message(FATAL_ERROR "QUORVEL_ZIG must name the zig executable (scripts/macos installs it)")
endif()
if(QUORVEL_MACOS_ARCH STREQUAL "arm64")
  set(QUORVEL_ZIG_TARGET aarch64-macos.${QUORVEL_MACOS_MIN})
elseif(QUORVEL_MACOS_ARCH STREQUAL "x86_64")
  set(QUORVEL_ZIG_TARGET x86_64-macos.${QUORVEL_MACOS_MIN})
else()
  message(FATAL_ERROR "QUORVEL_MACOS_ARCH must be arm64 or x86_64, not '${QUORVEL_MACOS_ARCH}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${QUORVEL_MACOS_ARCH})
# Neither Apple's SDK nor an Objective-C compiler for the target is here
# (AppleBundle.cmake builds no AppKit editor), wherever this file runs.
set(QUORVEL_TOOLCHAIN_HAS_APPKIT OFF)

set(CMAKE_C_COMPILER "${QUORVEL_ZIG}" cc -target ${QUORVEL_ZIG_TARGET})
set(CMAKE_CXX_COMPILER "${QUORVEL_ZIG}" c++ -target ${QUORVEL_ZIG_TARGET})
# The one architecture comes with the target above, so CMake adds no -arch;
# there is no SDK to point -isysroot at. The deployment target is the one the
# target names (CMake passes it on as -mmacosx-version-min, which agrees).
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET ${QUORVEL_MACOS_MIN} CACHE STRING "" FORCE)

find_program(QUORVEL_LD64 NAMES ld64.lld ld64.lld-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool llvm-install-name-tool-14
  PATHS /usr/lib/llvm-14/bin REQUIRED)
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${CMAKE_CURRENT_LIST_DIR}/ZigMacOSLink.cmake)

# zig's libc++ lacks the availability annotations of Apple's, so by itself
# it would let through a call that the libc++ of macOS 11 does not have. These
# flags turn them back on; the CMake files compile the plug-in's sources once
# with them, as a check (QUORVEL_AVAILABILITY_CHECK).
set(QUORVEL_AVAILABILITY_FLAGS -U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS)

# Nothing of the build machine's own libraries or headers is for this target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
