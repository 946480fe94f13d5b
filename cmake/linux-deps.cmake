# The libraries of the Linux builds, from Debian's packages: RAVIK_DEP_TARGETS names them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
set(RAVIK_DEP_TARGETS
  PkgConfig::NGTCP2 PkgConfig::NGHTTP3 PkgConfig::GNUTLS PkgConfig::CARES
  Boost::headers OpenSSL::SSL OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json
  CLI11::CLI11 fmt::fmt Threads::Threads ZLIB::ZLIB)
