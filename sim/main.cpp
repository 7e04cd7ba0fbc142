// varnet-sim: how long do patients wait, and how many desks does each queue need? Plays clinic
// days against the reference server (ServerClinic.h) and prints per queue the mean and 90th
// percentile wait and the desks' utilisation, each as a mean over independent days with its 95 %
// interval; beside exponential service it prints what queueing theory (Erlang C) expects.
//
//   varnet-sim --queue "id=01,name=Internal,arrivals=30,service=12,desks=7" --days 10
//   varnet-sim --queue "..." --target-wait 10   # the desks each queue needs
//
// A queue: id (digits) and arrivals (per hour), service (mean minutes), desks; optionally name,
// times=exponential|lognormal|fixed, cv (the lognormal's), noshow (share of called clients who do
// not come), transfer (share of served clients sent on) with to (the queue they go to);
// classes=id:rank:arrivals/... (priority patients besides the regular ones), interleave and aging
// (the queue's fairness rule), chosen (share who ask for one doctor), return (share of no-shows
// who come back) with returnwait (their mean minutes away) and returnafter (their place).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ErlangC.h"
#include "ServerClinic.h"
#include "Simulation.h"

namespace {

// The command line's values with their defaults. main fills them, copies hours, warmup and
// noShowMinutes into the DayModel, and hands the rest to Simulate, Print and TargetWait.
struct Options {
    std::string server = VARNET_QSERVER_PATH;
    std::vector<std::string> queues;
    int days = 10;
    uint64_t seed = 1;
    double hours = 8;
    double warmup = 0;
    double noShowMinutes = 2;
    // In minutes. At zero or below main skips the search and prints the figures for the desks as
    // given.
    double targetWait = 0;
};

// One "--queue" text into model; false with the reason in error.
bool ParseQueue(const std::string& text, sim::QueueModel& queue, std::string& error) {
    // Every key that is read is erased from here, so whatever remains at the end of the function
    // is a key nobody knows.
    std::map<std::string, std::string> fields;
    std::stringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) {
            error = "\"" + piece + "\" is not key=value";
            return false;
        }
        // The cut is at the first "=", so a value may hold more of them, but not a comma, which
        // ends the piece. A key given twice keeps its last value.
        fields[piece.substr(0, equals)] = piece.substr(equals + 1);
    }
    // Reads one key into value. An absent optional key leaves value alone, so the QueueModel's
    // default stands; an absent required one fails with the reason in error.
    const auto number = [&](const char* key, double& value, bool required) {
        auto it = fields.find(key);
        if (it == fields.end()) {
            if (required) {
                error = std::string("no ") + key + "=";
            }
            return !required;
        }
        char* end = nullptr;
        value = std::strtod(it->second.c_str(), &end);
        // strtod on an empty text stops at its end just as after a good number, so empty is tested
        // by itself. Text left after the number, as in "12min", fails too.
        if (it->second.empty() || *end != '\0') {
            error = std::string(key) + "=" + it->second + " is not a number";
            return false;
        }
        fields.erase(it);
        return true;
    };
    // Goes through number for the parsing and its errors, then wants no fraction: 7.5 becomes 7,
    // which differs from 7.5, and is refused. read starts from value so that an absent key gives
    // the default back unchanged.
    const auto whole = [&](const char* key, int& value, bool required) {
        double read = value;
        if (!number(key, read, required)) {
            return false;
        }
        value = static_cast<int>(read);
        if (value != read) {
            error = std::string(key) + "= is a whole number";
            return false;
        }
        return true;
    };
    // The chain stops at the first failure, so error names that key and the later ones are not
    // looked at.
    if (!number("arrivals", queue.arrivalsPerHour, true) ||
        !number("service", queue.meanServiceMinutes, true) || !whole("desks", queue.desks, true) ||
        !number("cv", queue.serviceCv, false) || !number("noshow", queue.noShow, false) ||
        !number("transfer", queue.transfer, false) ||
        !whole("interleave", queue.interleave, false) ||
        !whole("aging", queue.agingMinutes, false) || !number("chosen", queue.chosenShare, false) ||
        !number("return", queue.returnShare, false) ||
        !number("returnwait", queue.returnMinutes, false) ||
        !whole("returnafter", queue.returnAfter, false)) {
        return false;
    }
    if (fields.count("classes") != 0) {
        std::stringstream entries(fields["classes"]);
        std::string entry;
        while (std::getline(entries, entry, '/')) {
            sim::ClassModel priority;
            const size_t first = entry.find(':');
            // With no first colon there is no second either, so the one test of second below
            // covers both. In "elderly:1:5" first is 7 and second is 9.
            const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
            char* rankEnd = nullptr;
            char* arrivalsEnd = nullptr;
            if (second != std::string::npos) {
                priority.id = entry.substr(0, first);
                priority.rank =
                    static_cast<int>(std::strtol(entry.c_str() + first + 1, &rankEnd, 10));
                priority.arrivalsPerHour = std::strtod(entry.c_str() + second + 1, &arrivalsEnd);
            }
            // The rank must end exactly at the second colon and the arrivals at the end of the
            // entry. The order matters: arrivalsEnd is still null when there was no second colon,
            // and the first test then keeps it from being read. Arrivals left empty are caught by
            // size, since strtod would stop at the end without a complaint.
            if (second == std::string::npos || rankEnd != entry.c_str() + second ||
                second + 1 == entry.size() || *arrivalsEnd != '\0') {
                error = "classes=: \"" + entry + "\" is not id:rank:arrivals";
                return false;
            }
            queue.classes.push_back(priority);
        }
        fields.erase("classes");
    }
    // Reading an absent key this way puts an empty entry in the map; the erasing below removes it
    // again, or it would be reported as unknown. An absent id, name or to gives an empty string
    // and no error here.
    queue.id = fields["id"];
    queue.name = fields["name"];
    queue.transferTo = fields["to"];
    const std::string times = fields.count("times") ? fields["times"] : "exponential";
    for (const char* key : {"id", "name", "to", "times"}) {
        fields.erase(key);
    }
    if (times == "exponential") {
        queue.service = sim::ServiceTimes::kExponential;
    } else if (times == "lognormal") {
        queue.service = sim::ServiceTimes::kLognormal;
    } else if (times == "fixed") {
        queue.service = sim::ServiceTimes::kFixed;
    } else {
        error = "times=" + times + ": exponential, lognormal or fixed";
        return false;
    }
    // Has to come after all the reading and erasing. The map is sorted, so of several unknown keys
    // the alphabetically first is named.
    if (!fields.empty()) {
        error = "unknown key " + fields.begin()->first + "=";
        return false;
    }
    return true;
}

