// Queueing theory of the M/M/c queue (Poisson arrivals, exponential service times, c desks, one
// line served in order of arrival): the figures the simulator is checked against.
#pragma once

namespace sim {

// The probability that an arrival has to wait (Erlang's C formula) with desks desks, arrivals at
// rate lambda and service at rate mu per desk (both per the same unit of time). 1 when the desks
// cannot keep up (lambda >= desks * mu); 0 for no arrivals.
double ErlangC(int desks, double lambda, double mu);

// The mean wait in the line before service, in the unit of 1 / lambda; infinite when the desks
// cannot keep up.
double MeanWaitMMc(int desks, double lambda, double mu);

}  // namespace sim
