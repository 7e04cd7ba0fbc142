// The configuration's structures: their defaults and lookups. Reading them: ConfigParse.cpp;
// checking them: ConfigValidate.cpp.
#include "config/Config.h"

#include <algorithm>

namespace qserver {
namespace {

// Scans in order and returns the first item whose member named by key equals value, or null. The
// pointer leads into the vector itself, so it must not be kept once the configuration is replaced
// or the vector changes. The Find methods of Config and FindAccount share this rule.
template <typename T>
const T* FindBy(const std::vector<T>& items, const std::string T::*key, const std::string& value) {
    for (const T& item : items) {
        if (item.*key == value) {
            return &item;
        }
    }
    return nullptr;
}

// The words of an announcement, by key; the keys of the "announcement" block besides "language".
const AnnouncementWord kWords[] = {
    {"voiceCall", &AnnouncementConfig::voiceCall},
    {"voiceDesk", &AnnouncementConfig::voiceDesk},
    {"voiceNoDesk", &AnnouncementConfig::voiceNoDesk},
    {"ledWaiting", &AnnouncementConfig::ledWaiting},
    {"stateSuspended", &AnnouncementConfig::stateSuspended},
    {"stateReturnVisit", &AnnouncementConfig::stateReturnVisit},
    {"stateAssigned", &AnnouncementConfig::stateAssigned},
    {"stateNormal", &AnnouncementConfig::stateNormal},
};

}  // namespace

// Copied from kWords once, at the first call; the reference stays good for the rest of the
// program.
const std::vector<AnnouncementWord>& AnnouncementWords() {
    static const std::vector<AnnouncementWord> words(std::begin(kWords), std::end(kWords));
    return words;
}

// Any language but "en" gets the Chinese words, while the language field keeps whatever was passed
// in. The %...% marks are left in place as part of the templates.
AnnouncementConfig DefaultAnnouncement(const std::string& language) {
    AnnouncementConfig words;
    words.language = language;
    if (language == "en") {
        words.voiceCall = "Number %Queue% %Id%";
        words.voiceDesk = "please go to %Desk%";
        words.voiceNoDesk = "please come in";
        words.ledWaiting = "%Count% waiting";
        words.stateSuspended = "on hold";
        words.stateReturnVisit = "return visit";
        words.stateAssigned = "assigned";
        words.stateNormal = "waiting";
    } else {
        words.voiceCall = "请%Queue%%Id%号";
        words.voiceDesk = "到%Desk%就诊";
        words.voiceNoDesk = "就诊";
        words.ledWaiting = "等候%Count%人";
        words.stateSuspended = "挂起";
        words.stateReturnVisit = "复诊";
        words.stateAssigned = "指定";
        words.stateNormal = "正常";
    }
    return words;
}

const QueueConfig* Config::FindQueue(const std::string& id) const {
    return FindBy(queues, &QueueConfig::id, id);
}

const WorkerConfig* Config::FindWorker(const std::string& id) const {
    return FindBy(workers, &WorkerConfig::id, id);
}

const DeskConfig* Config::FindDesk(const std::string& address) const {
    return FindBy(desks, &DeskConfig::address, address);
}

const KioskConfig* Config::FindKiosk(const std::string& id) const {
    return FindBy(kiosks, &KioskConfig::id, id);
}

const Hl7SenderConfig* Hl7Config::FindSender(const std::string& application,
                                             const std::string& facility) const {
    // A sender of the facility first, then one of any facility.
    const Hl7SenderConfig* any = nullptr;
    for (const Hl7SenderConfig& sender : senders) {
        if (sender.application == application && sender.facility == facility) {
            return &sender;
        }
        // Only remembered, not returned, because an exact match may still follow: with an entry
        // for any facility listed before one for facility "A", a message from "A" gets the second.
        // Among several entries for any facility the last one wins.
        if (sender.application == application && sender.facility.empty()) {
            any = &sender;
        }
    }
    return any;
}

std::string Hl7Config::QueueOf(const std::string& pointOfCare) const {
    for (const Hl7PointOfCareConfig& point : pointsOfCare) {
        if (point.code == pointOfCare) {
            return point.queue;
        }
    }
    // An empty result means that the point of care is not listed, so callers must test for it
    // before looking up a queue.
    return {};
}

std::string Hl7Config::WorkerOf(const std::string& doctor) const {
    for (const Hl7DoctorConfig& entry : doctors) {
        if (entry.code == doctor) {
            return entry.worker;
        }
    }
    // An unlisted code comes back unchanged, so a result does not prove that such a worker exists;
    // FindWorker can still return null for it.
    return doctor;
}

const PriorityClassConfig* Config::FindPriorityClass(const std::string& id) const {
    return FindBy(priorityClasses, &PriorityClassConfig::id, id);
}

std::string PriorityClassConfig::NameIn(i18n::Language language) const {
    const auto name = names.find(i18n::LanguageTag(language));
    // The map is sorted by tag, so the fallback is the name with the lowest tag, "en" before
    // "zh-CN". A class named only in "zh-CN" shows that name to English readers too. The test for
    // an empty map must come before begin() is dereferenced.
    return name != names.end() ? name->second : names.empty() ? "" : names.begin()->second;
}

const ConsoleAccountConfig* ConsoleConfig::FindAccount(const std::string& name) const {
    return FindBy(accounts, &ConsoleAccountConfig::name, name);
}

// The comparison is exact, and a worker with an empty list calls from no queue.
bool WorkerConfig::CallsFrom(const std::string& queueId) const {
    return std::find(queues.begin(), queues.end(), queueId) != queues.end();
}

// Role names are case-sensitive and unknown ones are simply not found, so compare with the kRole
// constants.
bool WorkerConfig::HasRole(const std::string& role) const {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Starts from a copy of the defaults, which is the whole answer for a queue without an entry of
// its own. An own value of 0 is still a value and replaces the default: with defaults of 30
// minutes and 20 waiting, an entry that sets only waiting to 0 gives 30 and 0, which turns off
// that one alert.
AlertThresholds AlertsConfig::For(const std::string& queueId) const {
    AlertThresholds thresholds = defaults;
    for (const QueueAlerts& own : queues) {
        if (own.queue == queueId) {
            // Falls back to defaults and not to thresholds, so if a queue were listed twice the
            // last entry alone would decide both values.
            thresholds.oldestWaitMinutes =
                own.oldestWaitMinutes.value_or(defaults.oldestWaitMinutes);
            thresholds.waiting = own.waiting.value_or(defaults.waiting);
        }
    }
    return thresholds;
}

}  // namespace qserver
