// Reading root certificates from SSL_CERT_FILE, SSL_CERT_DIR or the system bundle, once per set of sources.
#include "util/trust_roots.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace morvane {
namespace {

constexpr size_t kMaxFileBytes = size_t{16} << 20;
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The content of a regular file of at most kMaxFileBytes, else nullopt. Opened non-blocking so that
// a FIFO named by mistake is refused instead of waited on.
std::optional<std::string> read_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxFileBytes) {
    std::string data;
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMaxFileBytes) {  // the file grew while being read
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// The bytes of a PEM body: base64 with line breaks, "=" padding at the end; empty when malformed.
std::string decode_base64(std::string_view body) {
  std::string compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    compact += c;
  }
  if (compact.empty() || compact.size() % 4 != 0 || compact.size() > static_cast<size_t>(INT32_MAX)) return {};
  std::string out(compact.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
  if (n < 0) return {};
  size_t padding = compact.size() >= 2 && compact[compact.size() - 2] == '=' ? 2 : compact.back() == '=' ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Collects parsed certificates, keyed by their DER bytes so that a root seen twice (a folder holds
// each certificate under its hash link too) is kept once.
class Collector {
 public:
  Collector() : store_(X509_STORE_new(), X509_STORE_free) {}

  // Keeps a parsed certificate once, as `pem` when given (its own text), else re-encoded.
  void add(X509Ptr cert, std::string_view pem = {}) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    if (len <= 0) {
      ERR_clear_error();
      return;
    }
    std::string key(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    if (!seen_.insert(std::move(key)).second) return;
    if (!pem.empty()) {
      pem_.append(pem);
      pem_ += '\n';
      keep(cert.get());
      return;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
      ERR_clear_error();
      return;
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    if (size > 0) {
      pem_.append(data, static_cast<size_t>(size));
      keep(cert.get());
    }
  }

  // Every PEM certificate block of `text`; blocks that do not parse are skipped. A text without
  // any block is tried as a single DER certificate.
  void add_file_content(std::string_view text) {
    size_t pos = 0;
    bool any_block = false;
    while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
      size_t end = text.find(kEnd, pos + kBegin.size());
      if (end == std::string_view::npos) break;
      any_block = true;
      std::string_view block = text.substr(pos, end + kEnd.size() - pos);
      std::string_view body = text.substr(pos + kBegin.size(), end - pos - kBegin.size());
      pos = end + kEnd.size();
      // Decoding the base64 body and the DER directly is several times faster than the PEM
      // reader's decoder framework, which matters for a bundle of a few hundred roots.
      std::string der = decode_base64(body);
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      if (cert && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        add(std::move(cert), block);
      } else {
        ERR_clear_error();
      }
    }
    if (!any_block && !text.empty() && text.size() <= static_cast<size_t>(INT32_MAX)) {
      const auto* p = reinterpret_cast<const unsigned char*>(text.data());
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(text.size())));
      if (cert && p == reinterpret_cast<const unsigned char*>(text.data()) + text.size()) {
        add(std::move(cert));
      } else {
        ERR_clear_error();
      }
    }
  }

  void add_file(const std::string& path) {
    if (auto text = read_regular_file(path)) add_file_content(*text);
  }

  void add_folder(const std::string& folder) {
    std::error_code ec;
    std::vector<std::string> files;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) add_file(f);
  }

  // Counts a certificate whose PEM text was kept and puts it in the store.
  void keep(X509* cert) {
    ++count_;
    if (store_ && X509_STORE_add_cert(store_.get(), cert) != 1) ERR_clear_error();
  }

  RootCertificates take(std::string origin) {
    return RootCertificates{std::move(pem_), count_, std::move(origin), std::move(store_)};
  }
  size_t count() const { return count_; }

 private:
  std::set<std::string> seen_;
  std::shared_ptr<X509_STORE> store_;
  std::string pem_;
  size_t count_ = 0;
};

}  // namespace

RootSources RootSources::from_environment() {
  RootSources s;
  s.cert_file = env_value("SSL_CERT_FILE");
  s.cert_dirs = env_value("SSL_CERT_DIR");
  return s;
}

Expected<RootCertificates, std::string> load_root_certificates(const RootSources& sources) {
  Collector found;
  std::string origin;
  if (sources.cert_file) {
    origin = "SSL_CERT_FILE=" + *sources.cert_file;
    found.add_file(*sources.cert_file);
  } else if (sources.cert_dirs) {
    origin = "SSL_CERT_DIR=" + *sources.cert_dirs;
    std::string_view dirs = *sources.cert_dirs;
    while (true) {
      size_t colon = dirs.find(':');
      std::string_view one = dirs.substr(0, colon);
      if (!one.empty()) found.add_folder(std::string(one));
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  } else {
    origin = sources.system_bundle;
    found.add_file(sources.system_bundle);
  }
  if (found.count() == 0) return unexpected("no root certificate could be read from " + origin);
  return found.take(std::move(origin));
}

namespace {

// What identifies the content of one source path: device, inode, size and modification time.
void append_identity(std::string& key, const std::string& path) {
  struct stat st {};
  key += path;
  key += '\0';
  if (::stat(path.c_str(), &st) == 0) {
    key += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
           std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
  }
  key += '\0';
}

std::string cache_key(const RootSources& sources) {
  std::string key;
  if (sources.cert_file) {
    key = "file\0";
    append_identity(key, *sources.cert_file);
  } else if (sources.cert_dirs) {
    key = "dirs\0";
    std::string_view dirs = *sources.cert_dirs;
    while (true) {
      size_t colon = dirs.find(':');
      std::string one(dirs.substr(0, colon));
      if (!one.empty()) append_identity(key, one);  // a folder's time changes when a file is added
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  } else {
    key = "bundle\0";
    append_identity(key, sources.system_bundle);
  }
  return key;
}

}  // namespace

Expected<std::shared_ptr<const RootCertificates>, std::string> cached_root_certificates(const RootSources& sources) {
  static std::mutex mutex;
  static auto* cache = new std::map<std::string, std::shared_ptr<const RootCertificates>>();  // never freed
  std::string key = cache_key(sources);
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
  }
  auto roots = load_root_certificates(sources);
  if (!roots) return unexpected(std::move(roots).error());
  auto shared = std::make_shared<const RootCertificates>(std::move(*roots));
  std::lock_guard<std::mutex> lock(mutex);
  return cache->emplace(std::move(key), std::move(shared)).first->second;
}

}  // namespace morvane
