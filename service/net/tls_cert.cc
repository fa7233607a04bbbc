// Self-signed localhost certificates through OpenSSL; see tls_cert.h.
#include "net/tls_cert.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace zorvik {
namespace {

// Keeps a self-signed localhost certificate and its key in a folder, and makes a new pair only
// when the one there cannot be used. EnsureLocalhostCertificate creates the folder, checks the
// pair on disk and otherwise calls MakePair, which builds and signs the certificate in memory
// before it writes anything. Both files are written under temporary names and then renamed over
// the old ones. The key, the certificate and the open files are held by unique_ptr aliases, so an
// early return releases them.
struct FileCloser {
  // unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kDaysValid = 365;

// Makes each missing parent in turn: for "a/b" it tries "a" at the slash, then "a/b" at the end,
// which is why the loop runs one step past the last character.
bool MakeDirs(const std::string& dir) {
  std::string path;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      // An absolute path gives an empty prefix at its first slash, which is skipped. EEXIST counts
      // as success, so a later run passes over folders already made.
      if (!path.empty() && mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < dir.size()) path.push_back(dir[i]);
  }
  return true;
}

// The existing pair, when it can still be used.
bool ExistingPairIsGood(const std::string& cert_path, const std::string& key_path) {
  File cf(std::fopen(cert_path.c_str(), "r"));
  File kf(std::fopen(key_path.c_str(), "r"));
  if (!cf || !kf) return false;
  Cert cert(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr), X509_free);
  Key key(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return false;
  time_t tomorrow = std::time(nullptr) + 86400;
  // X509_cmp_time returns 0 for a time it cannot read, so <= 0 turns down an unreadable expiry as
  // well as one less than a day away.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &tomorrow) <= 0) return false;
  return X509_check_host(cert.get(), "localhost", 0, 0, nullptr) == 1;
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject. The "hash" key identifier is computed from its
  // public key, so that must be set before the extensions are added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

Status MakePair(const std::string& cert_path, const std::string& key_path) {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Status::Internal("cannot make a key");
  Cert cert(X509_new(), X509_free);
  if (!cert) return Status::Internal("cannot make a certificate");
  X509_set_version(cert.get(), 2);  // v3
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so that a client whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kDaysValid * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zorvik-service (local)"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Self-signed and trusted directly, like `openssl req -x509` makes them.
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name,
                    "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1")) {
    return Status::Internal("cannot add the certificate's extensions");
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Status::Internal("cannot sign the certificate");
  }

  const std::string key_tmp = key_path + ".tmp";
  const std::string cert_tmp = cert_path + ".tmp";
  // Uses open because fopen cannot choose a mode: a newly created key file starts as 0600, and the
  // rename keeps that.
  const int fd = open(key_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return Status::Internal("cannot write " + key_tmp + ": " + std::strerror(errno));
  File kf(fdopen(fd, "w"));
  if (!kf) {
    // A failed fdopen leaves the descriptor with the caller; after success, closing the FILE
    // closes it.
    close(fd);
    return Status::Internal("cannot write " + key_tmp);
  }
  // No cipher is given, so the key is stored without a passphrase. The flush brings out write
  // errors, such as a full disk, before the rename.
  if (PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      std::fflush(kf.get()) != 0) {
    return Status::Internal("cannot write " + key_tmp);
  }
  kf.reset();
  File cf(std::fopen(cert_tmp.c_str(), "w"));
  if (!cf || PEM_write_X509(cf.get(), cert.get()) != 1 || std::fflush(cf.get()) != 0) {
    return Status::Internal("cannot write " + cert_tmp);
  }
  cf.reset();
  // Renamed into place so that a reader never sees half a pair.
  if (std::rename(key_tmp.c_str(), key_path.c_str()) != 0 ||
      std::rename(cert_tmp.c_str(), cert_path.c_str()) != 0) {
    return Status::Internal("cannot put the certificate in place: " +
                            std::string(std::strerror(errno)));
  }
  return Status::Ok();
}

}  // namespace

Status EnsureLocalhostCertificate(const std::string& dir, std::string* cert_path,
                                  std::string* key_path, bool* made) {
  if (dir.empty()) return Status::InvalidArgument("no folder for the certificate");
  if (!MakeDirs(dir)) return Status::Internal("cannot make " + dir);
  *cert_path = dir + "/cert.pem";
  *key_path = dir + "/key.pem";
  *made = false;
  // The paths are already filled in here, so the caller has them whether the pair is kept or made.
  if (ExistingPairIsGood(*cert_path, *key_path)) return Status::Ok();
  *made = true;
  return MakePair(*cert_path, *key_path);
}

}  // namespace zorvik
