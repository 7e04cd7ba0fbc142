/*
 * Maps a listener's TLS file paths between JSON and ListenerTlsConfig, checking them only on
 * reading.
 */
#include "config/ListenerTls.h"

#include "config/ConfigReader.h"

namespace qserver {

void ReadListenerTls(ConfigReader& block, ListenerTlsConfig& tls) {
    block.Object("tls", [&tls](ConfigReader& in) {
        const auto file = [&in](const char* key, std::string& path) {
            in.String(key, path, true);
            if (in.Has(key) && path.empty()) {
                throw ConfigError(MemberPath(in.Path(), key),
                                  "expected the path of a PEM file, found an empty string");
            }
        };
        // With both paths empty, the error names certFile, since it is checked first.
        file("certFile", tls.certFile);
        file("keyFile", tls.keyFile);
    });
}

// Enabled() looks at certFile alone, so a keyFile without it is not written.
void WriteListenerTls(const ListenerTlsConfig& tls, nlohmann::json& block) {
    if (tls.Enabled()) {
        block["tls"] = {{"certFile", tls.certFile}, {"keyFile", tls.keyFile}};
    }
}

}  // namespace qserver
