/*
 * Plays one clinic day as a discrete-event simulation and turns the waits it sees into figures per
 * queue. An agenda of arrivals, freed desks and returning no-shows is worked off in time order,
 * and handling one event may put later ones on it. The Clinic decides which ticket a desk gets;
 * Day draws the random times and keeps its own record of the waiting tickets to measure those
 * decisions. CheckModel has to accept a model before SimulateDay runs it, since the day looks up
 * transfer targets and picks desks without testing them. Estimate95 condenses a list of values
 * into a mean with an interval.
 */
#include "Simulation.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <queue>
#include <random>
#include <set>

namespace sim {

// Returns the first problem found as text, or an empty string when the model can be played. The
// number checks are mostly written as a negated "is in range", because a NaN fails every
// comparison and so is refused too.
std::string CheckModel(const DayModel& model) {
    if (model.queues.empty()) {
        return "the model has no queue";
    }
    if (!(model.openHours > 0) || !(model.warmupHours >= 0) ||
        !(model.warmupHours < model.openHours)) {
        return "the day needs open hours above 0 and a warm-up shorter than them";
    }
    if (!(model.noShowMinutes >= 0)) {
        return "the wait for a client who does not come cannot be negative";
    }
    // The ids are gathered before the main loop so that a queue may send clients to one that
    // stands later in the list.
    std::set<std::string> ids;
    for (const QueueModel& queue : model.queues) {
        ids.insert(queue.id);
    }
    std::map<std::string, int> ranks;  // a class is the site's: one rank in every queue
    for (const QueueModel& queue : model.queues) {
        const std::string name = "queue " + queue.id + ": ";
        if (queue.id.empty() || queue.id.find_first_not_of("0123456789") != std::string::npos) {
            return name + "a queue id is digits only";
        }
        if (!(queue.arrivalsPerHour >= 0) || !(queue.meanServiceMinutes > 0)) {
            return name + "arrivals cannot be negative and the mean service must be above 0";
        }
        if (queue.desks < 1 || queue.desks > 500) {
            return name + "a queue has 1 to 500 desks";
        }
        if (!(queue.noShow >= 0 && queue.noShow <= 1) ||
            !(queue.transfer >= 0 && queue.transfer <= 1)) {
            return name + "the shares of no-shows and transfers are from 0 to 1";
        }
        if (queue.service == ServiceTimes::kLognormal && !(queue.serviceCv > 0)) {
            return name + "a lognormal service needs a coefficient of variation above 0";
        }
        // A transfer back to the same queue is refused, as is an unknown target: Day::Free looks
        // the target up with at(), which would throw.
        if (queue.transfer > 0 &&
            (queue.transferTo == queue.id || ids.count(queue.transferTo) == 0)) {
            return name + "transfers go to another queue of the model";
        }
        if (!(queue.chosenShare >= 0 && queue.chosenShare <= 1) ||
            !(queue.returnShare >= 0 && queue.returnShare <= 1)) {
            return name + "the shares of chosen doctors and of returns are from 0 to 1";
        }
        if (queue.returnShare > 0 &&
            (!(queue.returnMinutes > 0) || queue.returnAfter < 1 || queue.returnAfter > 100)) {
            return name + "returns need a mean time above 0 and a place from 1 to 100";
        }
        if (queue.interleave < 0 || queue.interleave > 100 || queue.agingMinutes < 0 ||
            queue.agingMinutes > 1440) {
            return name + "the interleave is 0 to 100 and the aging bound 0 to 1440 minutes";
        }
        for (const ClassModel& priority : queue.classes) {
            const auto known = ranks.find(priority.id);
            if (priority.id.empty() ||
                priority.id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-") != std::string::npos) {
                return name + "a class id is letters, digits, _ and -";
            }
            if (priority.rank < 1 || priority.rank > 100 || !(priority.arrivalsPerHour >= 0)) {
                return name + "class " + priority.id +
                       ": a rank from 1 to 100 and arrivals that are not negative";
            }
            // Example: a class with rank 2 in the first queue and rank 3 in the second is refused
            // at the second; with rank 2 in both it passes.
            if (known != ranks.end() && known->second != priority.rank) {
                return name + "class " + priority.id + " has another rank in another queue";
            }
            ranks[priority.id] = priority.rank;
        }
    }
    // The set drops duplicates, so it is smaller than the list exactly when an id occurs twice.
    if (ids.size() != model.queues.size()) {
        return "two queues have the same id";
    }
    return {};
}

namespace {

enum class Kind { kArrival, kFree, kReturn };

// One entry of the agenda. The meaning of index depends on kind, and stream and ticket keep their
// defaults where the kind has no use for them.
struct Happening {
    double at;
    uint64_t order;  // ties in the order scheduled
    Kind kind;
    int index;    // arrival: the queue; free: the desk; return: the queue
    int stream;   // arrival: 0 regular, c the queue's class c - 1
    long ticket;  // return: the ticket that comes back
    // std::greater uses this to turn the priority queue, which otherwise yields the largest
    // element, into one that yields the earliest. The order number makes the sequence of
    // simultaneous events definite, so a run can be repeated.
    bool operator>(const Happening& other) const {
        return at != other.at ? at > other.at : order > other.order;
    }
};

// A desk's state between events. busySince means something only while busy is set, and sendOn is
// decided when the service begins but acted on when it ends.
struct Desk {
    int queue = 0;
    bool busy = false;
    bool sendOn = false;  // the client being served is sent on when done
    double busySince = 0;
};

// A ticket that waits, as the day follows it.
struct Waiting {
    double since = 0;
    int queue = 0;
    int stream = -1;          // its class (0 regular); -1 when sent on from another queue
    int chosenDesk = -1;      // the desk whose doctor it asked for; -1: any
    bool returned = false;    // a no-show checked in again
    double overtakenAt = -1;  // the first call that passed it over; -1: none yet
    double lastPassedAt = -1;
};

// The figures of a list of waits, in minutes.
WaitFigures Figures(std::vector<double>& waits) {
    WaitFigures figures;
    figures.called = waits.size();
    if (waits.empty()) {
        return figures;
    }
    double sum = 0;
    for (double wait : waits) {
        sum += wait;
    }
    figures.meanWaitMinutes = sum / static_cast<double>(waits.size());
    std::sort(waits.begin(), waits.end());
    // Nearest-rank percentile: 12 waits give 10.8, rounded up to the 11th smallest, and 5 waits
    // give 4.5, so the largest. With at least one wait the rank is 1 or more, which keeps rank - 1
    // in range. The sort above reorders the caller's list.
    const size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(waits.size())));
    figures.p90WaitMinutes = waits[rank - 1];
    return figures;
}