// One class's figures over all the days: the waits with their intervals, the calls as a plain
// mean.
struct ClassSummary {
    sim::Estimate meanWait;
    sim::Estimate p90Wait;
    double calledPerDay = 0;
};

// One queue's figures over all the days. The PerDay fields grow by each day's share while the days
// are played; the estimates are filled in after the last day.
struct Summary {
    sim::Estimate meanWait;
    sim::Estimate p90Wait;
    sim::Estimate utilisation;
    double calledPerDay = 0;
    double noShowsPerDay = 0;
    double returnedPerDay = 0;
    double transfersPerDay = 0;
    std::vector<ClassSummary> classes;    // the regular patients, then the model's classes
    double longestPassedOverMinutes = 0;  // over all days
};

// Plays the days against a server of its own; the summary per queue, or false with error.
bool Simulate(const Options& options, const sim::DayModel& model, std::vector<Summary>& summary,
              std::string& error) {
    // One clinic plays all the days in turn, so it must outlive the loop, and its ticket numbers
    // run on from day to day.
    sim::ServerClinic clinic(model);
    if (!clinic.Start(options.server, error)) {
        return false;
    }
    const size_t queues = model.queues.size();
    // By queue, then by day: means[q][day] is the queue's mean wait on that day. The days are kept
    // apart because Estimate95 needs their spread, not just their sum.
    std::vector<std::vector<double>> means(queues), p90s(queues), loads(queues);
    // By queue, by class: the days' figures.
    std::vector<std::vector<std::vector<double>>> classMeans(queues), classP90s(queues);
    summary.assign(queues, Summary());
    for (int day = 0; day < options.days; ++day) {
        // Each day has its own seed, counted up from the first: --seed 5 with 3 days plays 5, 6
        // and 7. Runs with neighbouring seeds therefore share days: ten days from seed 1 and ten
        // from seed 2 have nine in common.
        const std::vector<sim::QueueDay> figures =
            sim::SimulateDay(model, clinic, options.seed + static_cast<uint64_t>(day));
        // The Clinic's calls return no error, so a failure during the day shows only here. It is
        // tested before the day's figures are used, and one failed day ends the whole run.
        if (!clinic.Error().empty()) {
            error = clinic.Error();
            return false;
        }
        for (size_t q = 0; q < queues; ++q) {
            means[q].push_back(figures[q].meanWaitMinutes);
            p90s[q].push_back(figures[q].p90WaitMinutes);
            loads[q].push_back(figures[q].utilisation);
            // The cast keeps this from being a division of whole numbers: 5 calls on one of 10
            // days add 0.5, where size_t by int would add 0. Dividing as it adds, the sum is the
            // mean once the last day is in.
            summary[q].calledPerDay += static_cast<double>(figures[q].called) / options.days;
            summary[q].noShowsPerDay += static_cast<double>(figures[q].noShows) / options.days;
            summary[q].transfersPerDay += static_cast<double>(figures[q].transfers) / options.days;
            summary[q].returnedPerDay += static_cast<double>(figures[q].returned) / options.days;
            // The largest of the days and not their mean, because it is held against a bound that
            // one bad day would break.
            summary[q].longestPassedOverMinutes =
                std::max(summary[q].longestPassedOverMinutes, figures[q].longestPassedOverMinutes);
            const std::vector<sim::WaitFigures>& classes = figures[q].classes;
            // The first day makes the slots. On later days the size is the same, so resizing keeps
            // what the earlier days put in.
            classMeans[q].resize(classes.size());
            classP90s[q].resize(classes.size());
            summary[q].classes.resize(classes.size());
            for (size_t c = 0; c < classes.size(); ++c) {
                classMeans[q][c].push_back(classes[c].meanWaitMinutes);
                classP90s[q][c].push_back(classes[c].p90WaitMinutes);
                summary[q].classes[c].calledPerDay +=
                    static_cast<double>(classes[c].called) / options.days;
            }
        }
    }
    for (size_t q = 0; q < queues; ++q) {
        // One value per day goes in, not one per patient: waits within a day depend on each other,
        // and the interval holds for independent values.
        summary[q].meanWait = sim::Estimate95(means[q]);
        summary[q].p90Wait = sim::Estimate95(p90s[q]);
        summary[q].utilisation = sim::Estimate95(loads[q]);
        for (size_t c = 0; c < summary[q].classes.size(); ++c) {
            summary[q].classes[c].meanWait = sim::Estimate95(classMeans[q][c]);
            summary[q].classes[c].p90Wait = sim::Estimate95(classP90s[q][c]);
        }
    }
    return true;
}

