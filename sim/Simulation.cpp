/*
 * Checks a model, plays a clinic day event by event, and turns values from several days into a
 * mean with an interval. Day keeps an agenda of coming arrivals and desk releases and handles the
 * earliest at its own time, so the clock jumps from event to event. Each arrival schedules the
 * next one of its queue, and each call that finds a client schedules the moment its desk is free.
 * The clinic picks the client; Day remembers since when each ticket waits. The day ends when the
 * agenda is empty, so desks work on past closing.
 */
#include "Simulation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <queue>
#include <random>
#include <set>

namespace sim {

std::string CheckModel(const DayModel& model) {
    if (model.queues.empty()) {
        return "the model has no queue";
    }
    // The conditions are written as !(a > b) so that a NaN, for which every such comparison is
    // false, is refused as well.
    if (!(model.openHours > 0) || !(model.warmupHours >= 0) ||
        !(model.warmupHours < model.openHours)) {
        return "the day needs open hours above 0 and a warm-up shorter than them";
    }
    if (!(model.noShowMinutes >= 0)) {
        return "the wait for a client who does not come cannot be negative";
    }
    // The ids are gathered before the checks, so a queue may transfer to one listed after it. A
    // repeated id leaves the set smaller than the model, which the last check relies on.
    std::set<std::string> ids;
    for (const QueueModel& queue : model.queues) {
        ids.insert(queue.id);
    }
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
        if (queue.transfer > 0 &&
            (queue.transferTo == queue.id || ids.count(queue.transferTo) == 0)) {
            return name + "transfers go to another queue of the model";
        }
    }
    if (ids.size() != model.queues.size()) {
        return "two queues have the same id";
    }
    return {};
}

namespace {

struct Happening {
    double at;
    uint64_t order;  // ties in the order scheduled
    bool arrival;    // an arrival in queue index; else desk index is free
    int index;
    // Greater means later: with std::greater the priority queue then has the earliest happening on
    // top.
    bool operator>(const Happening& other) const {
        return at != other.at ? at > other.at : order > other.order;
    }
};

struct Desk {
    int queue = 0;
    bool busy = false;
    bool sendOn = false;  // the client being served is sent on when done
    double busySince = 0;
};

class Day {
public:
    Day(const DayModel& model, Clinic& clinic, uint64_t seed)
        : m_model(model),
          m_clinic(clinic),
          m_random(seed),
          m_figures(model.queues.size()),
          m_waits(model.queues.size()),
          m_busy(model.queues.size()) {
        // Desks get consecutive numbers in the model's order, the numbering Clinic expects: queues
        // with 2 and 3 desks give 0, 1 and 2, 3, 4.
        for (size_t q = 0; q < model.queues.size(); ++q) {
            m_index[model.queues[q].id] = static_cast<int>(q);
            for (int d = 0; d < model.queues[q].desks; ++d) {
                m_desksOf[q].push_back(static_cast<int>(m_desks.size()));
                m_desks.push_back(Desk{static_cast<int>(q)});
            }
        }
    }

    std::vector<QueueDay> Run() {
        for (size_t q = 0; q < m_model.queues.size(); ++q) {
            ScheduleArrival(static_cast<int>(q), 0);
        }
        while (!m_agenda.empty()) {
            const Happening next = m_agenda.top();
            m_agenda.pop();
            if (next.arrival) {
                Arrival(next.index, next.at);
            } else {
                Free(next.index, next.at);
            }
        }
        for (size_t q = 0; q < m_figures.size(); ++q) {
            std::vector<double>& waits = m_waits[q];
            QueueDay& day = m_figures[q];
            if (!waits.empty()) {
                double sum = 0;
                for (double wait : waits) {
                    sum += wait;
                }
                day.meanWaitMinutes = sum / static_cast<double>(waits.size());
                std::sort(waits.begin(), waits.end());
                // With 5 waits the rank is ceil(4.5) = 5, the longest wait; with one wait it is 1,
                // so rank - 1 stays a valid index.
                const size_t rank =
                    static_cast<size_t>(std::ceil(0.9 * static_cast<double>(waits.size())));
                day.p90WaitMinutes = waits[rank - 1];
            }
            const double open =
                (m_model.openHours - m_model.warmupHours) * 60.0 * m_model.queues[q].desks;
            day.utilisation = m_busy[q] / open;
        }
        return m_figures;
    }

private:
    double Minutes() const { return m_model.openHours * 60.0; }

    void Schedule(double at, bool arrival, int index) {
        m_agenda.push(Happening{at, m_order++, arrival, index});
    }

    // Exponential gaps make the arrivals Poisson: 30 an hour is 0.5 a minute, a gap of 2 minutes
    // on average. A draw at or after closing is dropped, which ends the queue's chain of arrivals.
    // A rate of 0 returns early because the distribution needs a positive one.
    void ScheduleArrival(int queue, double now) {
        const double perMinute = m_model.queues[queue].arrivalsPerHour / 60.0;
        if (perMinute <= 0) {
            return;
        }
        const double at = now + std::exponential_distribution<double>(perMinute)(m_random);
        if (at < Minutes()) {
            Schedule(at, true, queue);
        }
    }