// The state of one day. Run consumes the agenda and sorts the collected waits, so an object serves
// for a single run.
class Day {
public:
    Day(const DayModel& model, Clinic& clinic, uint64_t seed)
        : m_model(model),
          m_clinic(clinic),
          m_random(seed),
          m_figures(model.queues.size()),
          m_waits(model.queues.size()),
          m_classWaits(model.queues.size()),
          m_followed(model.queues.size()),
          m_busy(model.queues.size()) {
        for (size_t q = 0; q < model.queues.size(); ++q) {
            m_index[model.queues[q].id] = static_cast<int>(q);
            // Slot 0 holds the regular clients and slot c the queue's class c - 1, the same
            // numbering as a stream.
            m_classWaits[q].resize(model.queues[q].classes.size() + 1);
            for (int d = 0; d < model.queues[q].desks; ++d) {
                // Desks are numbered through across the queues: with 3 desks in the first queue
                // and 2 in the second they are 0 to 2 and 3 to 4. These are the numbers the Clinic
                // is given.
                m_desksOf[q].push_back(static_cast<int>(m_desks.size()));
                m_desks.push_back(Desk{static_cast<int>(q)});
            }
        }
    }

    std::vector<QueueDay> Run() {
        for (size_t q = 0; q < m_model.queues.size(); ++q) {
            for (size_t stream = 0; stream <= m_model.queues[q].classes.size(); ++stream) {
                // Each stream starts with one pending arrival, and handling it schedules the next,
                // so the agenda never holds more than one arrival per stream.
                ScheduleArrival(static_cast<int>(q), static_cast<int>(stream), 0);
            }
        }
        // No arrival is scheduled at or after closing time, but the loop goes on until the agenda
        // is empty, so clients still waiting then are served as desks come free.
        while (!m_agenda.empty()) {
            const Happening next = m_agenda.top();
            m_agenda.pop();
            // The clock is set before the event is handled, so that what the Clinic is told or
            // asked counts at the event's time. Popping in time order matters here: ServerClinic
            // takes a smaller time than the last one for a new day.
            m_clinic.SetTime(next.at);
            switch (next.kind) {
                case Kind::kArrival:
                    Arrival(next.index, next.stream, next.at);
                    break;
                case Kind::kFree:
                    Free(next.index, next.at);
                    break;
                case Kind::kReturn:
                    Return(next.index, next.stream, next.ticket, next.at);
                    break;
            }
        }
        for (size_t q = 0; q < m_figures.size(); ++q) {
            QueueDay& day = m_figures[q];
            const WaitFigures all = Figures(m_waits[q]);
            day.meanWaitMinutes = all.meanWaitMinutes;
            day.p90WaitMinutes = all.p90WaitMinutes;
            for (std::vector<double>& waits : m_classWaits[q]) {
                day.classes.push_back(Figures(waits));
            }
            // Desk minutes available after the warm-up: 8 open hours with 1 of warm-up and 2 desks
            // give 7 * 60 * 2 = 840. CountBusy clips the busy time to the same span.
            const double open =
                (m_model.openHours - m_model.warmupHours) * 60.0 * m_model.queues[q].desks;
            day.utilisation = m_busy[q] / open;
        }
        return m_figures;
    }

private:
    double Minutes() const { return m_model.openHours * 60.0; }

