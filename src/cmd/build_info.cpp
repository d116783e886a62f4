/*
 * Assembles a record of how the executable was built and renders it as tab-separated text.
 * ReadBuildInfo combines compiler macros, fixed at compile time, with version calls into the
 * linked libraries; BuildRecord::String then writes one line per entry. Nothing is cached, so each
 * call makes a new record.
 */
#include "cmd/build_info.h"

#include <archive.h>
#include <brotli/encode.h>
#include <gnu/libc-version.h>
#include <idn2.h>
#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <xxhash.h>
#include <zlib.h>
#include <zstd.h>

#include <boost/version.hpp>

#include "cmd/version.h"
#include "platform/sysinfo/sysinfo.h"

namespace quarncmd {
namespace {

std::string Dotted(unsigned major, unsigned minor, unsigned patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}


// A replaced component is followed by a "=>" line for its replacement, and the recursion goes on
// until Replace is null.
void AppendMod(std::string& out, const char* word, const Dependency& d) {
  out += word;
  out += '\t';
  out += d.Path;
  out += '\t';
  out += d.Version;
  // Without a checksum the tab is left out too, so the line has three fields instead of four.
  if (!d.Sum.empty()) {
    out += '\t';
    out += d.Sum;
  }
  out += '\n';
  if (d.Replace) AppendMod(out, "=>", *d.Replace);
}

}  // namespace

std::string BuildRecord::String() const {
  std::string out;
  // Toolchain is the record's field here; inside the class it hides the free function of the same
  // name.
  if (!Toolchain.empty()) out += "compiler\t" + Toolchain + "\n";
  if (!Path.empty()) out += "path\t" + Path + "\n";
  if (!Main.Path.empty()) AppendMod(out, "mod", Main);
  for (const Dependency& d : Deps) AppendMod(out, "dep", d);
  for (const auto& [key, value] : Settings) out += "build\t" + key + "=" + value + "\n";
  return out;
}

std::optional<BuildRecord> ReadBuildInfo() {
  BuildRecord r;
  r.Toolchain = Toolchain();
  r.Path = "quarn";
  r.Main.Path = kCoreModulePath;
  r.Main.Version = SimpleVersion();

  // Versions as the libraries report them at run time (the shared objects in use),
  // except Boost, which is headers compiled in.
  uint32_t brotli = BrotliEncoderVersion();
  unsigned xxh = XXH_versionNumber();
  // Each library packs its version differently. Boost 107400 gives 1.74.0, libarchive 3006002
  // gives 3.6.2 and xxHash 801 gives 0.8.1, all in decimal, while brotli uses 12-bit fields, so
  // 0x1000009 gives 1.0.9.
  r.Deps = {
      {"boost", Dotted(BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100),
       "", nullptr},
      {"brotli", Dotted(brotli >> 24, (brotli >> 12) & 0xfff, brotli & 0xfff), "", nullptr},
      {"glibc", gnu_get_libc_version(), "", nullptr},
      {"libarchive", Dotted(archive_version_number() / 1000000,
                            archive_version_number() / 1000 % 1000,
                            archive_version_number() % 1000),
       "", nullptr},
      {"libidn2", idn2_check_version(nullptr), "", nullptr},
      {"nghttp2", nghttp2_version(0)->version_str, "", nullptr},
      {"openssl", OpenSSL_version(OPENSSL_VERSION_STRING), "", nullptr},
      {"xxhash", Dotted(xxh / 10000, xxh / 100 % 100, xxh % 100), "", nullptr},
      {"zlib", zlibVersion(), "", nullptr},
      {"zstd", ZSTD_versionString(), "", nullptr},
  };

#ifdef QUARN_BUILD_TYPE
  r.Settings.emplace_back("build_type", QUARN_BUILD_TYPE);
#endif
#ifdef __OPTIMIZE__
  // This macro and those below reflect the flags this source was compiled with, not those of the
  // linked libraries.
  r.Settings.emplace_back("optimized", "true");
#else
  r.Settings.emplace_back("optimized", "false");
#endif
#ifdef NDEBUG
  r.Settings.emplace_back("assertions", "false");
#else
  r.Settings.emplace_back("assertions", "true");
#endif
#if defined(__SANITIZE_ADDRESS__)
  r.Settings.emplace_back("sanitizer", "address");
#endif
#if defined(__SANITIZE_THREAD__)
  r.Settings.emplace_back("sanitizer", "thread");
#endif
  r.Settings.emplace_back("cplusplus", std::to_string(__cplusplus));
#if defined(_GLIBCXX_RELEASE)
  // The macro exists only with GNU's standard library; with another one the entry is absent.
  r.Settings.emplace_back("libstdc++", std::to_string(_GLIBCXX_RELEASE) + " (" +
                                           std::to_string(__GLIBCXX__) + ")");
#endif
  r.Settings.emplace_back("arch", sysinfo::Arch());
  r.Settings.emplace_back("os", sysinfo::OS());
  return r;
}

}  // namespace quarncmd
