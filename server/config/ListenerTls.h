// The "tls" member of a listener's block (intake.tls, opsHttp.tls, console.tls ...): the PEM
// files an HTTP listener serves HTTPS with (net/http's TlsFiles). Every listener reads, checks
// and writes its tls member with these, so that the rule is one:
//
//   "tls": {"certFile": "/etc/varnet/intake.pem", "keyFile": "/etc/varnet/intake.key"}
//
// Both keys are required in the member and neither may be empty; without the member the listener
// serves plain HTTP. The files themselves are read when the listener starts (a reload keeps what
// it read), not here.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qserver {

class ConfigReader;

struct ListenerTlsConfig {
    std::string certFile;  // empty: plain HTTP
    std::string keyFile;

    bool Enabled() const { return !certFile.empty(); }
    bool operator==(const ListenerTlsConfig& other) const {
        return certFile == other.certFile && keyFile == other.keyFile;
    }
};

// Reads the block's "tls" member, when it has one, into tls; throws ConfigError naming the field
// (`intake.tls.keyFile: missing`) when a file is missing or empty.
void ReadListenerTls(ConfigReader& block, ListenerTlsConfig& tls);
// Adds the "tls" member to block, as ReadListenerTls reads it back; nothing without TLS.
void WriteListenerTls(const ListenerTlsConfig& tls, nlohmann::json& block);

}  // namespace qserver