    void Schedule(double at, Kind kind, int index, int stream = 0, long ticket = -1) {
        m_agenda.push(Happening{at, m_order++, kind, index, stream, ticket});
    }

    void ScheduleArrival(int queue, int stream, double now) {
        const QueueModel& model = m_model.queues[queue];
        const double perHour =
            stream == 0 ? model.arrivalsPerHour : model.classes[stream - 1].arrivalsPerHour;
        if (perHour <= 0) {
            return;
        }
        // Exponential gaps make the arrivals a Poisson process. The rate is per minute: 12 an hour
        // is 0.2 a minute, a mean gap of 5 minutes. A gap that reaches past closing ends the
        // stream for the day.
        const double at = now + std::exponential_distribution<double>(perHour / 60.0)(m_random);
        if (at < Minutes()) {
            Schedule(at, Kind::kArrival, queue, stream);
        }
    }

    double ServiceTime(const QueueModel& queue) {
        const double mean = queue.meanServiceMinutes;
        switch (queue.service) {
            case ServiceTimes::kExponential:
                return std::exponential_distribution<double>(1.0 / mean)(m_random);
            case ServiceTimes::kLognormal: {
                // Picks the parameters of the underlying normal so that the service time itself
                // has the wanted mean and coefficient of variation. For mean 10 and variation 1,
                // sigma2 is ln 2 = 0.693 and the location 2.303 - 0.347 = 1.956; the mean is then
                // exp(1.956 + 0.347), again 10. Without the subtraction the mean would come out
                // too long.
                const double sigma2 = std::log(1 + queue.serviceCv * queue.serviceCv);
                return std::lognormal_distribution<double>(std::log(mean) - sigma2 / 2,
                                                           std::sqrt(sigma2))(m_random);
            }
            case ServiceTimes::kFixed:
                break;
        }
        return mean;
    }

