/*
 * Computes the chance of waiting first; both mean waits divide it by the capacity left over, for
 * the whole line or class by class.
 */
#include "ErlangC.h"

#include <limits>

namespace sim {

double ErlangC(int desks, double lambda, double mu) {
    if (lambda <= 0) {
        return 0;
    }
    const double offered = lambda / mu;  // in Erlangs
    const double load = offered / desks;
    if (load >= 1) {
        return 1;
    }
    // Erlang B by its recurrence (no factorials or powers that overflow), then C from B.
    double blocking = 1;
    // With 2 desks and 1 Erlang offered, blocking goes 1, 0.5, 0.2; the load is 0.5, so C = 0.2 /
    // (1 - 0.5 * 0.8) = 1/3.
    for (int k = 1; k <= desks; ++k) {
        blocking = offered * blocking / (k + offered * blocking);
    }
    return blocking / (1 - load * (1 - blocking));
}

double MeanWaitMMc(int desks, double lambda, double mu) {
    if (lambda >= desks * mu) {
        return std::numeric_limits<double>::infinity();
    }
    return ErlangC(desks, lambda, mu) / (desks * mu - lambda);
}

std::vector<double> PriorityWaitsMMc(int desks, const std::vector<double>& lambdas, double mu) {
    double total = 0;
    for (double lambda : lambdas) {
        total += lambda;
    }
    const double capacity = desks * mu;
    // When the total load reaches 1, ErlangC gives 1 here, and the upper classes whose own running
    // load stays below 1 still get finite waits.
    const double waiting = ErlangC(desks, total, mu) / capacity;
    std::vector<double> waits;
    double before = 0;  // the load of the classes above
    for (double lambda : lambdas) {
        const double upTo = before + lambda / capacity;
        waits.push_back(upTo >= 1 ? std::numeric_limits<double>::infinity()
                                  : waiting / ((1 - before) * (1 - upTo)));
        before = upTo;
    }
    return waits;
}

}  // namespace sim
