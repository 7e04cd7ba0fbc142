/*
 * Carries ticket events from the core to HTTP receivers through rows in the store's outbox. A
 * command's event reaches Keep by the sink that Configure installs, and Keep writes a row for each
 * receiver whose queues include it. A loop timer runs Pump, which collects finished transfers,
 * deletes taken rows from time to time and sends idle receivers their next row. Finished moves a
 * receiver's mark forward or sets a delay. libcurl holds pointers into a Receiver during a
 * transfer, so EndTransfer must come before the object is destroyed.
 */
#include "intake/Webhooks.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "auth/Sha256.h"
#include "base/Log.h"
#include "core/ServerCore.h"
#include "intake/Rfc3339.h"
#include "platform/EventLoop.h"
#include "store/Store.h"

namespace qserver {
namespace {

// How often the loop moves the transfers on: a receiver's answer waits at most this long.
constexpr UINT kPumpMs = 10;
// Delivered events leave the outbox together, in one commit this often (not one commit each,
// which the desks' commands would wait behind).
constexpr int64_t kRemoveEveryMs = 250;
// Finished doubles the delay from here: 500 ms after the first failure, 1000 after the second,
// 32000 after the seventh; the eighth would give 64000 and is held at kMaxRetryMs.
constexpr int64_t kFirstRetryMs = 500;
constexpr int64_t kMaxRetryMs = 60000;
// A receiver's answer is read only for its status; its body is dropped.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The webhook's name of a step of a ticket's life; null for the steps it does not send.
const char* EventType(const std::string& kind) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {"called", "called"}, {"begun", "begun"},         {"ended", "served"},
        {"hungup", "missed"}, {"cancelled", "cancelled"},
    };
    for (const auto& [step, type] : kTypes) {
        if (kind == step) {
            return type;
        }
    }
    return nullptr;
}

