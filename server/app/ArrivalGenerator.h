// A seeded generator of client arrivals for simulations: in every second a Poisson-distributed
// number of tickets (rate per minute / 60 on average), each in a queue drawn uniformly. The same
// seed gives the same arrivals.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace qserver {

class ArrivalGenerator {
public:
    ArrivalGenerator(unsigned seed, double perMinute, std::vector<std::string> queueIds);

    // The queues of the tickets that arrive in the next second, in order.
    std::vector<std::string> NextSecond();

private:
    std::mt19937 m_random;
    std::poisson_distribution<int> m_count;
    std::vector<std::string> m_queues;
};

// Reads "SEED:RATE" (RATE: arrivals per minute, more than 0 and at most 6000).
bool ParseArrivals(const std::string& text, unsigned& seed, double& perMinute);

}  // namespace qserver
