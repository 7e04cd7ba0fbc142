/*
 * Turns a session's lists into single text values and back. Finished services are first built as
 * colon-separated items, then pass through the id functions for the commas, so both forms share
 * one separator rule. Pieces that do not fit are skipped without an error.
 */
#include "store/Rows.h"

namespace qserver {

std::string JoinIds(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) {
        text += text.empty() ? "" : ",";
        text += id;
    }
    return text;
}

std::vector<std::string> SplitIds(const std::string& text) {
    std::vector<std::string> ids;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        end = end == std::string::npos ? text.size() : end;
        // Drops empty pieces: "a,,b" gives a and b, so an empty id does not survive the round
        // trip.
        if (end > start) {
            ids.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return ids;
}

std::string JoinFinished(const std::vector<FinishedRow>& finished) {
    std::vector<std::string> items;
    for (const FinishedRow& service : finished) {
        items.push_back(service.client + ":" + service.queue + (service.scored ? ":1" : ":0"));
    }
    return JoinIds(items);
}

std::vector<FinishedRow> SplitFinished(const std::string& text) {
    std::vector<FinishedRow> finished;
    for (const std::string& item : SplitIds(text)) {
        const size_t first = item.find(':');
        const size_t second = item.rfind(':');
        // Needs two distinct colons: "c1:q1:1" splits at 2 and 5 into c1, q1 and scored, while
        // "c1:q1" is left out.
        if (first != std::string::npos && second != first) {
            finished.push_back({item.substr(0, first), item.substr(first + 1, second - first - 1),
                                item.substr(second + 1) == "1"});
        }
    }
    return finished;
}

}  // namespace qserver
