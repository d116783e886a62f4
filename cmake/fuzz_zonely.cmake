# libFuzzer targets of the DNS record model, with -DQUARN_FUZZ=ON (clang) as in fuzz.cmake:
#   cmake --build build-fuzz --target zonely_svc_params_fuzz zonely_record_fuzz
if(QUARN_FUZZ)
  set(_zonely_dir ${PROJECT_SOURCE_DIR}/src/zonely)
  add_library(zonely_fuzz_lib STATIC
    ${_zonely_dir}/svc_params.cpp ${_zonely_dir}/record.cpp ${_zonely_dir}/rrtypes.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/net/netip.cpp ${PROJECT_SOURCE_DIR}/src/platform/text/unquote.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/errors/error.cpp ${PROJECT_SOURCE_DIR}/src/platform/text/format.cpp)
  target_include_directories(zonely_fuzz_lib PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(zonely_fuzz_lib PUBLIC
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(zonely_fuzz_lib PUBLIC -fsanitize=address,undefined)
  foreach(_name svc_params record)
    add_executable(zonely_${_name}_fuzz ${_zonely_dir}/${_name}_fuzz.cpp)
    target_link_libraries(zonely_${_name}_fuzz PRIVATE zonely_fuzz_lib)
    target_link_options(zonely_${_name}_fuzz PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