    // A share of 0 draws no random number, so an unused feature leaves the sequence of the other
    // draws as it is.
    bool Chance(double share) {
        return share > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) < share;
    }

    void Arrival(int queue, int stream, double now) {
        const QueueModel& model = m_model.queues[queue];
        int chosen = -1;
        if (Chance(model.chosenShare)) {
            const std::vector<int>& desks = m_desksOf[queue];
            // The choice is among this queue's own desks, each equally likely, and yields the
            // number counted across all queues.
            chosen = desks[std::uniform_int_distribution<size_t>(0, desks.size() - 1)(m_random)];
        }
        const long ticket = m_clinic.Arrive(
            model.id, stream == 0 ? std::string() : model.classes[stream - 1].id, chosen);
        Waiting waiting;
        waiting.since = now;
        waiting.queue = queue;
        waiting.stream = stream;
        waiting.chosenDesk = chosen;
        m_arrivals[ticket] = waiting;
        // The list iterator is kept so that PassOver can find and remove the ticket without a
        // search; std::list keeps it valid while other tickets come and go.
        m_followedAt[ticket] = m_followed[queue].insert(m_followed[queue].end(), ticket);
        ScheduleArrival(queue, stream, now);
        // The ticket has to be recorded before this, because an idle desk may call it at once and
        // CallNext looks it up.
        CallToIdle(queue, now);
    }

    // The wait starts afresh at the check-in. The ticket is not put back on the followed list,
    // which it left at its first call, so being passed over is no longer measured for it.
    void Return(int queue, int stream, long ticket, double now) {
        m_clinic.CheckIn(ticket);
        Waiting waiting;
        waiting.since = now;
        waiting.queue = queue;
        waiting.stream = stream;
        waiting.returned = true;
        m_arrivals[ticket] = waiting;
        CallToIdle(queue, now);
    }

    // The desk's busy time that falls after the warm-up counts to its queue.
    void CountBusy(const Desk& desk, double now) {
        // Example: with a warm-up of 60 minutes, a desk busy from 50 to 75 adds 15. Work after
        // closing time adds nothing.
        const double from = std::max(desk.busySince, m_model.warmupHours * 60.0);
        const double to = std::min(now, Minutes());
        if (to > from) {
            m_busy[desk.queue] += to - from;
        }
    }

    void Free(int index, double now) {
        Desk& desk = m_desks[index];
        CountBusy(desk, now);
        desk.busy = false;
        int sentTo = -1;
        if (desk.sendOn) {
            const QueueModel& from = m_model.queues[desk.queue];
            // The client is sent on before the desk calls again, since SendOn names only the desk
            // and m_current still has to hold this client's ticket.
            m_clinic.SendOn(index, from.transferTo);
            sentTo = m_index.at(from.transferTo);
            Waiting sent;
            sent.since = now;
            sent.queue = sentTo;
            // The ticket keeps its number but gets a new record, so its wait in the next queue
            // counts from now and not from its arrival. Its stream stays at -1, which keeps it out
            // of the class figures.
            m_arrivals[m_current[index]] = sent;
            ++m_figures[desk.queue].transfers;
            desk.sendOn = false;
        }
        m_current.erase(index);
        CallNext(index, now);
        // The freed desk has had its turn; now idle desks of the receiving queue are offered the
        // client, as no other event would prompt them.
        if (sentTo >= 0) {
            CallToIdle(sentTo, now);
        }
    }

    // The call of ticket by desk passes over every followed ticket ahead of it that the desk
    // could have called.
    void PassOver(int queue, long ticket, int desk, double now) {
        const auto at = m_followedAt.find(ticket);
        // Tickets that were sent on or came back are not followed, so calling them marks nobody as
        // passed over.
        if (at == m_followedAt.end()) {
            return;
        }
        std::list<long>& followed = m_followed[queue];
        for (auto it = followed.begin(); it != at->second; ++it) {
            Waiting& ahead = m_arrivals.at(*it);
            // A client who waits for another desk's doctor is not passed over by this desk, which
            // could not have called that client.
            if (ahead.chosenDesk < 0 || ahead.chosenDesk == desk) {
                if (ahead.overtakenAt < 0) {
                    ahead.overtakenAt = now;
                }
                ahead.lastPassedAt = now;
            }
        }
        followed.erase(at->second);
        m_followedAt.erase(at);
    }

    // Returns whether the desk found a client.
    bool CallNext(int index, double now) {
        Desk& desk = m_desks[index];
        const long ticket = m_clinic.Call(index);
        if (ticket < 0) {
            return false;
        }
        const auto arrived = m_arrivals.find(ticket);
        const QueueModel& queue = m_model.queues[desk.queue];
        QueueDay& figures = m_figures[desk.queue];
        bool counted = false;
        int stream = 0;
        if (arrived != m_arrivals.end()) {
            // A copy, because the record is erased below while its values are still needed.
            const Waiting waiting = arrived->second;
            stream = waiting.stream;
            PassOver(waiting.queue, ticket, index, now);
            if (waiting.overtakenAt >= 0) {
                // The span runs from the first to the last call that went ahead of the ticket, not
                // to its own call: passed over at 10 and 25 and called at 30, it counts 15
                // minutes.
                figures.longestPassedOverMinutes = std::max(
                    figures.longestPassedOverMinutes, waiting.lastPassedAt - waiting.overtakenAt);
            }
            // The start of the wait decides, not the call: with a warm-up of 60 minutes, a client
            // waiting since 55 and called at 70 is left out.
            counted = waiting.since >= m_model.warmupHours * 60.0;
            // Returned clients are counted apart, so their second wait does not enter the mean and
            // the percentile.
            if (counted && waiting.returned) {
                ++figures.returned;
            } else if (counted) {
                m_waits[desk.queue].push_back(now - waiting.since);
                if (waiting.stream >= 0 && waiting.queue == desk.queue) {
                    m_classWaits[desk.queue][waiting.stream].push_back(now - waiting.since);
                }
                ++figures.called;
            }
            m_arrivals.erase(arrived);
        }
        m_current[index] = ticket;
        desk.busy = true;
        desk.busySince = now;
        if (Chance(queue.noShow)) {
            figures.noShows += counted ? 1 : 0;
            // A no-show holds the desk for the waiting time and is freed like a served client, but
            // Begin is not called and sendOn stays false.
            Schedule(now + m_model.noShowMinutes, Kind::kFree, index);
            if (Chance(queue.returnShare)) {
                const double away =
                    std::exponential_distribution<double>(1.0 / queue.returnMinutes)(m_random);
                // Called at 100 with 2 minutes of waiting and 20 away, the desk is free at 102 and
                // the client returns at 122, to the queue that called. A client who had been sent
                // on has stream -1 and comes back as a regular one, stream 0.
                Schedule(now + m_model.noShowMinutes + away, Kind::kReturn, desk.queue,
                         std::max(stream, 0), ticket);
            }
            return true;
        }
        m_clinic.Begin(index);
        desk.sendOn = Chance(queue.transfer);
        // Freeing the desk is scheduled for the end of the service; until then busy keeps
        // CallToIdle from using it.
        Schedule(now + ServiceTime(queue), Kind::kFree, index);
        return true;
    }

    // Offers waiting clients to the idle desks in order of their numbers. Busy desks are skipped
    // without ending the search.
    void CallToIdle(int queue, double now) {
        // A desk that finds nobody may leave patients who wait for another desk's doctor.
        const bool chosen = m_model.queues[queue].chosenShare > 0;
        for (int index : m_desksOf[queue]) {
            if (!m_desks[index].busy && !CallNext(index, now) && !chosen) {
                return;  // nobody waits any more
            }
        }
    }

    const DayModel& m_model;
    Clinic& m_clinic;
    // The single source of randomness. Adding, removing or reordering a draw changes what later
    // draws give for the same seed.
    std::mt19937_64 m_random;
    std::priority_queue<Happening, std::vector<Happening>, std::greater<Happening>> m_agenda;
    uint64_t m_order = 0;
    std::vector<Desk> m_desks;
    std::map<size_t, std::vector<int>> m_desksOf;
    std::map<std::string, int> m_index;  // queue id -> index
    // An entry lives from arrival, return or transfer until the call. PassOver relies on each
    // followed ticket having one.
    std::map<long, Waiting> m_arrivals;  // the waiting tickets
    std::map<int, long> m_current;       // by desk: its client
    std::vector<QueueDay> m_figures;
    std::vector<std::vector<double>> m_waits;
    std::vector<std::vector<std::vector<double>>> m_classWaits;  // by queue, by class
    // Per queue the tickets followed for passing over, in arrival order (the queue's order).
    std::vector<std::list<long>> m_followed;
    std::map<long, std::list<long>::iterator> m_followedAt;
    std::vector<double> m_busy;  // desk minutes per queue
};

}  // namespace

