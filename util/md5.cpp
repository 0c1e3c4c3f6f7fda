/*
 * Wraps an OpenSSL EVP digest context in a non-copyable class; the context is kept as void* so the
 * header needs no OpenSSL include, and is cast back on each use.
 */
#include "util/md5.h"

#include <openssl/evp.h>

md5_stream::md5_stream() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

md5_stream::~md5_stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void md5_stream::update(const void* data, size_t len) {
    if (len) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

std::string md5_stream::final_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &n);
    // Each byte gives its high nibble first, in uppercase, so MD5's 16 bytes make 32 characters.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 2);
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string md5_hex(const void* data, size_t len) {
    md5_stream s;
    s.update(data, len);
    return s.final_hex();
}
