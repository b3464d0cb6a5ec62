# How the cross build links (read after CMake's own rules for Darwin, as
# CMAKE_USER_MAKE_RULES_OVERRIDE_CXX of ZigMacOS.cmake). zig's own linker makes
# no MH_BUNDLE and takes no export list, so ld64.lld links the bundle itself:
# with the objects, zig's libc++, libc++abi and compiler-rt archives for the
# target, zig's libSystem stub and our framework stubs, and signs it ad hoc.

# zig builds its runtime archives for a target when it first links a program
# of that target. A probe program linked at configure time makes it do that
# (once: later configures find them in zig's cache), and zig's account of the
# link says where they are.
# Probed again when an archive is gone (zig's cache emptied, another zig).
set(_quorvel_runtime_there ${QUORVEL_ZIG_RUNTIME})
foreach(_archive IN LISTS QUORVEL_ZIG_RUNTIME)
  if(NOT EXISTS "${_archive}")
    set(_quorvel_runtime_there "")
  endif()
endforeach()
get_property(_quorvel_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _quorvel_in_try_compile AND NOT _quorvel_runtime_there)
  set(_probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/zig-runtime)
  file(WRITE ${_probe_dir}/probe.cpp
    "#include <string>\nint main(int argc, char**) { return int(std::to_string(argc).size()); }\n")
  message(STATUS "Building zig's libc++ for ${QUORVEL_ZIG_TARGET} (once; then from zig's cache)")
  execute_process(
    COMMAND ${QUORVEL_ZIG} build-exe -target ${QUORVEL_ZIG_TARGET} -OReleaseFast -lc++ probe.cpp
      --verbose-link -femit-bin=probe
    WORKING_DIRECTORY ${_probe_dir}
    RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
  string(REGEX MATCH "zig ld [^\n]*" _link_line "${_output}")
  if(_result OR NOT _link_line)
    message(FATAL_ERROR "zig could not link a program for ${QUORVEL_ZIG_TARGET}:\n${_output}")
  endif()
  set(_runtime "")
  foreach(_archive "libc\\+\\+\\.a" "libc\\+\\+abi\\.a" "libcompiler_rt\\.a")
    string(REGEX MATCH "[^ ]*/${_archive}" _path "${_link_line}")
    if(NOT _path)
      message(FATAL_ERROR "zig's link of the probe names no ${_archive}: ${_link_line}")
    endif()
    list(APPEND _runtime ${_path})
  endforeach()
  set(QUORVEL_ZIG_RUNTIME "${_runtime}" CACHE INTERNAL "zig's runtime archives for the target")

  execute_process(COMMAND ${QUORVEL_ZIG} env OUTPUT_VARIABLE _env RESULT_VARIABLE _result)
  string(JSON _zig_lib ERROR_VARIABLE _error GET "${_env}" lib_dir)
  if(_result OR _error OR NOT EXISTS "${_zig_lib}/libc/darwin/libSystem.11.tbd")
    message(FATAL_ERROR "zig's lib folder has no libSystem stub for macOS 11 ('${_zig_lib}')")
  endif()
  set(QUORVEL_LIBSYSTEM "${_zig_lib}/libc/darwin/libSystem.11.tbd" CACHE INTERNAL "zig's libSystem stub")
endif()

# The SDK version the bundle says it was built with: that of the headers zig
# compiled it against.
set(QUORVEL_MACOS_SDK 11.0)
set(_quorvel_frameworks ${CMAKE_CURRENT_LIST_DIR}/frameworks)
list(JOIN QUORVEL_ZIG_RUNTIME "\" \"" _runtime_args)

# The linker is called directly: LINKER: options pass through as they are,
# and the compiler driver's own Darwin link flags do not apply.
set(CMAKE_CXX_LINKER_WRAPPER_FLAG "")
set(CMAKE_CXX_LINK_FLAGS "")
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "")
set(CMAKE_CXX_CREATE_SHARED_MODULE
  "\"${QUORVEL_LD64}\" -bundle -arch ${QUORVEL_MACOS_ARCH} -platform_version macos ${CMAKE_OSX_DEPLOYMENT_TARGET} ${QUORVEL_MACOS_SDK} -adhoc_codesign -F\"${_quorvel_frameworks}\" <LINK_FLAGS> -o <TARGET> <OBJECTS> <LINK_LIBRARIES> \"${_runtime_args}\" \"${QUORVEL_LIBSYSTEM}\"")