// libcurl takes a return smaller than the bytes offered as a write error and fails the transfer,
// so the full size is claimed.
size_t DropAnswer(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

struct Webhooks::Curl {
    CURLM* multi = nullptr;
    ~Curl() {
        if (multi) {
            curl_multi_cleanup(multi);
        }
    }
};

// One client's endpoint, its place in the outbox and at most one transfer. It must keep its
// address while sending, which the unique_ptr ensures even when the vector is moved.
struct Webhooks::Receiver {
    IntakeClientConfig client;
    std::string secret;
    size_t pending = 0;  // events in the outbox (as this server added and removed them)
    // The transfer under way: its handle, event and request.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    long long seq = 0;
    std::string body;
    unsigned failures = 0;  // in a row
    int64_t nextTryMs = 0;
    long long delivered = 0;  // the seq of the last event taken
    long long removed = 0;    // the seq up to which the outbox was emptied

    // Leaves the marks alone, so an event cut short is still the next to send. The handle leaves
    // the multi before its cleanup, as libcurl requires, and a second call does nothing.
    void EndTransfer(CURLM* multi) {
        if (easy) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        curl_slist_free_all(headers);
        headers = nullptr;
    }
};

Webhooks::Webhooks(CEventLoop& loop, ServerCore& core, Store& store)
    : m_loop(loop), m_core(core), m_store(store), m_site(core.GetConfig().site) {}

// The timer and the sink call back into this object, so they go first; RemoveDelivered still needs
// the receivers' marks. m_curl is null when no receiver was ever configured.
Webhooks::~Webhooks() {
    if (m_timer) {
        m_loop.KillTimer(m_timer);
    }
    m_core.SetTicketEventSink({});
    RemoveDelivered();
    for (const std::unique_ptr<Receiver>& receiver : m_receivers) {
        receiver->EndTransfer(m_curl ? m_curl->multi : nullptr);
    }
}

bool Webhooks::Start(std::string& error) {
    return Configure(m_core.GetConfig(), error);
}

// The new receivers are built aside in next, so a return of false leaves m_receivers and their
// transfers untouched.
bool Webhooks::Configure(const Config& config, std::string& error) {
    // The receivers of config, each with its secret read again (a reload is how a secret is
    // changed); a receiver of a client kept keeps its place in the outbox.
    std::vector<std::unique_ptr<Receiver>> next;
    for (const IntakeClientConfig& client : config.intake.clients) {
        if (client.webhook.url.empty()) {
            continue;
        }
        auto receiver = std::make_unique<Receiver>();
        receiver->client = client;
        std::ifstream file(client.webhook.secretFile, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        receiver->secret = text.str();
        while (!receiver->secret.empty() &&
               (receiver->secret.back() == '\n' || receiver->secret.back() == '\r')) {
            receiver->secret.pop_back();
        }
        if (!file || receiver->secret.empty()) {
            error = "intake client " + client.id + ": cannot read a secret from " +
                    client.webhook.secretFile;
            return false;
        }
        next.push_back(std::move(receiver));
    }
    if (!next.empty() && !m_curl) {
        auto curl = std::make_unique<Curl>();
        curl->multi = curl_multi_init();
        if (!curl->multi) {
            error = "libcurl could not start";
            return false;
        }
        m_curl = std::move(curl);
    }
    // Taken rows go now because OutboxCount below would count them as pending, and because the
    // marks of clients no longer configured vanish with the old receivers.
    RemoveDelivered();
    for (std::unique_ptr<Receiver>& receiver : next) {
        const auto kept = std::find_if(m_receivers.begin(), m_receivers.end(),
                                       [&receiver](const std::unique_ptr<Receiver>& old) {
                                           return old->client.id == receiver->client.id;
                                       });
        if (kept != m_receivers.end()) {
            // Its transfer under way ends: the event goes again, to the receiver as now
            // configured (a receiver drops an id it has seen).
            (*kept)->EndTransfer(m_curl->multi);
            // Starting again from 0 would resend taken events whose rows could not be removed yet.
            // nextTryMs is not carried over, so a receiver waiting out a delay is tried at the
            // next turn.
            receiver->delivered = (*kept)->delivered;
            receiver->removed = (*kept)->removed;
            receiver->failures = 0;
        }
        receiver->pending = m_store.OutboxCount(receiver->client.id);
    }
    // A removed client may have a transfer under way too; it must end before the assignment below
    // destroys the object libcurl points to.
    for (const std::unique_ptr<Receiver>& old : m_receivers) {
        old->EndTransfer(m_curl ? m_curl->multi : nullptr);
    }
    m_receivers = std::move(next);
    // The m_timer check keeps a later reload from adding a second timer. When a reload leaves no
    // receivers, Pump and Keep just loop over an empty list.
    if (!m_receivers.empty() && !m_timer) {
        m_core.SetTicketEventSink(
            [this](Store& store, const TicketEvent& event, const std::string& ticketId) {
                Keep(store, event, ticketId);
            });
        m_timer = m_loop.SetTimer(kPumpMs, [this] { Pump(); });
    }
    return true;
}

void Webhooks::Keep(Store& store, const TicketEvent& event, const std::string& ticketId) {
    const char* type = EventType(event.kind);
    if (!type) {
        return;
    }
    for (const std::unique_ptr<Receiver>& receiver : m_receivers) {
        const std::vector<std::string>& queues = receiver->client.queues;
        if (std::find(queues.begin(), queues.end(), event.queueId) == queues.end()) {
            continue;
        }
        // One row goes and one comes, so pending stays: with maxPending 3 and three waiting, the
        // oldest is dropped and the count is still 3.
        if (receiver->pending >= receiver->client.webhook.maxPending) {
            store.DropOldestOutboxEvent(receiver->client.id);
            Log(LogLevel::Warn, "webhook_dropped", Log::Bounded{})
                .Add("client", receiver->client.id)
                .Add("reason", "the outbox holds maxPending events: the oldest was dropped");
        } else {
            ++receiver->pending;
        }
        store.AddOutboxEvent({0, receiver->client.id, type, event.uid, ticketId, event.queueId,
                              event.workerId, event.at});
    }
}

std::string Webhooks::Body(const OutboxRow& row) const {
    nlohmann::json body = {
        {"id", m_site + "." + std::to_string(row.seq)},
        {"type", row.kind},
        {"occurredAt", Rfc3339(row.at)},
        {"ticket",
         {{"id", std::to_string(row.uid)}, {"number", row.ticketId}, {"queue", row.queueId}}}};
    if (!row.workerId.empty()) {
        body["worker"] = row.workerId;
    }
    return body.dump();
}

void Webhooks::Send(Receiver& receiver, const OutboxRow& row) {
    receiver.seq = row.seq;
    receiver.body = Body(row);
    // The signature covers the exact bytes posted with the timestamp in front: stamp 1000 and body
    // {} are signed as 1000.{} in one string. A retry gets a new stamp and signature but keeps its
    // id.
    const std::string stamp = std::to_string(static_cast<long long>(time(nullptr)));
    const std::string signature = "X-Varnet-Signature: t=" + stamp + ",v1=" +
                                  HmacSha256Hex(receiver.secret, stamp + "." + receiver.body);
    const std::string id = "X-Varnet-Event: " + m_site + "." + std::to_string(row.seq);
    // Expect: with no value removes the header libcurl may add to larger posts, which would make
    // it wait for a 100 Continue before sending the body.
    for (const std::string& header :
         {std::string("Content-Type: application/json"), id, signature, std::string("Expect:")}) {
        receiver.headers = curl_slist_append(receiver.headers, header.c_str());
    }
    CURL* easy = curl_easy_init();
    receiver.easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, receiver.client.webhook.url.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes: receiver.body must stay unchanged until EndTransfer.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, receiver.body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(receiver.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, receiver.headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(receiver.client.webhook.timeoutSeconds * 1000));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DropAnswer);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &receiver);
    curl_multi_add_handle(m_curl->multi, easy);
}

