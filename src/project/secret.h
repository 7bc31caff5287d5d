// Secret run parameters: the organization's RSA public key and RSA-OAEP (SHA-256) encryption.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/values.h"
#include "util/expected.h"

namespace morvane::project {

// A parsed RSA public key (OpenSSL's EVP_PKEY behind it); shared, immutable.
class PublicKey {
 public:
  struct Impl;
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }
  // The modulus length in bytes.
  size_t size() const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// One PEM document labelled "PUBLIC KEY" holding a DER SubjectPublicKeyInfo of rsaEncryption
// (parameters NULL) with a modulus of at most 4096 bits and a sound exponent. The failure text
// says what is wrong.
Expected<PublicKey, std::string> parse_public_key_pem(std::string_view pem);

// Encrypts "<project id>=<secret>" with RSAES-OAEP (SHA-256, MGF1-SHA-256, empty label, a fresh
// random seed) and returns the cipher text in standard base64. Fails when the plain text is longer
// than the key allows (k - 66 bytes) or the encryption fails.
Expected<std::string, std::string> encrypt_secret(const PublicKey& key, const common::Uuid& project_id,
                                                  std::string_view secret);

}  // namespace morvane::project
