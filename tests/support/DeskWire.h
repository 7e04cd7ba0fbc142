// DeskWire: a desk played text by text over a plain TCP connection to a server process on
// 127.0.0.1, without the library: for the tests and benchmarks that drive several real servers
// and kill them under their desks.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "support/ScriptedPeer.h"

// A connection to 127.0.0.1:port; null when it was refused.
std::unique_ptr<ScriptedPeer> ConnectToServer(int port);
// The value of key in a text.
std::string WireField(const std::string& text, const char* key);
// Reads texts until one of the kinds (or an "Error") comes; that text, or empty at the end of
// the stream or after timeoutMs.
std::string AwaitKind(ScriptedPeer& peer, const std::set<std::string>& kinds, int timeoutMs = 5000);
// Sends text from the caller at address and waits for an answer of one of the kinds (AwaitKind).
std::string AskServer(ScriptedPeer& peer, const std::string& address, const std::string& text,
                      const std::set<std::string>& kinds);
