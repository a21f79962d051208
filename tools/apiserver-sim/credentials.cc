/*
 * Provides the simulator's TLS material and bearer token, reusing a complete set from the state
 * folder or building a fresh one. For a fresh set, three P-256 keys are made, the CA certificate
 * is signed with its own key, and that key then signs the server and client certificates. The CA
 * has to come first because the other two take their issuer name and key identifier from it. One
 * table of file names, fields and modes drives the presence check, the reads and the writes, so a
 * new credential needs one more row there as well as its own generation step.
 */
#include "tools/apiserver-sim/credentials.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/base/format.h"

namespace corvane::sim {

namespace {

// These deleters let the smart pointers release OpenSSL objects on the early error returns in
// MakeCert and LoadOrCreateCredentials.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// The null cipher and passphrase arguments leave the key unencrypted, so the 0600 file mode is
// what keeps it private on disk.
std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long len = BIO_get_mem_data(bio, &data);
  // The memory behind `data` belongs to the BIO and is not null-terminated, so it is copied by
  // length before BIO_free.
  std::string pem(data, len);
  BIO_free(bio);
  return pem;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, len);
  BIO_free(bio);
  return pem;
}

// Builds one extension from OpenSSL's configuration text, such as "critical,CA:TRUE". X509_add_ext
// stores a copy, so the local extension is freed whether or not adding it worked.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL where derived values come from: "hash" digests the subject's public
  // key, and "keyid:always" copies the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer`
// is null), valid from an hour ago for ten years.
CertPtr MakeCert(EVP_PKEY* key, const char* cn, const char* org, X509* issuer, EVP_PKEY* issuer_key,
                 const std::initializer_list<std::pair<int, const char*>>& exts) {
  CertPtr cert(X509_new());
  // Version numbers are zero-based in the encoding, so 2 means X.509 v3, the version that allows
  // extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits in 16 bytes of DER without an extra leading zero byte:
  // a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  // The key has to be set before the extensions, because the "hash" identifier is computed from
  // it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Kubernetes reads a client certificate's O as a group and its CN as the user name, so `org`
  // decides the group.
  if (org != nullptr) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(org),
                               -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name must be complete before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : exts) {
    if (!AddExtension(cert.get(), signer, nid, value)) return nullptr;
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// An empty file gives an empty string and no error; for the token, the caller checks that case
// itself.
base::Error ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New(base::Sprintf("cannot read %s", path));
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return {};
}

}  // namespace

base::Error WriteFileAtomically(const std::string& path, const std::string& content, int mode) {
  std::string tmp = path + ".tmp";
  // O_TRUNC discards what an interrupted run may have left in the temporary file. The mode given
  // here is narrowed by the umask and ignored if the file exists, so fchmod sets it exactly before
  // the rename.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Error::New(base::Sprintf("cannot create %s: %s", tmp, strerror(errno)));
  size_t done = 0;
  while (done < content.size()) {
    // A write may accept fewer bytes than asked: for 1000 bytes, a first result of 600 leaves 400
    // for the next pass.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is taken before close, which may change errno.
      std::string why = strerror(errno);
      ::close(fd);
      return base::Error::New(base::Sprintf("cannot write %s: %s", tmp, why));
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  // The temporary file sits beside the target, so the rename stays within one folder and replaces
  // an existing file in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Error::New(base::Sprintf("cannot rename %s: %s", tmp, strerror(errno)));
  }
  return {};
}

base::Error LoadOrCreateCredentials(const std::string& dir, Credentials* out) {
  struct File {
    const char* name;
    std::string Credentials::*field;
    int mode;
  };
  const File files[] = {
      {"ca.crt", &Credentials::ca_pem, 0644},
      {"server.crt", &Credentials::server_cert_pem, 0644},
      {"server.key", &Credentials::server_key_pem, 0600},
      {"client.crt", &Credentials::client_cert_pem, 0644},
      {"client.key", &Credentials::client_key_pem, 0600},
      {"token", &Credentials::token, 0600},
  };
  // One missing or unreadable file causes the whole set to be remade. The CA's private key is not
  // among the files, so a single lost certificate could not be signed again by the old CA.
  bool all = true;
  for (const auto& f : files) {
    if (::access((dir + "/" + f.name).c_str(), R_OK) != 0) all = false;
  }
  if (all) {
    for (const auto& f : files) {
      if (auto err = ReadFile(dir + "/" + f.name, &(out->*f.field)); err) return err;
    }
    // Line endings are trimmed so that a token file written by hand works too: "abc\r\n" becomes
    // "abc".
    while (!out->token.empty() && (out->token.back() == '\n' || out->token.back() == '\r')) {
      out->token.pop_back();
    }
    // An empty token counts as a missing one, and control falls through to making the whole set
    // anew.
    if (!out->token.empty()) return {};
  }

  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  KeyPtr client_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key || !client_key) {
    return base::Error::New("cannot generate keys for the simulator's certificates");
  }
  CertPtr ca = MakeCert(ca_key.get(), "apiserver-sim-ca", nullptr, nullptr, ca_key.get(),
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                         {NID_subject_key_identifier, "hash"}});
  if (!ca) return base::Error::New("cannot make the simulator's CA certificate");
  // Clients compare the address they dial with the subject alternative names, and numeric
  // addresses need IP entries rather than DNS ones.
  CertPtr server = MakeCert(server_key.get(), "apiserver-sim", nullptr, ca.get(), ca_key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                             {NID_authority_key_identifier, "keyid:always"}});
  CertPtr client =
      MakeCert(client_key.get(), "apiserver-sim-admin", "system:masters", ca.get(), ca_key.get(),
               {{NID_basic_constraints, "critical,CA:FALSE"},
                {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                {NID_ext_key_usage, "clientAuth"},
                {NID_authority_key_identifier, "keyid:always"}});
  if (!server || !client) return base::Error::New("cannot make the simulator's certificates");

  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Error::New("cannot make a random token");
  std::string token = "sim-";
  // Two hex digits for each of the 24 bytes, after the 4-character prefix, give a token of 52
  // characters.
  for (unsigned char c : raw) token += base::Sprintf("%02x", static_cast<int>(c));

  out->ca_pem = ToPem(ca.get());
  out->server_cert_pem = ToPem(server.get());
  out->server_key_pem = ToPem(server_key.get());
  out->client_cert_pem = ToPem(client.get());
  out->client_key_pem = ToPem(client_key.get());
  out->token = token;
  for (const auto& f : files) {
    if (auto err = WriteFileAtomically(dir + "/" + f.name, out->*f.field, f.mode); err) {
      return err;
    }
  }
  return {};
}

}  // namespace corvane::sim
