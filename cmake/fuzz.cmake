# libFuzzer targets for the Quarnfile reader. Not part of CI; needs clang:
#   cmake -S . -B build-fuzz -G Ninja -DQUARN_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
#   cmake --build build-fuzz --target quarnfile_lexer_fuzz quarnfile_parser_fuzz quarnfile_formatter_fuzz urlpattern_fuzz
option(QUARN_FUZZ "Build the libFuzzer targets of the Quarnfile reader (clang)" OFF)
if(QUARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUARN_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()

  # Only the code under test, built with the fuzzer's coverage and the sanitizers.
  set(_qf_dir ${PROJECT_SOURCE_DIR}/src/quarnconfig/quarnfile)
  add_library(quarnfile_fuzz_lib STATIC
    ${_qf_dir}/lexer.cpp ${_qf_dir}/dispenser.cpp ${_qf_dir}/parse.cpp ${_qf_dir}/imports.cpp
    ${_qf_dir}/formatter.cpp ${_qf_dir}/log.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/errors/error.cpp ${PROJECT_SOURCE_DIR}/src/platform/text/format.cpp)
  target_include_directories(quarnfile_fuzz_lib PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(quarnfile_fuzz_lib PUBLIC
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(quarnfile_fuzz_lib PUBLIC -fsanitize=address,undefined)
  target_link_libraries(quarnfile_fuzz_lib PUBLIC PkgConfig::RE2 Threads::Threads)

  foreach(_name lexer parser formatter)
    add_executable(quarnfile_${_name}_fuzz ${_qf_dir}/${_name}_fuzz.cpp)
    target_link_libraries(quarnfile_${_name}_fuzz PRIVATE quarnfile_fuzz_lib)
    target_link_options(quarnfile_${_name}_fuzz PRIVATE -fsanitize=fuzzer)
  endforeach()

  # URL patterns and the URL parser under them.
  file(GLOB _up_sources ${PROJECT_SOURCE_DIR}/src/platform/urlpattern/*.cpp)
  list(FILTER _up_sources EXCLUDE REGEX "_test\\.cpp$|_fuzz\\.cpp$")
  add_executable(urlpattern_fuzz ${PROJECT_SOURCE_DIR}/src/platform/urlpattern/pattern_fuzz.cpp ${_up_sources}
    ${PROJECT_SOURCE_DIR}/src/platform/errors/error.cpp ${PROJECT_SOURCE_DIR}/src/platform/text/format.cpp)
  target_include_directories(urlpattern_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(urlpattern_fuzz PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(urlpattern_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(urlpattern_fuzz PRIVATE PkgConfig::RE2 PkgConfig::IDN2 Threads::Threads)
endif()

# The CEL parser and evaluator:
#   cmake --build build-fuzz --target cel_parser_fuzz cel_eval_fuzz
if(QUARN_FUZZ)
  file(GLOB _cel_sources ${PROJECT_SOURCE_DIR}/src/platform/cel/*.cpp)
  list(FILTER _cel_sources EXCLUDE REGEX "_test\\.cpp$|_fuzz\\.cpp$")
  add_library(cel_fuzz_lib STATIC ${_cel_sources} ${PROJECT_SOURCE_DIR}/src/platform/errors/error.cpp)
  target_include_directories(cel_fuzz_lib PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(cel_fuzz_lib PUBLIC
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(cel_fuzz_lib PUBLIC -fsanitize=address,undefined)
  target_link_libraries(cel_fuzz_lib PUBLIC PkgConfig::RE2 Threads::Threads)
  foreach(_name parser eval)
    add_executable(cel_${_name}_fuzz ${PROJECT_SOURCE_DIR}/src/platform/cel/${_name}_fuzz.cpp)
    target_link_libraries(cel_${_name}_fuzz PRIVATE cel_fuzz_lib)
    target_link_options(cel_${_name}_fuzz PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()

# libFuzzer targets of the ACME client: the SAN/CSR DER walk and the CA's JSON.
#   cmake --build build-fuzz --target zorvex_san_fuzz zorvex_ca_json_fuzz
if(QUARN_FUZZ)
  set(_src ${PROJECT_SOURCE_DIR}/src)
  add_library(zorvex_fuzz_lib STATIC
    ${_src}/zorvex/csr.cpp ${_src}/zorvex/der.cpp ${_src}/zorvex/acme/problem.cpp
    ${_src}/platform/text/base64.cpp ${_src}/platform/text/format.cpp ${_src}/platform/errors/error.cpp
    ${_src}/platform/json/encode.cpp ${_src}/platform/json/reader.cpp ${_src}/platform/json/validate.cpp
    ${_src}/platform/json/value.cpp ${_src}/platform/timeutil/time.cpp ${_src}/platform/timeutil/duration.cpp)
  target_include_directories(zorvex_fuzz_lib PUBLIC ${_src})
  target_compile_options(zorvex_fuzz_lib PUBLIC
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(zorvex_fuzz_lib PUBLIC -fsanitize=address,undefined)
  target_link_libraries(zorvex_fuzz_lib PUBLIC OpenSSL::Crypto Boost::json Threads::Threads)
  add_executable(zorvex_san_fuzz ${_src}/zorvex/san_fuzz.cpp)
  add_executable(zorvex_ca_json_fuzz ${_src}/zorvex/acme/ca_json_fuzz.cpp)
  foreach(_t zorvex_san_fuzz zorvex_ca_json_fuzz)
    target_link_libraries(${_t} PRIVATE zorvex_fuzz_lib)
    target_link_options(${_t} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()

# The PROXY protocol header parser:
#   cmake --build build-fuzz --target proxyproto_header_fuzz
if(QUARN_FUZZ)
  set(_src ${PROJECT_SOURCE_DIR}/src)
  add_executable(proxyproto_header_fuzz ${_src}/platform/proxyproto/header_fuzz.cpp
    ${_src}/platform/proxyproto/header.cpp ${_src}/platform/net/netip.cpp
    ${_src}/platform/errors/error.cpp ${_src}/platform/text/format.cpp)
  target_include_directories(proxyproto_header_fuzz PRIVATE ${_src})
  target_compile_options(proxyproto_header_fuzz PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(proxyproto_header_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(proxyproto_header_fuzz PRIVATE Threads::Threads)
endif()

# The text-template engine:
#   cmake --build build-fuzz --target template_fuzz
if(QUARN_FUZZ)
  set(_src ${PROJECT_SOURCE_DIR}/src)
  add_executable(template_fuzz ${_src}/platform/template/template_fuzz.cpp ${_src}/platform/template/parse.cpp
    ${_src}/platform/template/exec.cpp ${_src}/platform/template/builtins.cpp ${_src}/platform/template/value.cpp
    ${_src}/platform/text/format.cpp ${_src}/platform/text/unquote.cpp ${_src}/platform/text/utf8.cpp
    ${_src}/platform/errors/error.cpp)
  target_include_directories(template_fuzz PRIVATE ${_src})
  target_compile_options(template_fuzz PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(template_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(template_fuzz PRIVATE Threads::Threads)
endif()

# The HTTP/1 client's response reader:
#   cmake --build build-fuzz --target h1_response_parser_fuzz
if(QUARN_FUZZ)
  set(_src ${PROJECT_SOURCE_DIR}/src)
  add_executable(h1_response_parser_fuzz ${_src}/platform/http/h1_response_parser_fuzz.cpp
    ${_src}/platform/http/h1_response_parser.cpp ${_src}/platform/http/header.cpp ${_src}/platform/http/token.cpp)
  target_include_directories(h1_response_parser_fuzz PRIVATE ${_src})
  target_compile_options(h1_response_parser_fuzz PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(h1_response_parser_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(h1_response_parser_fuzz PRIVATE Threads::Threads)
endif()
