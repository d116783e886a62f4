# libFuzzer targets of the FastCGI client, with -DQUARN_FUZZ=ON (clang) as in fuzz.cmake:
#   cmake --build build-fuzz --target fastcgi_record_fuzz fastcgi_response_fuzz
if(QUARN_FUZZ)
  set(_fcgi_dir ${PROJECT_SOURCE_DIR}/src/modules/quarnhttp/reverseproxy/fastcgi)
  add_executable(fastcgi_record_fuzz ${_fcgi_dir}/record_fuzz.cpp ${_fcgi_dir}/record.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/errors/error.cpp ${PROJECT_SOURCE_DIR}/src/platform/text/format.cpp)
  target_include_directories(fastcgi_record_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(fastcgi_record_fuzz PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(fastcgi_record_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)

  # The response reader stands on the HTTP app's errors and the logger: it links
  # the whole library, with coverage on the client itself.
  add_executable(fastcgi_response_fuzz ${_fcgi_dir}/response_fuzz.cpp)
  set_source_files_properties(${_fcgi_dir}/response_fuzz.cpp PROPERTIES COMPILE_OPTIONS
    "-fsanitize=fuzzer,address,undefined;-fno-sanitize-recover=undefined;-fno-omit-frame-pointer")
  target_link_libraries(fastcgi_response_fuzz PRIVATE quarnlib)
  target_link_options(fastcgi_response_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