    double ServiceTime(const QueueModel& queue) {
        const double mean = queue.meanServiceMinutes;
        switch (queue.service) {
            case ServiceTimes::kExponential:
                return std::exponential_distribution<double>(1.0 / mean)(m_random);
            case ServiceTimes::kLognormal: {
                // A lognormal's mean is exp(mu + sigma2 / 2), so half of sigma2 is taken off
                // log(mean) to keep the asked mean. For mean 12 and cv 1, sigma2 is 0.693 and mu
                // 2.138, and exp(2.138 + 0.347) is 12 again.
                const double sigma2 = std::log(1 + queue.serviceCv * queue.serviceCv);
                return std::lognormal_distribution<double>(std::log(mean) - sigma2 / 2,
                                                           std::sqrt(sigma2))(m_random);
            }
            case ServiceTimes::kFixed:
                break;
        }
        return mean;
    }

    bool Chance(double share) {
        // The draw is below 1, so a share of 1 always hits. A share of 0 draws nothing and leaves
        // the random sequence where it was.
        return share > 0 && std::uniform_real_distribution<double>(0, 1)(m_random) < share;
    }

    void Arrival(int queue, double now) {
        const long ticket = m_clinic.Arrive(m_model.queues[queue].id);
        // The ticket's start of waiting is stored before any desk calls, since CallNext looks it
        // up to compute the wait.
        m_arrivals[ticket] = {now, queue};
        ScheduleArrival(queue, now);
        CallToIdle(queue, now);
    }

    // The desk's busy time that falls after the warm-up counts to its queue.
    void CountBusy(const Desk& desk, double now) {
        // Busy time is cut to the span from warm-up to closing. With a 1 h warm-up and 8 open
        // hours, 50 to 70 counts 10 minutes and 470 to 495 also counts 10.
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
            // The transfer goes out before the desk's next call, because that call tells the
            // clinic the desk is done with its client. The ticket keeps its number, and its wait
            // starts anew at this moment.
            m_clinic.SendOn(index, from.transferTo);
            sentTo = m_index.at(from.transferTo);
            m_arrivals[m_current[index]] = {now, sentTo};
            ++m_figures[desk.queue].transfers;
            desk.sendOn = false;
        }
        m_current.erase(index);
        CallNext(index, now);
        // Only now are idle desks of the other queue offered the client; no other event would wake
        // them for it.
        if (sentTo >= 0) {
            CallToIdle(sentTo, now);
        }
    }

    // Returns whether the desk found a client.
    bool CallNext(int index, double now) {
        Desk& desk = m_desks[index];
        const long ticket = m_clinic.Call(index);
        // The desk stays idle with nothing on the agenda, until CallToIdle tries it again.
        if (ticket < 0) {
            return false;
        }
        const auto arrived = m_arrivals.find(ticket);
        const QueueModel& queue = m_model.queues[desk.queue];
        bool counted = false;
        if (arrived != m_arrivals.end()) {
            // The time of arrival decides, not that of the call: a client who came during the
            // warm-up and is called after it is left out.
            counted = arrived->second.first >= m_model.warmupHours * 60.0;
            if (counted) {
                m_waits[desk.queue].push_back(now - arrived->second.first);
                ++m_figures[desk.queue].called;
            }
            m_arrivals.erase(arrived);
        }
        m_current[index] = ticket;
        desk.busy = true;
        desk.busySince = now;
        // A no-show keeps the desk busy for noShowMinutes and gets no Begin, which is how the
        // clinic learns at the next call that the client never came.
        if (Chance(queue.noShow)) {
            m_figures[desk.queue].noShows += counted ? 1 : 0;
            Schedule(now + m_model.noShowMinutes, false, index);
            return true;
        }
        m_clinic.Begin(index);
        desk.sendOn = Chance(queue.transfer);
        Schedule(now + ServiceTime(queue), false, index);
        return true;
    }

    // Tries the queue's idle desks in number order and stops at the first empty call: with three
    // idle desks and one client, the first takes it and the second ends the loop.
    void CallToIdle(int queue, double now) {
        for (int index : m_desksOf[queue]) {
            if (!m_desks[index].busy && !CallNext(index, now)) {
                return;  // nobody waits any more
            }
        }
    }

    const DayModel& m_model;
    Clinic& m_clinic;
    // One generator serves every draw in event order, so a different number of desks can change
    // the arrivals even under the same seed.
    std::mt19937_64 m_random;
    std::priority_queue<Happening, std::vector<Happening>, std::greater<Happening>> m_agenda;
    uint64_t m_order = 0;
    std::vector<Desk> m_desks;
    std::map<size_t, std::vector<int>> m_desksOf;
    std::map<std::string, int> m_index;                 // queue id -> index
    std::map<long, std::pair<double, int>> m_arrivals;  // waiting: (since, queue index)
    std::map<int, long> m_current;                      // by desk: its client
    std::vector<QueueDay> m_figures;
    std::vector<std::vector<double>> m_waits;
    std::vector<double> m_busy;  // desk minutes per queue
};

}  // namespace

std::vector<QueueDay> SimulateDay(const DayModel& model, Clinic& clinic, uint64_t seed) {
    return Day(model, clinic, seed).Run();
}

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
    // A single value has no spread to measure, so low and high stay at the mean.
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
    // For 4, 6 and 8 the mean is 6, freedom is 2 and t is kT[1] = 4.303; the deviation is 2, so
    // half is 4.303 * 2 / sqrt(3) = 4.97 and the interval 1.03 to 10.97.
    const size_t freedom = n - 1;
    const double t = freedom <= 30 ? kT[freedom - 1] : 1.96;
    const double half =
        t * std::sqrt(squares / static_cast<double>(n - 1)) / std::sqrt(static_cast<double>(n));
    estimate.low = estimate.mean - half;
    estimate.high = estimate.mean + half;
    return estimate;
}

}  // namespace sim