// The mean with its interval in brackets. The scale turns a share into per cent: 0.85 with 0.8 to
// 0.9 at scale 100 gives "85.0 (80.0 to 90.0)".
std::string Range(const sim::Estimate& estimate, double scale = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f (%.1f to %.1f)", estimate.mean * scale,
                  estimate.low * scale, estimate.high * scale);
    return text;
}

// The same words that ParseQueue takes for times=. The switch has no default, so compilers can
// warn when a new enumerator is not handled; the exponential case leaves it for the return at the
// end.
const char* TimesName(sim::ServiceTimes times) {
    switch (times) {
        case sim::ServiceTimes::kLognormal:
            return "lognormal";
        case sim::ServiceTimes::kFixed:
            return "fixed";
        case sim::ServiceTimes::kExponential:
            break;
    }
    return "exponential";
}

// Whether queueing theory is about the queue's set-up: exponential service, every called client
// served, nobody sent on from it or to it, nobody asking for one doctor.
bool TheorySetUp(const sim::DayModel& model, const sim::QueueModel& queue) {
    // Priority classes are not tested here, since the two callers differ on them: Theory wants
    // none and PriorityTheory needs some.
    if (queue.service != sim::ServiceTimes::kExponential || queue.noShow > 0 ||
        queue.transfer > 0 || queue.chosenShare > 0) {
        return false;
    }
    // A queue that others send clients to gets more than its own random arrivals. A to= without a
    // transfer share sends nobody and does not count.
    for (const sim::QueueModel& other : model.queues) {
        if (other.transfer > 0 && other.transferTo == queue.id) {
            return false;
        }
    }
    return true;
}

