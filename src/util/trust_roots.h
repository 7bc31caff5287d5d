// The root certificates that TLS connections trust: SSL_CERT_FILE, SSL_CERT_DIR or the system store.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "util/expected.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace morvane {

// Debian's bundle of the ca-certificates package.
inline constexpr const char kSystemRootBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Where the roots come from: the file of SSL_CERT_FILE, else the files of the folders of
// SSL_CERT_DIR (separated by ":"), else the system bundle. An empty variable counts as unset.
struct RootSources {
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dirs;
  std::string system_bundle = kSystemRootBundle;

  static RootSources from_environment();
};

struct RootCertificates {
  std::string pem;     // the certificates, each re-encoded as PEM, duplicates removed
  size_t count = 0;
  std::string origin;  // what was read, for messages: "SSL_CERT_FILE=...", a folder list or the bundle
  // The same certificates as one verification store, for TLS contexts to share (never modified
  // once loaded; a context takes a reference with SSL_CTX_set1_cert_store).
  std::shared_ptr<x509_store_st> store;
};

// Reads the certificates of the first source that is set. Files that cannot be read (missing,
// not regular, larger than 16 MiB) and certificates that do not parse are skipped; a file without
// any PEM block is tried as one DER certificate. No certificate at all is the failure, whose text
// says where the search looked. Never blocks on a FIFO or a device.
Expected<RootCertificates, std::string> load_root_certificates(const RootSources& sources);

// load_root_certificates, read once per distinct set of sources: the same variables naming the
// same unchanged files (identity, size and modification time) give the result read before.
Expected<std::shared_ptr<const RootCertificates>, std::string> cached_root_certificates(const RootSources& sources);

}  // namespace morvane
