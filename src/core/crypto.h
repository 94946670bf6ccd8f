// Cryptographic helpers over OpenSSL: random bytes, digests, HMAC, PBKDF2, base64.
#pragma once
#include <string>

namespace core {

// `n` bytes from the operating system's cryptographic source; throws only if it fails.
std::string random_bytes(size_t n);
// Lowercase hexadecimal of the bytes.
std::string to_hex(const std::string& bytes);
// `n` random bytes as 2n lowercase hexadecimal digits.
std::string random_hex(size_t n);

std::string sha256(const std::string& data);      // raw 32 bytes
std::string sha256_hex(const std::string& data);
std::string md5_hex(const std::string& data);
std::string hmac_sha256(const std::string& key, const std::string& data);  // raw 32 bytes
// PBKDF2-HMAC-SHA256 (RFC 8018) written as lowercase hexadecimal.
std::string pbkdf2_sha256_hex(const std::string& password, const std::string& salt,
                              int iterations, size_t key_len);
// Constant-time comparison; texts of different length compare unequal.
bool ct_equal(const std::string& a, const std::string& b);

std::string base64_encode(const std::string& bytes);
// URL-safe alphabet without padding.
std::string base64url_encode(const std::string& bytes);
// Accepts either alphabet, padding optional; answers false on malformed input.
bool base64_decode(const std::string& text, std::string& out);

}  // namespace core
