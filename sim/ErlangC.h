// Queueing theory of the M/M/c queue (Poisson arrivals, exponential service times, c desks, one
// line served in order of arrival, or by strict priority classes): the figures the simulator is
// checked against.
#pragma once

#include <vector>

namespace sim {

// The probability that an arrival has to wait (Erlang's C formula) with desks desks, arrivals at
// rate lambda and service at rate mu per desk (both per the same unit of time). 1 when the desks
// cannot keep up (lambda >= desks * mu); 0 for no arrivals.
double ErlangC(int desks, double lambda, double mu);

// The mean wait in the line before service, in the unit of 1 / lambda; infinite when the desks
// cannot keep up.
double MeanWaitMMc(int desks, double lambda, double mu);

// Cobham's mean waits of the M/M/c queue with non-preemptive priority classes, all served at rate
// mu: lambdas[k] is the arrival rate of class k, the highest priority first. Class k waits
// ErlangC(c, sum, mu) / (c mu (1 - s[k-1]) (1 - s[k])), s[k] the load of classes 0..k over c mu.
// In the unit of 1 / lambda; infinite for the classes the desks cannot keep up with.
std::vector<double> PriorityWaitsMMc(int desks, const std::vector<double>& lambdas, double mu);

}  // namespace sim
