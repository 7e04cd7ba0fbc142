/*
 * Draws simulated arrivals second by second and reads the SEED:RATE text that sets them up. The
 * random engine carries its state from one call to the next, so a run repeats only with the same
 * seed, rate, queue list and sequence of calls.
 */
#include "app/ArrivalGenerator.h"

#include <cstdlib>

namespace qserver {

ArrivalGenerator::ArrivalGenerator(unsigned seed, double perMinute,
                                   std::vector<std::string> queueIds)
    : m_random(seed), m_count(perMinute / 60.0), m_queues(std::move(queueIds)) {}

std::vector<std::string> ArrivalGenerator::NextSecond() {
    std::vector<std::string> arrivals;
    // Without this, size() - 1 would wrap around to the largest size_t and pick would index an
    // empty vector.
    if (m_queues.empty()) {
        return arrivals;
    }
    std::uniform_int_distribution<size_t> pick(0, m_queues.size() - 1);
    for (int n = m_count(m_random); n > 0; --n) {
        arrivals.push_back(m_queues[pick(m_random)]);
    }
    return arrivals;
}

bool ParseArrivals(const std::string& text, unsigned& seed, double& perMinute) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    char* end = nullptr;
    const unsigned long parsedSeed = std::strtoul(text.c_str(), &end, 10);
    // The number must end exactly at the colon, so "7x:2" is refused.
    if (end != text.c_str() + colon) {
        return false;
    }
    const double rate = std::strtod(text.c_str() + colon + 1, &end);
    // Written as !(rate > 0) so that NaN, which strtod accepts, is refused too.
    if (*end != '\0' || !(rate > 0) || rate > 6000) {
        return false;
    }
    seed = static_cast<unsigned>(parsedSeed);
    perMinute = rate;
    return true;
}

}  // namespace qserver
