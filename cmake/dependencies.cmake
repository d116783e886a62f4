# Every outside library, gathered into one interface target.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# cmark-gfm ships no pkg-config file for its extensions library.
find_library(CMARK_GFM_LIB cmark-gfm REQUIRED)
find_library(CMARK_GFM_EXT_LIB cmark-gfm-extensions REQUIRED)

add_library(quarn_deps INTERFACE)
target_compile_definitions(quarn_deps INTERFACE BOOST_BEAST_USE_STD_STRING_VIEW BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
target_link_libraries(quarn_deps INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto Boost::json Boost::url
  PkgConfig::NGHTTP2 PkgConfig::RE2 PkgConfig::ARCHIVE PkgConfig::ZSTD PkgConfig::ZLIB PkgConfig::DEFLATE
  PkgConfig::BROTLI PkgConfig::XXHASH PkgConfig::IDN2 PkgConfig::GRPCPP PkgConfig::YAMLCPP PkgConfig::TOMLPP
  ${CMARK_GFM_EXT_LIB} ${CMARK_GFM_LIB} crypt argon2)
