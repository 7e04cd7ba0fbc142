// PasswordVerifier: where the core has a password checked against a worker's hash. Checking a
// yescrypt hash costs tens of milliseconds; the server has it done off the event loop (HashPool),
// the core's tests have it done at once (InlineVerifier).
#pragma once

#include <functional>
#include <string>

namespace qserver {

class PasswordVerifier {
public:
    // Called exactly once per accepted Verify with the outcome, on the thread that called Verify
    // (its event loop), never from inside Verify for an asynchronous verifier.
    using Done = std::function<void(bool verified)>;

    virtual ~PasswordVerifier() = default;
    // Starts checking password against hash (VerifyPassword's rules). False when the verifier
    // takes no more work now (its queue is full): done is then never called.
    virtual bool Verify(std::string password, std::string hash, Done done) = 0;
};

// Checks on the calling thread and calls done before Verify returns.
class InlineVerifier : public PasswordVerifier {
public:
    bool Verify(std::string password, std::string hash, Done done) override;
};

}  // namespace qserver
