// TestPki: a certificate authority made at run time, in a temporary folder, with OpenSSL's API,
// and server certificates it issues. No key or certificate is ever kept in the repository.
//
// Keys are P-256; certificates are valid from an hour ago for a day. The folder and everything
// in it are removed with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Tls.h"
#include "support/TempDir.h"

struct ssl_ctx_st;

class TestPki {
public:
    // Makes the authority, whose certificate names it commonName. Throws std::runtime_error when
    // OpenSSL or the file system refuses.
    explicit TestPki(const std::string& commonName = "Varnet Test CA");
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // The PEM file of the authority's certificate: what a client trusts.
    const std::string& CaFile() const { return m_caFile; }
    // Issues a server certificate for names (DNS names, or IP addresses given as such) and writes
    // it and its key (mode 0600) to files named after stem.
    TlsServerOptions Issue(const std::string& stem, const std::vector<std::string>& names);
    // The folder everything lives in.
    const std::string& Folder() const { return m_folder.path(); }

    // One authority per test process with a certificate for kServerName, 127.0.0.1 and
    // localhost, and what the two ends need of it.
    static constexpr const char* kServerName = "varnet.test";
    static TestPki& Shared();
    const TlsServerOptions& SharedServer();
    TlsClientOptions ClientOptions(const std::string& serverName = kServerName) const {
        return {m_caFile, serverName};
    }
    // A server context presenting the shared server certificate (for the library's server end
    // and for raw OpenSSL peers through Handle()).
    std::shared_ptr<CTlsServerContext> ServerContext();

private:
    struct Authority;
    TempDir m_folder{"pki"};
    std::string m_caFile;
    std::unique_ptr<Authority> m_authority;
    TlsServerOptions m_sharedServer;
    std::shared_ptr<CTlsServerContext> m_serverContext;
    long m_serial = 1;
};
