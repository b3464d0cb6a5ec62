# The Apple build: Quorvel.vst, a loadable bundle (MH_BUNDLE) that hosts find
# in ~/Library/Audio/Plug-Ins/VST. The same sources as the Linux module, with
# the system's CoreAudio in place of our PulseAudio platform; no tests, no
# quorvel-host and no packages (those are Linux's). Included by CMakeLists.txt.
enable_language(C)
include(${CMAKE_CURRENT_LIST_DIR}/Samplerate.cmake)

set(QUORVEL_BUNDLE_EXECUTABLE Quorvel)
set(QUORVEL_BUNDLE_IDENTIFIER org.quorvel.vst.Quorvel)
set(QUORVEL_BUNDLE_SIGNATURE QRVL)
# The pre-bundle file type and creator code that older hosts still read.
set(QUORVEL_BUNDLE_PKGINFO BNDL${QUORVEL_BUNDLE_SIGNATURE})

# The host's calls from the worker go through the main queue (ui::callHost).
add_library(quorvel_core STATIC ${QUORVEL_CORE_SOURCES} platform/apple/AppleAudio.cpp
  platform/ui/HostCallsOnMainQueue.cpp)
target_include_directories(quorvel_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${QUORVEL_GENERATED_DIR})
target_link_libraries(quorvel_core PUBLIC Threads::Threads quorvel_samplerate)

# The editor: the AppKit renderer (platform/appkit) compiled against the SDK's
# AppKit, with manual retain/release, when the toolchain is Apple's (a Mac's
# Xcode or Command Line Tools). The zig toolchain file has no AppKit headers
# (zig's Darwin headers are libc's and libdispatch's, and Apple's SDK is not
# used) and says so with QUORVEL_TOOLCHAIN_HAS_APPKIT OFF, on Linux or on a
# Mac alike; that build keeps the window that never opens: effEditOpen
# answers 0, hosts show their own view of the parameters, and the bundle
# takes nothing from AppKit or Foundation.
if(NOT DEFINED QUORVEL_TOOLCHAIN_HAS_APPKIT)
  set(QUORVEL_TOOLCHAIN_HAS_APPKIT ON)
endif()
if(APPLE AND QUORVEL_TOOLCHAIN_HAS_APPKIT)
  enable_language(OBJCXX)
  add_library(quorvel_ui STATIC platform/appkit/AppKitHostWindow.mm)
  target_compile_options(quorvel_ui PRIVATE -fno-objc-arc -fobjc-exceptions)
  target_compile_definitions(quorvel_ui PRIVATE QUORVEL_OBJC_SUFFIX=${QUORVEL_OBJC_SUFFIX})
  target_link_libraries(quorvel_ui PUBLIC "-framework AppKit" "-framework Foundation")
else()
  add_library(quorvel_ui STATIC platform/ui/NoHostWindow.cpp)
endif()
target_include_directories(quorvel_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_library(Quorvel MODULE plugin/entry.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in ${CMAKE_CURRENT_BINARY_DIR}/Info.plist @ONLY)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/PkgInfo ${QUORVEL_BUNDLE_PKGINFO})
set_target_properties(Quorvel PROPERTIES
  BUNDLE TRUE
  BUNDLE_EXTENSION vst
  OUTPUT_NAME ${QUORVEL_BUNDLE_EXECUTABLE}
  # Already filled in above; CMake copies it to Contents/Info.plist.
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_BINARY_DIR}/Info.plist
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/plugin/exports.txt)
target_link_libraries(Quorvel PRIVATE quorvel_core quorvel_ui
  "-framework CoreAudio" "-framework AudioToolbox" "-framework CoreFoundation")
# Exactly the two entry points are exported; code that nothing reaches from
# them is dropped.
target_link_options(Quorvel PRIVATE
  LINKER:-exported_symbols_list,${CMAKE_CURRENT_SOURCE_DIR}/plugin/exports.txt
  LINKER:-dead_strip)

add_custom_command(TARGET Quorvel POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/PkgInfo
    $<TARGET_BUNDLE_CONTENT_DIR:Quorvel>/PkgInfo
  VERBATIM)
if(CMAKE_HOST_APPLE)
  # An ad-hoc signature over the finished bundle (Apple silicon loads no
  # unsigned code). Developer ID signing and notarisation are for a release,
  # outside the build. The cross build's linker signs each slice itself.
  find_program(QUORVEL_CODESIGN codesign REQUIRED)
  add_custom_command(TARGET Quorvel POST_BUILD
    COMMAND ${QUORVEL_CODESIGN} --sign - --force $<TARGET_BUNDLE_DIR:Quorvel>
    VERBATIM)
endif()

# The cross build's check that nothing the plug-in calls is missing from the
# libc++ of macOS 11: its C++ sources compiled once more, with the availability
# annotations the toolchain file turns on (Apple's own libc++ has them on, so
# a native build checks this as it compiles).
option(QUORVEL_AVAILABILITY_CHECK "Compile the sources again with libc++'s availability annotations" OFF)
if(QUORVEL_AVAILABILITY_CHECK AND QUORVEL_AVAILABILITY_FLAGS)
  add_library(quorvel_availability_check OBJECT ${QUORVEL_CORE_SOURCES}
    platform/apple/AppleAudio.cpp platform/ui/HostCallsOnMainQueue.cpp platform/ui/NoHostWindow.cpp
    plugin/entry.cpp)
  target_include_directories(quorvel_availability_check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${QUORVEL_GENERATED_DIR} $<TARGET_PROPERTY:quorvel_samplerate,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(quorvel_availability_check PRIVATE ${QUORVEL_AVAILABILITY_FLAGS})
  add_dependencies(Quorvel quorvel_availability_check)
endif()

# cmake --install puts the bundle where hosts look: in the user's own plug-in
# folder by default, or under PREFIX/Library/Audio/Plug-Ins/VST
# (--prefix / for every user of the Mac).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}" CACHE PATH "Install prefix" FORCE)
endif()
install(TARGETS Quorvel LIBRARY DESTINATION Library/Audio/Plug-Ins/VST)
