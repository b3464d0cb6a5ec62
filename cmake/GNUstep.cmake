# The AppKit renderer on Linux (-DQUORVEL_EDITOR=appkit): platform/appkit
# compiled as Objective-C++ by clang against GNUstep's Foundation and AppKit,
# for the on-screen tests of the Mac's editor. GNUstep's headers and GCC's
# Objective-C runtime headers are system includes (their warnings are not
# ours); the runtime is GCC's libobjc, which GNUstep is built against.
# Included by CMakeLists.txt; defines quorvel_gnustep (the flags and libraries
# any Objective-C++ target of this tree needs) and quorvel_ui_appkit.
find_program(QUORVEL_GNUSTEP_CONFIG gnustep-config REQUIRED)
execute_process(COMMAND ${QUORVEL_GNUSTEP_CONFIG} --variable=GNUSTEP_SYSTEM_HEADERS
  OUTPUT_VARIABLE QUORVEL_GNUSTEP_HEADERS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${QUORVEL_GNUSTEP_CONFIG} --variable=GNUSTEP_SYSTEM_LIBRARIES
  OUTPUT_VARIABLE QUORVEL_GNUSTEP_LIBRARIES OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
find_library(QUORVEL_GNUSTEP_GUI gnustep-gui HINTS ${QUORVEL_GNUSTEP_LIBRARIES} REQUIRED)
find_library(QUORVEL_GNUSTEP_BASE gnustep-base HINTS ${QUORVEL_GNUSTEP_LIBRARIES} REQUIRED)

# GCC keeps objc/*.h and libobjc.so among its own files. Clang is shown only
# the objc folder (through a link in this tree), not GCC's other headers,
# which would take the place of clang's own stddef.h and intrinsics.
find_program(QUORVEL_GCC gcc REQUIRED)
execute_process(COMMAND ${QUORVEL_GCC} -print-file-name=include
  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${QUORVEL_GCC} -print-file-name=libobjc.so
  OUTPUT_VARIABLE QUORVEL_LIBOBJC OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS ${gcc_include}/objc/objc.h OR NOT EXISTS ${QUORVEL_LIBOBJC})
  message(FATAL_ERROR "GCC's Objective-C runtime (objc/objc.h, libobjc.so) is missing: scripts/deps installs it")
endif()
set(objc_headers ${CMAKE_BINARY_DIR}/gnustep-objc)
file(MAKE_DIRECTORY ${objc_headers})
file(CREATE_LINK ${gcc_include}/objc ${objc_headers}/objc SYMBOLIC)

add_library(quorvel_gnustep INTERFACE)
target_include_directories(quorvel_gnustep SYSTEM INTERFACE ${QUORVEL_GNUSTEP_HEADERS} ${objc_headers})
target_compile_definitions(quorvel_gnustep INTERFACE GNUSTEP GNUSTEP_BASE_LIBRARY=1
  GNU_GUI_LIBRARY=1 GNU_RUNTIME=1 _NATIVE_OBJC_EXCEPTIONS)
target_compile_options(quorvel_gnustep INTERFACE
  $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-runtime=gcc -fobjc-exceptions -fno-objc-arc
    -fconstant-string-class=NSConstantString>)
target_link_libraries(quorvel_gnustep INTERFACE ${QUORVEL_GNUSTEP_GUI} ${QUORVEL_GNUSTEP_BASE}
  ${QUORVEL_LIBOBJC})

add_library(quorvel_ui_appkit STATIC platform/appkit/AppKitHostWindow.mm)
target_include_directories(quorvel_ui_appkit PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(quorvel_ui_appkit PRIVATE QUORVEL_OBJC_SUFFIX=${QUORVEL_OBJC_SUFFIX})
target_link_libraries(quorvel_ui_appkit PUBLIC quorvel_gnustep)
