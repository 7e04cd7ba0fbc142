/*
 * Builds a small certificate authority with OpenSSL and writes what it issues as PEM files. The
 * constructor makes the authority's key and self-signed certificate; Issue uses both to sign
 * server certificates. SharedServer and ServerContext build on Issue and keep their first result
 * for later calls. Failures go through Require, which throws, while the smart pointers free keys
 * and certificates on the way out.
 */
#include "support/TestPki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void Require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

KeyPtr NewKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    Require(key != nullptr, "cannot make a key");
    return key;
}

// Turns the text value into the extension nid. The context supplies both certificates, because
// values such as "hash" and "keyid" are computed from them. X509_add_ext stores a copy, so the
// extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    Require(extension != nullptr, "cannot make an extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for key with the common name, issued by issuer (null: by itself).
CertPtr NewCertificate(EVP_PKEY* key, const std::string& commonName, long serial, X509* issuer) {
    CertPtr cert(X509_new());
    Require(cert != nullptr, "cannot make a certificate");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // Without an issuer the certificate's own name is used, so the subject must be filled in
    // before this.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return cert;
}

// Comes after every other change to the certificate, since the signature covers its fields and
// extensions.
void Sign(X509* cert, EVP_PKEY* key) {
    Require(X509_sign(cert, key, EVP_sha256()) > 0, "cannot sign a certificate");
}

// Writes the key when one is given, else the certificate; callers pass one and null for the other.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    Require(file != nullptr, "cannot write a file");
    bool ok = true;
    if (key != nullptr) {
        ::fchmod(::fileno(file), 0600);
        // No cipher is given, so the key is written without a passphrase.
        ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    } else {
        ok = PEM_write_X509(file, cert) == 1;
    }
    // fclose stands first so that the file is closed even when writing failed; its result counts
    // because buffered bytes may fail only then.
    ok = std::fclose(file) == 0 && ok;
    Require(ok, "cannot write a PEM file");
}

bool IsAddress(const std::string& name) {
    // 16 bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

struct TestPki::Authority {
    KeyPtr key;
    CertPtr cert;
};

TestPki::TestPki(const std::string& commonName) : m_authority(std::make_unique<Authority>()) {
    Require(!m_folder.path().empty(), "cannot make a temporary folder");
    m_authority->key = NewKey();
    m_authority->cert = NewCertificate(m_authority->key.get(), commonName, m_serial++, nullptr);
    X509* cert = m_authority->cert.get();
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key, which NewCertificate has already set. Issue's authority key
    // identifier is taken from this one.
    AddExtension(cert, cert, NID_subject_key_identifier, "hash");
    Sign(cert, m_authority->key.get());
    m_caFile = m_folder.path() + "/ca.pem";
    WritePem(m_caFile, cert, nullptr);
}

TestPki::~TestPki() = default;

// The first name also becomes the common name. Using a stem again overwrites its two files.
TlsServerOptions TestPki::Issue(const std::string& stem, const std::vector<std::string>& names) {
    Require(!names.empty(), "a certificate needs a name");
    KeyPtr key = NewKey();
    CertPtr cert = NewCertificate(key.get(), names.front(), m_serial++, m_authority->cert.get());
    std::string alternatives;
    for (const std::string& name : names) {
        alternatives += (alternatives.empty() ? "" : ",") +
                        std::string(IsAddress(name) ? "IP:" : "DNS:") + name;
    }
    X509* issuer = m_authority->cert.get();
    AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), issuer, NID_subject_alt_name, alternatives);
    AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
    Sign(cert.get(), m_authority->key.get());
    TlsServerOptions files{m_folder.path() + "/" + stem + ".pem",
                           m_folder.path() + "/" + stem + ".key"};
    WritePem(files.certFile, cert.get(), nullptr);
    WritePem(files.keyFile, nullptr, key.get());
    return files;
}

TestPki& TestPki::Shared() {
    static TestPki pki;
    return pki;
}

const TlsServerOptions& TestPki::SharedServer() {
    // An empty certFile means not issued yet. If Issue throws, it stays empty and the next call
    // tries again.
    if (m_sharedServer.certFile.empty()) {
        m_sharedServer = Issue("server", {kServerName, "localhost", "127.0.0.1"});
    }
    return m_sharedServer;
}

std::shared_ptr<CTlsServerContext> TestPki::ServerContext() {
    if (!m_serverContext) {
        std::string error;
        m_serverContext = CTlsServerContext::Load(SharedServer(), error);
        // Load's reason becomes the exception's text. Later calls share the one context kept in
        // m_serverContext.
        Require(m_serverContext != nullptr, error.c_str());
    }
    return m_serverContext;
}
