// What the process sets up around its work: its texts, its log, its signals, its descriptors,
// and how it tells a person at a terminal that a command failed.
//
// The serving server writes its log as logfmt lines on stderr (base/Log.h), its start failures
// too; the commands an operator runs at a terminal (--check-config, --hash-password, report, a
// wrong command line) answer in plain sentences (PrintFailure).
//
// Threads: the main thread, before any other starts; the signal handlers only set the flags that
// StopAsked and TakeReloadAsked read.
#pragma once

#include <cstddef>
#include <string>

#include "config/ListenerTls.h"
#include "http/HttpServer.h"

namespace qserver {

// Every text of the server is UTF-8 (the configuration, the store, the log); the library's
// records it builds are read in the same. The desks' code page is converted to at the edge
// (DeskCodePage).
void UseUtf8();

// Writes the log lines of level (debug, info, warn or error) and above.
void SetUpLog(const std::string& level);

// A command's answer at a terminal: "varnet-qserver: message" on stderr.
void PrintFailure(const std::string& message);

// Warns (tls_key_readable) when other users can read the TLS key file.
void WarnIfKeyReadable(const std::string& keyFile);
// The files of an HTTP listener's tls member, as the HTTP layer takes them (none: plain HTTP),
// with the key's permissions checked as WarnIfKeyReadable does.
http::TlsFiles ListenerTlsFiles(const ListenerTlsConfig& tls);

// SIGINT and SIGTERM ask the server to stop, SIGHUP to read its configuration again; SIGPIPE is
// ignored (a write to a closed connection fails instead).
void InstallSignalHandlers();
// Whether SIGINT or SIGTERM came.
bool StopAsked();
// Whether SIGHUP came since the last call.
bool TakeReloadAsked();

// Raises the descriptor limit (RLIMIT_NOFILE) to its hard limit when connections and the
// server's other descriptors need more than the soft one; false with the sentence in message when
// even the hard limit is too small or cannot be had.
bool FitDescriptors(size_t connections, std::string& message);

}  // namespace qserver