// An infinite wait is the formula's answer when the desks cannot keep up with the arrivals. The
// words then serve as the format, and the number passed with them is ignored.
std::string Minutes(double wait) {
    char text[64];
    std::snprintf(text, sizeof text, std::isinf(wait) ? "grows all day" : "%.1f", wait);
    return text;
}

// What Erlang C expects of a queue of one class.
std::string Theory(const sim::DayModel& model, const sim::QueueModel& queue) {
    // The empty text tells Print to leave the theory line out.
    if (!TheorySetUp(model, queue) || !queue.classes.empty()) {
        return "";
    }
    // Both rates are per minute, so the wait comes out in minutes: 30 arrivals an hour are 0.5 a
    // minute, and a mean service of 12 minutes is a rate of 1/12.
    return Minutes(
        sim::MeanWaitMMc(queue.desks, queue.arrivalsPerHour / 60, 1 / queue.meanServiceMinutes));
}

// Cobham's per-class mean waits (by class: the regular patients first, then the model's), when
// the set-up is strict priority: distinct ranks, no interleave, no aging bound; else empty.
std::vector<double> PriorityTheory(const sim::DayModel& model, const sim::QueueModel& queue) {
    if (!TheorySetUp(model, queue) || queue.classes.empty() || queue.interleave > 0 ||
        queue.agingMinutes > 0) {
        return {};
    }
    // The index counts as in QueueDay::classes: 0 for the regular patients, c + 1 for the model's
    // class c. It goes along with the rank through the sort, so that the waits can be put back in
    // order below.
    std::vector<std::pair<int, size_t>> byRank = {{0, 0}};  // (rank, class index)
    for (size_t c = 0; c < queue.classes.size(); ++c) {
        byRank.emplace_back(queue.classes[c].rank, c + 1);
    }
    // Sorting from the back puts the highest rank first, the order in which PriorityWaitsMMc is
    // given the classes. Ranks 1 and 5 beside the regular patients become (5,2), (1,1), (0,0).
    std::sort(byRank.rbegin(), byRank.rend());
    std::vector<double> lambdas;
    for (size_t i = 0; i < byRank.size(); ++i) {
        // After the sort equal ranks are neighbours, so comparing each with the one before finds
        // them all.
        if (i > 0 && byRank[i].first == byRank[i - 1].first) {
            return {};  // equal ranks share one line: not the formula's classes
        }
        const size_t c = byRank[i].second;
        lambdas.push_back((c == 0 ? queue.arrivalsPerHour : queue.classes[c - 1].arrivalsPerHour) /
                          60);
    }
    const std::vector<double> ordered =
        sim::PriorityWaitsMMc(queue.desks, lambdas, 1 / queue.meanServiceMinutes);
    // Back from rank order to class order: with ranks 1 and 5 as above, ordered[0] is the wait of
    // rank 5 and goes to waits[2].
    std::vector<double> waits(byRank.size());
    for (size_t i = 0; i < byRank.size(); ++i) {
        waits[byRank[i].second] = ordered[i];
    }
    return waits;
}

