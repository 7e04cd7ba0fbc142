// The command line of varnet-qserver, read with CLI11 (Debian's libcli11-dev): it writes the
// --help text from the options themselves (meaning, value and default), names an unknown option
// or a missing value, and has subcommands (report, backup), which getopt_long would leave to
// hand-written code.
//
// What CLI11 checks (a value among a few, a number in a range, a required option) is refused when
// the line is read; what needs more than a list or a range (an address, SEED:RATE) is read by
// ReadServeAddresses when the server starts, after its configuration and TLS settings: a start
// names the first of these problems it finds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/Config.h"
#include "core/ServerCore.h"
#include "platform/Types.h"

namespace qserver {

// The options of the server itself.
struct ServeOptions {
    std::string config;  // the configuration file; empty: the sample clinic
    std::string sample = "en";
    std::string listen = "127.0.0.1:7700";
    std::string db;
    std::string arrivals;
    std::string logLevel = "info";
    std::string tlsCert;
    std::string tlsKey;
    bool tlsOnly = false;
    std::string http;
    std::string intake;
    std::string console;
    std::string hl7;  // the HL7 listener's ADDR:PORT; empty: none
    int64_t slowCommandMs = kDefaultSlowCommandMs;
    bool simulatedClock = false;  // the kiosks set the clock (the capacity simulator's server)
    // Serves (and --check-config accepts) a file whose workers or kiosks keep the sample clinic's
    // demo passwords, for a trial; without it such a file is refused.
    bool allowDemoPasswords = false;
};

// The options of `report`.
struct ReportOptions {
    std::string db;
    std::string site;
    std::string config;
    std::string sample;  // empty: neither the sample clinic nor a --config, the database's names
    std::string from;
    std::string to;
    std::string format = "text";
    std::optional<bool> csvBom;  // --csv-bom / --no-csv-bom; none: the site's (on for zh-CN)
};

// The options of `backup`.
struct BackupOptions {
    std::string db;
    std::string to;
};

// What the command line asks for, the first of these that it names: --hash-password,
// --check-config FILE, report, backup, else serving.
enum class Command { HashPassword, CheckConfig, Report, Backup, Serve };

struct CommandLine {
    Command command = Command::Serve;
    ServeOptions serve;  // its logLevel holds for every command
    std::string checkConfig;
    ReportOptions report;
    BackupOptions backup;
};

// Reads argv into line. An exit status when the process is done with the line: the help or the
// version printed (0), or a wrong line (2, the reason on stderr); nothing when line says what to
// do.
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& line);

// The serve options that are read when the server starts: the listening addresses and the
// simulated arrivals.
struct ServeAddresses {
    std::string host;
    UINT port = 0;
    std::string httpHost;  // empty without --http
    UINT httpPort = 0;
    std::string intakeHost;  // empty without --intake
    UINT intakePort = 0;
    std::string consoleHost;  // empty without --console
    UINT consolePort = 0;
    std::string hl7Host;  // empty without --hl7
    UINT hl7Port = 0;
    unsigned seed = 0;
    double perMinute = 0;  // 0 without --arrivals
};

// False with the sentence to print (a wrong command line, exit 2) when an option cannot be read.
bool ReadServeAddresses(const ServeOptions& options, ServeAddresses& addresses, std::string& error);

// The configuration file, or the sample clinic in the language sample without one; false with
// the reason (the file's name first) in error.
bool LoadConfig(const std::string& file, const std::string& sample, Config& config,
                std::string& error);

// Why config, read from file, may not be served: the workers and kiosks with the sample clinic's
// demo passwords (DemoCredentials) and what to do; empty when there are none, when the sample
// clinic itself is served (no file) or when allowDemoPasswords.
std::string DemoPasswordProblem(const std::string& file, const Config& config,
                                bool allowDemoPasswords);

}  // namespace qserver
