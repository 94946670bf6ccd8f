/*
 * Wraps OpenSSL so that binary data travels in std::string, with hexadecimal and base64 as its
 * printable forms. The digest, HMAC and random functions produce raw bytes, and the _hex variants
 * pass such bytes through to_hex. The URL-safe encoder rewrites the output of the plain one, while
 * the decoder maps both alphabets back to the standard one before OpenSSL sees the text. No state
 * is kept here between calls.
 */
#include "core/crypto.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace core {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // A zero length skips the call and gives an empty string. Any answer but 1 throws, so the
  // zero-filled buffer is not handed out as random.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("fonte aleatória indisponível");
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char* k_digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the indexes within 0 to 15: 0xAF gives 10 and 15, written "af".
  for (unsigned char c : bytes) {
    out += k_digits[c >> 4];
    out += k_digits[c & 15];
  }
  return out;
}

std::string random_hex(size_t n) { return to_hex(random_bytes(n)); }

namespace {
std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(buf), len);
}
}  // namespace

std::string sha256(const std::string& data) { return digest(EVP_sha256(), data); }
std::string sha256_hex(const std::string& data) { return to_hex(sha256(data)); }
std::string md5_hex(const std::string& data) { return to_hex(digest(EVP_md5(), data)); }

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), buf, &len);
  return std::string(reinterpret_cast<char*>(buf), len);
}

std::string pbkdf2_sha256_hex(const std::string& password, const std::string& salt,
                              int iterations, size_t key_len) {
  // key_len counts raw bytes, so the returned text is twice as long: 32 gives 64 digits.
  std::string out(key_len, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    iterations, EVP_sha256(), static_cast<int>(key_len),
                    reinterpret_cast<unsigned char*>(out.data()));
  return to_hex(out);
}

bool ct_equal(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp takes one length for both buffers, so the sizes must match before it reads them.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(const std::string& bytes) {
  // Every three bytes, rounded up, become four characters, plus one for the NUL that
  // EVP_EncodeBlock writes: 4 bytes need 4 * 2 + 1 = 9. The resize below drops that NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::string base64url_encode(const std::string& bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

bool base64_decode(const std::string& text, std::string& out) {
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '-') s += '+';
    else if (c == '_') s += '/';
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/') s += c;
    else if (c == '=') break;
    else return false;
  }
  // One leftover character carries six bits, too few for a byte, so no valid text has this length.
  if (s.size() % 4 == 1) return false;
  // Restores the padding EVP_DecodeBlock needs: 6 characters get 2 signs, 8 get none.
  size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string buf(s.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "AQ" becomes "AQ==" and yields 3, and
  // taking off 2 leaves the one real byte. The caller's `out` is assigned only after this, so a
  // failure leaves it untouched.
  buf.resize(static_cast<size_t>(n) - pad);
  out = std::move(buf);
  return true;
}

}  // namespace core