void Print(const Options& options, const sim::DayModel& model,
           const std::vector<Summary>& summary) {
    // The text made for the warm-up is a temporary that lives until the whole printf statement
    // ends, so its c_str() holds while it is printed. The seed is cast because the type behind
    // uint64_t differs between platforms and %llu wants one.
    std::printf(
        "%d simulated days of %.1f open hours (seed %llu%s). Each figure is the mean "
        "over the days, with its 95 %% interval in brackets; waits in minutes.\n\n",
        options.days, model.openHours, static_cast<unsigned long long>(options.seed),
        model.warmupHours > 0
            ? (", the first " + std::to_string(model.warmupHours) + " h left out").c_str()
            : "");
    for (size_t q = 0; q < model.queues.size(); ++q) {
        const sim::QueueModel& queue = model.queues[q];
        const Summary& s = summary[q];
        std::printf("Queue %s%s%s: %d desks, %.1f arrivals an hour, %.1f min %s service\n",
                    queue.id.c_str(), queue.name.empty() ? "" : " ", queue.name.c_str(),
                    queue.desks, queue.arrivalsPerHour, queue.meanServiceMinutes,
                    TimesName(queue.service));
        std::printf(
            "  patients called a day    %.1f (no-shows %.1f, back again %.1f, sent on %.1f)\n",
            s.calledPerDay, s.noShowsPerDay, s.returnedPerDay, s.transfersPerDay);
        std::printf("  mean wait                %s\n", Range(s.meanWait).c_str());
        std::printf("  9 in 10 wait at most     %s\n", Range(s.p90Wait).c_str());
        std::printf("  desks busy (%%)           %s\n", Range(s.utilisation, 100).c_str());
        const std::string theory = Theory(model, queue);
        if (!theory.empty()) {
            std::printf("  theory (Erlang C)        mean wait %s in a steady day\n",
                        theory.c_str());
        }
        // Without priority classes the regular patients are everyone, and a class line would
        // repeat the figures above.
        if (queue.classes.empty()) {
            continue;
        }
        // Either empty or as long as s.classes and in the same order, so cobham[c] below belongs
        // to the class of that line.
        const std::vector<double> cobham = PriorityTheory(model, queue);
        for (size_t c = 0; c < s.classes.size(); ++c) {
            const ClassSummary& figures = s.classes[c];
            std::printf("  class %-18s %.1f called a day, mean wait %s, 9 in 10 at most %s%s\n",
                        c == 0 ? "regular" : queue.classes[c - 1].id.c_str(), figures.calledPerDay,
                        Range(figures.meanWait).c_str(), Range(figures.p90Wait).c_str(),
                        cobham.empty() ? "" : ("; theory (Cobham) " + Minutes(cobham[c])).c_str());
        }
        if (queue.agingMinutes > 0) {
            std::printf("  longest passed over      %.2f min (the aging bound: %d)\n",
                        s.longestPassedOverMinutes, queue.agingMinutes);
        }
    }
}

// The desks each queue needs for a mean wait under the target with 95 % confidence (the upper
// end of the interval), the other queues as given.
int TargetWait(const Options& options, const sim::DayModel& model) {
    std::printf(
        "Desks for a mean wait under %.1f minutes (the upper end of its 95 %% interval "
        "over %d days):\n",
        options.targetWait, options.days);
    for (size_t q = 0; q < model.queues.size(); ++q) {
        // A fresh copy for each queue: the desks tried for one do not carry over to the next,
        // which is again judged beside the desks given for the others.
        sim::DayModel trial = model;
        sim::QueueModel& queue = trial.queues[q];
        // The offered load, the number of desks kept busy on average: 30 arrivals an hour at 12
        // minutes are 0.5 * 12 = 6.
        const double offered = queue.arrivalsPerHour / 60 * queue.meanServiceMinutes;
        // Starts at the first whole number above the load, 7 for a load of 6 and 6 for a load of
        // 5.4, since with desks no more than the load the line keeps growing. queue refers into
        // trial, so counting up changes the model that is played. The loop ends only by the break
        // or the return.
        for (queue.desks = std::max(1, static_cast<int>(std::floor(offered)) + 1);; ++queue.desks) {
            std::vector<Summary> summary;
            std::string error;
            // The limit is tested first, so past 500 desks nothing is played and error stays
            // empty, which is how the message tells the two failures apart. It ends a search whose
            // target more desks do not reach.
            if (queue.desks > 500 || !Simulate(options, trial, summary, error)) {
                std::fprintf(stderr, "varnet-sim: queue %s: %s\n", queue.id.c_str(),
                             error.empty() ? "more than 500 desks" : error.c_str());
                return 1;
            }
            // All queues are played, but only this one is judged. The first count that passes is
            // the answer, as the search goes up one desk at a time; each trial starts from the
            // same seed.
            if (summary[q].meanWait.high < options.targetWait) {
                std::printf("  queue %s%s%s: %d desks: mean wait %s, desks busy %s %%\n",
                            queue.id.c_str(), queue.name.empty() ? "" : " ", queue.name.c_str(),
                            queue.desks, Range(summary[q].meanWait).c_str(),
                            Range(summary[q].utilisation, 100).c_str());
                break;
            }
        }
    }
    return 0;
}

}  // namespace

