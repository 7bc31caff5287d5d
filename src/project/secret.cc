// RSA-OAEP encryption of secret parameters with OpenSSL.
#include "project/secret.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "common/uuid_text.h"
#include "util/ascii.h"

namespace morvane::project {

// Owns one reference to the OpenSSL key, and the destructor releases it. A key left null by a
// failed parse is released as a no-op.
struct PublicKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

// EVP_PKEY_get_size gives the byte length of the RSA modulus, e.g. 256 for a 2048-bit key.
// encrypt_secret uses it both as the cipher text length and as the bound on the plain text.
size_t PublicKey::size() const { return static_cast<size_t>(EVP_PKEY_get_size(impl_->key)); }

namespace {

// Adapts a plain OpenSSL free function into a stateless deleter, so each alias below is a
// unique_ptr that frees its object on every return path.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using PubkeyInfo = std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY, X509_PUBKEY_free>>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

struct OpenSslBytes {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Takes the oldest queued OpenSSL error, then empties the queue so later calls start clean. With
// no queued error, only the given text is returned.
std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool only_blanks(std::string_view s) {
  for (char c : s) {
    if (!ascii::is_space(c)) return false;
  }
  return true;
}

}  // namespace

Expected<PublicKey, std::string> parse_public_key_pem(std::string_view pem) {
  // Cleared first so that openssl_error reports an error raised by this parse, not one left over
  // from an earlier call.
  ERR_clear_error();
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return unexpected(openssl_error("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio hands back the label, the header text and the decoded body as three separate
  // OpenSSL allocations, owned by the unique_ptrs right after.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return unexpected(openssl_error("not a PEM document"));
  }
  std::unique_ptr<char, OpenSslBytes> name_ref(name), header_ref(header);
  std::unique_ptr<unsigned char, OpenSslBytes> data_ref(data);
  // One document only: whatever follows its end line must be blank.
  char rest[256];
  int n;
  // Reads whatever remains in 256-byte chunks. A chunk with any non-space byte fails, even when
  // that text is not itself a PEM block.
  while ((n = BIO_read(bio.get(), rest, sizeof rest)) > 0) {
    if (!only_blanks(std::string_view(rest, static_cast<size_t>(n)))) {
      return unexpected(std::string("more than one PEM document"));
    }
  }
  if (std::string_view(name) != "PUBLIC KEY") {
    return unexpected("unexpected PEM label \"" + std::string(name) + "\", expected \"PUBLIC KEY\"");
  }
  // An empty header string counts as no headers; any header text fails.
  if (header && *header) return unexpected(std::string("unexpected PEM headers"));

  const unsigned char* p = data;
  // d2i advances p past what it decodes. If p stops short of data + len, bytes trail the DER
  // structure, and the key is refused as malformed.
  PubkeyInfo info(d2i_X509_PUBKEY(nullptr, &p, len));
  if (!info || p != data + len) return unexpected(openssl_error("malformed SubjectPublicKeyInfo"));
  ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &algor, info.get()) != 1) {
    return unexpected(openssl_error("malformed SubjectPublicKeyInfo"));
  }
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption) return unexpected(std::string("not an RSA key"));
  int param_type = V_ASN1_UNDEF;
  const void* param = nullptr;
  X509_ALGOR_get0(nullptr, &param_type, &param, algor);
  // The rsaEncryption parameters must be present as an explicit ASN.1 NULL. Absent parameters
  // leave param_type at V_ASN1_UNDEF and fail.
  if (param_type != V_ASN1_NULL) return unexpected(std::string("RSA key parameters must be NULL"));

  auto impl = std::make_shared<PublicKey::Impl>();
  impl->key = X509_PUBKEY_get(info.get());  // a new reference
  if (!impl->key) return unexpected(openssl_error("malformed RSA public key"));
  // Checked before the key's numbers are read, so a key above 4096 bits, e.g. an 8192-bit one, is
  // refused.
  if (EVP_PKEY_get_bits(impl->key) > 4096) return unexpected(std::string("RSA modulus larger than 4096 bits"));
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  // Each successful get_bn_param call allocates a new BIGNUM that the caller must free, hence the
  // Bn owners below.
  if (EVP_PKEY_get_bn_param(impl->key, OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1 ||
      EVP_PKEY_get_bn_param(impl->key, OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) {
    BN_free(n_raw);
    return unexpected(openssl_error("malformed RSA public key"));
  }
  Bn modulus(n_raw), exponent(e_raw);
  if (!BN_is_odd(modulus.get())) return unexpected(std::string("RSA modulus is even"));
  // The exponent must be odd, at most 33 bits, not 1, and below the modulus. 65537 (17 bits) and 3
  // pass, while 2, 1 or an exponent not below n fail.
  if (!BN_is_odd(exponent.get()) || BN_num_bits(exponent.get()) > 33 || BN_is_one(exponent.get()) ||
      BN_cmp(exponent.get(), modulus.get()) >= 0) {
    return unexpected(std::string("invalid RSA public exponent"));
  }
  return PublicKey(std::move(impl));
}

Expected<std::string, std::string> encrypt_secret(const PublicKey& key, const common::Uuid& project_id,
                                                  std::string_view secret) {
  ERR_clear_error();
  std::string plain = common::format_uuid(project_id);
  plain += '=';
  plain.append(secret);
  const size_t k = key.size();
  // OAEP with SHA-256 leaves k - 2*32 - 2 = k - 66 bytes for the message. With k = 256, the id
  // text, '=' and the secret together may be at most 190 bytes. The k < 66 test keeps the unsigned
  // subtraction from wrapping.
  if (k < 66 || plain.size() > k - 66) return unexpected(std::string("message too long for the key"));
  Ctx ctx(EVP_PKEY_CTX_new(key.impl().key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return unexpected(openssl_error("cannot set up RSA-OAEP"));
  }
  std::vector<unsigned char> cipher(k);
  size_t out_len = cipher.size();
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &out_len, reinterpret_cast<const unsigned char*>(plain.data()),
                       plain.size()) != 1) {
    return unexpected(openssl_error("RSA-OAEP encryption failed"));
  }
  // Keeps the result exactly k bytes long. If out_len were 255 with k = 256, the bytes move right
  // by one and a zero byte leads.
  if (out_len < k) {  // left-pad to the modulus length
    cipher.resize(out_len);
    cipher.insert(cipher.begin(), k - out_len, 0);
  }
  // Standard base64 needs 4 characters per started 3-byte group, so k = 256 gives 86 groups and
  // 344 characters. EVP_EncodeBlock adds no line breaks and returns the count written, which then
  // trims the string.
  std::string encoded(4 * ((k + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), cipher.data(), static_cast<int>(k));
  encoded.resize(static_cast<size_t>(written));
  return encoded;
}

}  // namespace morvane::project