// Ending the transfer clears easy, which lets Pump pick the receiver again. Success moves
// delivered on to this event; failure leaves it, so the same row is read again after the delay.
void Webhooks::Finished(Receiver& receiver, bool delivered, const std::string& failure) {
    const long long seq = receiver.seq;
    receiver.EndTransfer(m_curl->multi);
    if (delivered) {
        receiver.failures = 0;
        receiver.nextTryMs = 0;
        receiver.delivered = seq;
        if (receiver.pending > 0) {
            --receiver.pending;
        }
        return;
    }
    ++receiver.failures;
    // The shift is held to 16 because failures keeps growing while a receiver is down, and
    // shifting an int64_t by 64 or more is undefined.
    const int64_t delay =
        std::min(kMaxRetryMs, kFirstRetryMs << std::min<unsigned>(receiver.failures - 1, 16));
    receiver.nextTryMs = NowMs() + delay;
    Log(LogLevel::Warn, "webhook_failed", Log::Bounded{})
        .Add("client", receiver.client.id)
        .Add("event", m_site + "." + std::to_string(seq))
        .Add("error", failure)
        .Add("attempt", receiver.failures)
        .Add("retry_ms", static_cast<long long>(delay));
}

// delivered ahead of removed means rows taken but still stored. Without such a gap the store is
// spared an empty command.
void Webhooks::RemoveDelivered() {
    const bool any = std::any_of(m_receivers.begin(), m_receivers.end(),
                                 [](const std::unique_ptr<Receiver>& receiver) {
                                     return receiver->delivered > receiver->removed;
                                 });
    if (!any) {
        return;
    }
    // A removal that fails leaves the events to be sent again after a restart: the receiver
    // drops their ids.
    const bool removed = m_core.WriteAlone([this](Store& store) {
        for (const std::unique_ptr<Receiver>& receiver : m_receivers) {
            if (receiver->delivered > receiver->removed) {
                store.DeleteOutboxThrough(receiver->client.id, receiver->delivered);
            }
        }
    });
    // After a failed write the gap stays open, so the next pass tries the same rows again.
    for (const std::unique_ptr<Receiver>& receiver : m_receivers) {
        if (removed) {
            receiver->removed = receiver->delivered;
        }
    }
}

// m_curl is set whenever this runs, since Configure creates it before the timer. Answers are taken
// before sending, so a receiver that has just answered can get its next event in the same turn.
void Webhooks::Pump() {
    int running = 0;
    curl_multi_perform(m_curl->multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_curl->multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        Receiver* receiver = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &receiver);
        long status = 0;
        curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        // Copied out before Finished, which removes the handle from the multi; libcurl does not
        // keep message valid after that.
        const CURLcode result = message->data.result;
        // A 204 counts as taken; a 302 does not, as libcurl follows no redirect unless told to.
        const bool delivered = result == CURLE_OK && status >= 200 && status < 300;
        Finished(*receiver, delivered,
                 result != CURLE_OK ? curl_easy_strerror(result)
                                    : "the receiver answered " + std::to_string(status));
    }
    const int64_t now = NowMs();
    if (now - m_removedAtMs >= kRemoveEveryMs) {
        m_removedAtMs = now;
        RemoveDelivered();
    }
    bool started = false;
    // Inside a group the outbox holds events that its commit may still take back: they wait for
    // the next turn.
    for (const std::unique_ptr<Receiver>& receiver : m_receivers) {
        if (m_core.GroupOpen() || receiver->easy || receiver->pending == 0 ||
            now < receiver->nextTryMs) {
            continue;
        }
        const std::optional<OutboxRow> head =
            m_store.OutboxHead(receiver->client.id, receiver->delivered);
        // pending can exceed the rows, for example when a commit took back events Keep had
        // counted; finding no row sets it right.
        if (!head) {
            receiver->pending = 0;
            continue;
        }
        Send(*receiver, *head);
        started = true;
    }
    // Adding a handle sends nothing yet; this call starts the new transfers now, not at the next
    // tick.
    if (started) {
        curl_multi_perform(m_curl->multi, &running);
    }
}

}  // namespace qserver