// The same model, seed and answers from the clinic give the same day. The clinic keeps its state
// between calls, so one used for several days has to be empty at the start of each.
std::vector<QueueDay> SimulateDay(const DayModel& model, Clinic& clinic, uint64_t seed) {
    return Day(model, clinic, seed).Run();
}

// An empty list gives the default Estimate, and a single value gives an interval of zero width,
// since one value shows no spread.
Estimate Estimate95(const std::vector<double>& values) {
    Estimate estimate;
    const size_t n = values.size();
    if (n == 0) {
        return estimate;
    }
    double sum = 0;
    for (double value : values) {
        sum += value;
    }
    estimate.mean = sum / static_cast<double>(n);
    estimate.low = estimate.high = estimate.mean;
    if (n < 2) {
        return estimate;
    }
    double squares = 0;
    for (double value : values) {
        squares += (value - estimate.mean) * (value - estimate.mean);
    }
    // Student's t, two-sided 95 %, for 1 to 30 degrees of freedom; beyond, the normal's 1.96.
    static const double kT[] = {12.706, 4.303, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262,
                                2.228,  2.201, 2.179, 2.160, 2.145, 2.131, 2.120, 2.110,
                                2.101,  2.093, 2.086, 2.080, 2.074, 2.069, 2.064, 2.060,
                                2.056,  2.052, 2.048, 2.045, 2.042, 2.042};
    const size_t freedom = n - 1;
    const double t = freedom <= 30 ? kT[freedom - 1] : 1.96;
    // The sample deviation, with n - 1 as divisor, over the root of n is the standard error. For
    // 10 and 14 the mean is 12, the squares sum to 8, the standard error is 2, and the interval
    // reaches 2 * t to each side. It is not clipped, so low can be negative even for waits.
    const double half =
        t * std::sqrt(squares / static_cast<double>(n - 1)) / std::sqrt(static_cast<double>(n));
    estimate.low = estimate.mean - half;
    estimate.high = estimate.mean + half;
    return estimate;
}

}  // namespace sim
