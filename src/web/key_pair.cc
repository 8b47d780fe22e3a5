/*
 * Turns PEM text into the web service's certificate chain and private key, and reads small
 * deployment files from disk. LoadKeyPair reads every certificate block first, then takes the body
 * of the first block whose label ends in PRIVATE KEY and tries each key form in turn through
 * Decode. OpenSSL's error queue is emptied at the start and after every expected failure, so the
 * text TLSError reports comes from the step that actually failed. ReadSettingFile stands apart: it
 * opens the file, refuses anything that is not a regular file of at most 1 MiB, and reads it
 * whole.
 */
#include "web/key_pair.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/message_format.h"

namespace zorlin::web {

namespace {

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

BIOPtr MemBIO(std::string_view text) {
  // The memory BIO reads the view's bytes in place, so the text must outlive it; every use here
  // drops the BIO before returning.
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The most recent entry of OpenSSL's error queue, which is then emptied.
std::string TLSError() {
  // Only the newest entry is reported; the older ones are dropped with it, so the next check
  // starts from an empty queue.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no further detail";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::unique_ptr<EVP_PKEY, PKeyFree> Decode(const std::string& der, const char* structure,
                                           const char* key_type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type,
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  // A decode counts only if it used every byte: len is what is left over, so a valid key followed
  // by extra bytes fails here and the next form is tried.
  const bool ok = OSSL_DECODER_from_data(dctx, &data, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(dctx);
  if (!ok) {
    // The decoder may have set a key before the left-over check failed; freeing a null key does
    // nothing.
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, PKeyFree>(pkey);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

util::Result<KeyPair> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  // Entries left by earlier calls would otherwise be read as the end-of-data reason checked below.
  ERR_clear_error();
  KeyPair pair;
  {
    BIOPtr bio = MemBIO(cert_pem);
    // A null return ends the loop whether the data ran out or a block was broken; the reason in
    // the queue tells which.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      pair.chain.emplace_back(cert);
    }
    const unsigned long last = ERR_peek_last_error();
    // Running out of PEM blocks is how the loop ends; anything else is a broken certificate.
    if (ERR_GET_REASON(last) != PEM_R_NO_START_LINE || pair.chain.empty()) {
      // Empty certificate text gives no-start-line with an empty chain, so the "no certificate"
      // message; a truncated second block gives another reason, so the parse error.
      if (pair.chain.empty() && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return util::Fail("tls: failed to find any certificate in the certificate PEM data");
      }
      return util::Errorf("tls: failed to parse certificate: %s", TLSError());
    }
    ERR_clear_error();
  }

  std::string der;
  {
    BIOPtr bio = MemBIO(key_pem);
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      // Running out of blocks and meeting a malformed one both end here with the same message.
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        ERR_clear_error();
        return util::Fail("tls: failed to find a PEM block labelled PRIVATE KEY in the key data");
      }
      const bool is_key = EndsWith(name, "PRIVATE KEY");
      // Only the body is kept; the label's kind is not used to choose a decoder.
      if (is_key) der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (is_key) break;
    }
  }

  struct Form {
    const char* structure;
    const char* key_type;
  };
  // The forms are PKCS #1 RSA, then PKCS #8 of any key type, then SEC 1 EC; the first that decodes
  // with nothing left over wins.
  for (const Form& f : {Form{"type-specific", "RSA"}, Form{"PrivateKeyInfo", nullptr},
                        Form{"type-specific", "EC"}}) {
    pair.key = Decode(der, f.structure, f.key_type);
    if (pair.key) break;
  }
  // The failed attempts leave entries behind; clearing them keeps them out of the match check's
  // message.
  ERR_clear_error();
  if (!pair.key)
    return util::Fail("tls: failed to parse private key: not PKCS #1, PKCS #8 or SEC 1");

  // The chain cannot be empty here, because that case returned above; the key is checked against
  // the leaf only.
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1)
    return util::Errorf("tls: private key does not match the certificate: %s", TLSError());
  return pair;
}

util::Result<std::string> ReadSettingFile(const std::filesystem::path& path) {
  constexpr off_t kMax = 1 << 20;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return util::Errorf("open %s: %s", path.string(), std::strerror(errno));
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return util::Errorf("stat %s: %s", path.string(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return util::Errorf("read %s: not a regular file", path.string());
  // kMax is 1,048,576 bytes; a file of exactly that size is still read.
  if (st.st_size > kMax) return util::Errorf("read %s: larger than 1 MiB", path.string());
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Errorf("read %s: %s", path.string(), std::strerror(errno));
    // A file that shrank after fstat ends the loop early, and the resize below drops the unfilled
    // tail.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace zorlin::web
