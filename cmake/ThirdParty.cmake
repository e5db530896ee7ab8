# System libraries (Debian packages, installed by scripts/setup.sh) and whisper.cpp from the npm pin.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(X11 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(WEBRTC_AP REQUIRED IMPORTED_TARGET webrtc-audio-processing)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(korin_asio INTERFACE)
target_include_directories(korin_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks aligned_alloc or operator new per translation unit, depending on whether a
# standard header came before it; fixing the choice keeps allocation and release matched.
target_compile_definitions(korin_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(korin_asio INTERFACE Threads::Threads)

find_library(XDO_LIBRARY xdo REQUIRED)
find_path(XDO_INCLUDE_DIR xdo.h REQUIRED)
add_library(korin_xdo INTERFACE)
target_include_directories(korin_xdo SYSTEM INTERFACE ${XDO_INCLUDE_DIR})
target_link_libraries(korin_xdo INTERFACE ${XDO_LIBRARY} X11::X11 X11::Xtst)

# whisper.cpp: the full source tree of the pinned npm package. The thread-sanitizer build holds
# nothing that links it.
if(KORIN_SANITIZE_THREAD)
  return()
endif()
set(KORIN_WHISPER_DIR ${PROJECT_SOURCE_DIR}/third_party/node_modules/nodejs-whisper/cpp/whisper.cpp
    CACHE PATH "whisper.cpp source tree")
if(NOT EXISTS ${KORIN_WHISPER_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "whisper.cpp sources not found at ${KORIN_WHISPER_DIR}; run scripts/setup.sh")
endif()
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE ON CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
set(GGML_CUDA OFF CACHE BOOL "" FORCE)
set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
set(GGML_METAL OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
# ggml compiles the commit of the enclosing checkout into its sources; without it, a new commit
# of ours leaves them compiler-cache hits.
set(GIT_EXE true CACHE FILEPATH "" FORCE)
# whisper.cpp is always built optimised, and the same way in every configuration: a debug
# ggml makes every test pass crawl, and with identical flags the second build of it is a
# compiler-cache hit. It takes whisper.cpp's own release level, -O3: at -O2 the compiler leaves
# most of ggml's element-wise loops unvectorised, and every pass runs some 5% slower. The build
# type seen by its directories decides its flags and its configuration-dependent definitions.
set(_korin_saved_build_type ${CMAKE_BUILD_TYPE})
set(CMAKE_BUILD_TYPE RelWithDebInfo)
add_subdirectory(${KORIN_WHISPER_DIR} ${PROJECT_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
set(CMAKE_BUILD_TYPE ${_korin_saved_build_type})
foreach(t whisper ggml ggml-base ggml-cpu)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -O3)
  endif()
endforeach()