// Returns 2 when a queue or the model is refused and 1 when the run itself fails, with the reason
// on stderr.
int main(int argc, char** argv) {
    Options options;
    CLI::App app{
        "varnet-sim: clinic days played against the queue server: the waits and the "
        "desks' utilisation per queue"};
    // May be given several times. The order of the queues is kept in the model, and so in the
    // numbering of the desks and in the output.
    app.add_option("--queue", options.queues,
                   "a queue: id=01,arrivals=30,service=12,desks=7[,name=..][,times=exponential|"
                   "lognormal|fixed][,cv=0.5][,noshow=0.05][,transfer=0.1,to=02]"
                   "[,classes=elderly:1:5/emergency:5:1][,interleave=3][,aging=30][,chosen=0.1]"
                   "[,return=0.5,returnwait=15,returnafter=3]")
        ->required();
    // One day has no spread to make an interval from: Student's t needs at least one degree of
    // freedom, which is two days.
    app.add_option("--days", options.days, "independent days played (at least 2)")
        ->check(CLI::Range(2, 10000));
    app.add_option("--seed", options.seed, "the first day's seed; the same seed, the same days");
    app.add_option("--hours", options.hours, "open hours: arrivals until then");
    app.add_option("--warmup", options.warmup,
                   "hours at the start of a day left out of the figures");
    app.add_option("--no-show-wait", options.noShowMinutes,
                   "minutes a desk waits for a called client who does not come");
    app.add_option("--target-wait", options.targetWait,
                   "find the desks each queue needs for a mean wait under this many minutes");
    app.add_option("--server", options.server, "the varnet-qserver to play against");
    // The macro returns from main by itself on --help or a bad option, with the library's exit
    // code.
    CLI11_PARSE(app, argc, argv);

    sim::DayModel model;
    model.openHours = options.hours;
    model.warmupHours = options.warmup;
    model.noShowMinutes = options.noShowMinutes;
    for (const std::string& text : options.queues) {
        sim::QueueModel queue;
        std::string error;
        if (!ParseQueue(text, queue, error)) {
            std::fprintf(stderr, "varnet-sim: --queue %s: %s\n", text.c_str(), error.c_str());
            return 2;
        }
        model.queues.push_back(queue);
    }
    // Checked once all the queues are in, because a queue may send clients to one given after it.
    // SimulateDay requires a model that passes.
    const std::string invalid = sim::CheckModel(model);
    if (!invalid.empty()) {
        std::fprintf(stderr, "varnet-sim: %s\n", invalid.c_str());
        return 2;
    }
    if (options.targetWait > 0) {
        return TargetWait(options, model);
    }
    std::vector<Summary> summary;
    std::string error;
    if (!Simulate(options, model, summary, error)) {
        std::fprintf(stderr, "varnet-sim: %s\n", error.c_str());
        return 1;
    }
    Print(options, model, summary);
    return 0;
}
