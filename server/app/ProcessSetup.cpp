/*
 * Prepares the process through the operating system: code page, log level, signals and descriptor
 * limit. The signal handlers do no work themselves; they set g_stop or g_reload, and the server
 * polls these through StopAsked and TakeReloadAsked. A stop request stays set for good, whereas a
 * reload request is used up by the call that reports it.
 */
#include "app/ProcessSetup.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>

#include "base/Log.h"
#include "platform/CodePage.h"

namespace qserver {

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_reload = 0;

void OnSignal(int) {
    g_stop = 1;
}

void OnHangUp(int) {
    g_reload = 1;
}

// Descriptors the server needs besides its connections: standard streams, the listener, the
// loop's epoll, eventfds and timers, the database and its journal files, and one for a
// connection accepted only to be refused.
constexpr rlim_t kOtherDescriptors = 64;

}  // namespace

void UseUtf8() {
    _setmbcp(CP_UTF8_MB);
}

void SetUpLog(const std::string& level) {
    LogLevel least = LogLevel::Info;
    ParseLogLevel(level, least);
    SetLogLevel(least);
}

void PrintFailure(const std::string& message) {
    std::fprintf(stderr, "varnet-qserver: %s\n", message.c_str());
}

void WarnIfKeyReadable(const std::string& keyFile) {
    struct stat status {};
    // Any group or other bit counts, not just read: 0640 & 0077 is 0040 and warns, 0600 gives 0
    // and does not. When stat fails nothing is logged here.
    if (::stat(keyFile.c_str(), &status) == 0 && (status.st_mode & 0077) != 0) {
        Log(LogLevel::Warn, "tls_key_readable")
            .Add("file", keyFile)
            .Add("reason", "the key can be read by other users (chmod 600 it)");
    }
}

http::TlsFiles ListenerTlsFiles(const ListenerTlsConfig& tls) {
    if (!tls.Enabled()) {
        return {};
    }
    WarnIfKeyReadable(tls.keyFile);
    return {tls.certFile, tls.keyFile};
}

void InstallSignalHandlers() {
    std::signal(SIGPIPE, SIG_IGN);
    // The braces leave sa_flags at 0, without SA_RESTART, so a blocking call interrupted by these
    // signals can return EINTR.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction hangUp {};
    hangUp.sa_handler = OnHangUp;
    sigemptyset(&hangUp.sa_mask);
    sigaction(SIGHUP, &hangUp, nullptr);
}

bool StopAsked() {
    return g_stop != 0;
}

bool TakeReloadAsked() {
    if (!g_reload) {
        return false;
    }
    // Cleared before the caller reloads, so a SIGHUP that arrives during the reload sets it again
    // and is not lost. Several that come before one poll count as one.
    g_reload = 0;
    return true;
}

bool FitDescriptors(size_t connections, std::string& message) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        message = "cannot read the descriptor limit (RLIMIT_NOFILE)";
        return false;
    }
    const rlim_t needed = static_cast<rlim_t>(connections) + kOtherDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
            message = "limits.connections " + std::to_string(connections) + " needs " +
                      std::to_string(needed) + " descriptors, but the hard limit (ulimit -Hn) is " +
                      std::to_string(limit.rlim_max) +
                      ": raise it (LimitNOFILE= in a systemd unit) or lower limits.connections";
            return false;
        }
        // With 1000 connections needed is 1064; a soft limit of 1024 under a hard one of 4096 goes
        // up to 4096, not just to 1064.
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            message = "cannot raise the descriptor limit to " + std::to_string(limit.rlim_max);
            return false;
        }
    }
    return true;
}

}  // namespace qserver
