// The capacity simulator's model of a clinic day: arrivals per queue at random (Poisson), service
// times from a chosen distribution, clients who do not come when called (and some who come back
// later), clients sent on to another queue after their service, priority classes with their own
// arrivals under the queue's fairness rule, patients who ask for one doctor, and desks that each
// serve one queue. The day runs on a
// clock of its own (minutes from the opening), as fast as the clinic answers: every arrival,
// call, begin and transfer is a command to the Clinic, which decides who is called (the real
// server behind the library, ServerClinic.h). Waits are read on the day's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class ServiceTimes { kExponential, kLognormal, kFixed };

// Patients of a priority class arriving in a queue, besides its regular ones.
struct ClassModel {
    std::string id;  // the class's id at the server: letters, digits, _ and -
    int rank = 1;    // 1 to 100, higher called first; the regular patients have rank 0
    double arrivalsPerHour = 0;
};

struct QueueModel {
    std::string id;    // the queue id at the server: digits
    std::string name;  // what the output shows
    double arrivalsPerHour = 0;
    double meanServiceMinutes = 0;
    ServiceTimes service = ServiceTimes::kExponential;
    double serviceCv = 1;  // the lognormal's coefficient of variation (standard deviation / mean)
    int desks = 1;
    double noShow = 0;                  // the share of called clients who do not come, 0 to 1
    double transfer = 0;                // the share of served clients sent on to transferTo, 0 to 1
    std::string transferTo{};           // the id of another queue of the model
    std::vector<ClassModel> classes{};  // priority patients, besides arrivalsPerHour regular ones
    int interleave = 0;                 // the queue's fairness rule (the server's "fairness")
    int agingMinutes = 0;
    double chosenShare = 0;     // the share of arrivals who ask for one doctor (a desk, at random)
    double returnShare = 0;     // the share of no-shows who come back and are checked in again
    double returnMinutes = 15;  // the mean time after the desk gave up on them (exponential)
    int returnAfter = 3;        // the place they come back at (after the next N waiting)
};

struct DayModel {
    std::vector<QueueModel> queues;
    double openHours = 8;  // arrivals from the opening until then; the desks go on until empty
    // Waits of clients who arrive before then are left out of the figures, and the utilisation
    // counts from then on: the start of an empty day differs from a steady one.
    double warmupHours = 0;
    double noShowMinutes = 2;  // how long a desk waits for a called client who does not come
};

// Why the model cannot run; empty when it can.
std::string CheckModel(const DayModel& model);

// The clinic the day is played against. Desks are numbered over the queues in the model's order:
// the first queue's desks first. Tickets are named by the number of their arrival (0, 1, ... over
// the clinic's life), so that a clinic may hand a ticket out before it knows the ticket's own id.
class Clinic {
public:
    virtual ~Clinic() = default;
    // A new ticket in the queue, of a priority class (empty: a regular patient) and asking for
    // one desk's doctor (-1: any): its number.
    virtual long Arrive(const std::string& queueId, const std::string& classId, int chosenDesk) = 0;
    // A patient who did not come when called is back: the ticket is checked in again.
    virtual void CheckIn(long ticket) = 0;
    // The day's clock reads minutes from the opening; what follows happens then. Each day begins
    // again at 0, and later days are later for the clinic.
    virtual void SetTime(double minutes) = 0;
    // The desk is done with its client (if it has one; a client who began service was served,
    // one who did not never came) and calls the next: its number, -1 when nobody waits.
    virtual long Call(int desk) = 0;
    // The desk's called client came: service begins.
    virtual void Begin(int desk) = 0;
    // The desk's client is served and sent on to the queue, where it waits again.
    virtual void SendOn(int desk, const std::string& queueId) = 0;
};

// The waits of one class of patients (or of all of them): their first wait, from arrival to call.
struct WaitFigures {
    size_t called = 0;  // calls counted (of clients who arrived after the warm-up)
    double meanWaitMinutes = 0;
    double p90WaitMinutes = 0;  // nearest rank
};

struct QueueDay {
    size_t called = 0;    // calls counted (of clients who arrived after the warm-up)
    size_t noShows = 0;   // of them
    size_t returned = 0;  // no-shows checked in again (their second wait is not in the figures)
    size_t transfers = 0;
    double meanWaitMinutes = 0;
    double p90WaitMinutes = 0;  // nearest rank
    double utilisation = 0;     // busy desk time / open desk time, from the warm-up to the closing
    // Per class: the regular patients first, then the model's classes in its order.
    std::vector<WaitFigures> classes{};
    // The longest time from the first call that passed a waiting patient over (a patient who
    // arrived after them called first, by a desk that could have called them) to the last such
    // call: under the queue's fairness rule it stays below agingMinutes. Patients who came back
    // or were sent on are not followed (their place is the server's to choose).
    double longestPassedOverMinutes = 0;
};

// Plays one day; the figures per queue, in the model's order. The same seed plays the same day
// (the same arrivals, service times and chances) and, against a clinic that decides the same way,
// gives the same figures. REQUIRES: CheckModel(model) is empty.
std::vector<QueueDay> SimulateDay(const DayModel& model, Clinic& clinic, uint64_t seed);

// A mean over independent days and its 95 % confidence interval (Student's t).
struct Estimate {
    double mean = 0;
    double low = 0;
    double high = 0;
};
Estimate Estimate95(const std::vector<double>& values);

}  // namespace sim
