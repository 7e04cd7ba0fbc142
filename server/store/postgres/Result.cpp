/*
 * Writes numbers as decimal text and folds a message's blanks, keeping no state.
 */
#include "store/postgres/Result.h"

namespace qserver {

std::string Number(long long value) {
    return std::to_string(value);
}

std::string Trimmed(const char* message) {
    std::string text;
    for (const char* at = message ? message : ""; *at; ++at) {
        const bool space = *at == '\n' || *at == '\t' || *at == ' ';
        // A blank is kept only after a non-blank, so "\na\n\tb\n" becomes "a b " here.
        if (!space || (!text.empty() && text.back() != ' ')) {
            text += space ? ' ' : *at;
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    // Null and all-blank messages both arrive here empty.
    return text.empty() ? "no reason given" : text;
}

}  // namespace qserver
