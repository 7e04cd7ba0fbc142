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
// not come), transfer (share of served clients sent on) with to (the queue they go to).
#include <CLI/CLI.hpp>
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

// The command line's values, with the defaults used when an option is absent. A targetWait of 0 or
// less means the plain report; above 0, main searches for desk numbers instead.
struct Options {
    std::string server = VARNET_QSERVER_PATH;
    std::vector<std::string> queues;
    int days = 10;
    uint64_t seed = 1;
    double hours = 8;
    double warmup = 0;
    double noShowMinutes = 2;
    double targetWait = 0;
};

// One "--queue" text into model; false with the reason in error.
bool ParseQueue(const std::string& text, sim::QueueModel& queue, std::string& error) {
    std::map<std::string, std::string> fields;
    std::stringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        // The text is cut at the first equals sign, so a value may contain another one, but no
        // value can contain a comma. A key given twice keeps its last value, and an empty piece
        // between two commas is refused here.
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) {
            error = "\"" + piece + "\" is not key=value";
            return false;
        }
        fields[piece.substr(0, equals)] = piece.substr(equals + 1);
    }
    // Reads one numeric field and removes it from the map, so that what is left at the end can be
    // reported as unknown. A missing optional key succeeds and leaves value alone, which keeps the
    // default in QueueModel, such as a cv of 1.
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
        // strtod stops at the first character it cannot use, so "12x" leaves end on the x and
        // fails. Empty text needs its own test, because end would then already be at the
        // terminator and the value 0.
        if (it->second.empty() || *end != '\0') {
            error = std::string(key) + "=" + it->second + " is not a number";
            return false;
        }
        fields.erase(it);
        return true;
    };
    double desks = 0;
    // The chain stops at the first field that fails, so error tells of that one.
    if (!number("arrivals", queue.arrivalsPerHour, true) ||
        !number("service", queue.meanServiceMinutes, true) || !number("desks", desks, true) ||
        !number("cv", queue.serviceCv, false) || !number("noshow", queue.noShow, false) ||
        !number("transfer", queue.transfer, false)) {
        return false;
    }
    // The cast drops the fraction and the comparison notices it: 2.5 becomes 2, which differs from
    // 2.5.
    queue.desks = static_cast<int>(desks);
    if (queue.desks != desks) {
        error = "desks= is a whole number";
        return false;
    }
    // Absent keys read as empty text here. A missing id is then refused by CheckModel, and so is a
    // missing to when transfer is above 0.
    queue.id = fields["id"];
    queue.name = fields["name"];
    queue.transferTo = fields["to"];
    // count tells a missing key from an empty one: without times= the service is exponential,
    // while "times=" with nothing after it is an error.
    const std::string times = fields.count("times") ? fields["times"] : "exponential";
    // The lookups above also created entries for absent keys, so all four are erased before the
    // check for unknown ones.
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
    if (!fields.empty()) {
        error = "unknown key " + fields.begin()->first + "=";
        return false;
    }
    return true;
}

// One queue's results over all days played: the estimates carry an interval, the three counts are
// plain averages per day.
struct Summary {
    sim::Estimate meanWait;
    sim::Estimate p90Wait;
    sim::Estimate utilisation;
    double calledPerDay = 0;
    double noShowsPerDay = 0;
    double transfersPerDay = 0;
};

// Plays the days against a server of its own; the summary per queue, or false with error.
bool Simulate(const Options& options, const sim::DayModel& model, std::vector<Summary>& summary,
              std::string& error) {
    // Each call starts a server of its own, which ends with clinic when this function returns; the
    // days within the call share it.
    sim::ServerClinic clinic(model);
    if (!clinic.Start(options.server, error)) {
        return false;
    }
    const size_t queues = model.queues.size();
    std::vector<std::vector<double>> means(queues), p90s(queues), loads(queues);
    summary.assign(queues, Summary());
    for (int day = 0; day < options.days; ++day) {
        // Day number n, counted from 0, gets seed + n, so a single day can be played again by its
        // own seed. Runs of 10 days with seeds 1 and 2 therefore share nine seeds.
        const std::vector<sim::QueueDay> figures =
            sim::SimulateDay(model, clinic, options.seed + static_cast<uint64_t>(day));
        // Checked after each day because a failed call looks to the simulation like an empty
        // queue: the day still ends normally, but its figures mean nothing.
        if (!clinic.Error().empty()) {
            error = clinic.Error();
            return false;
        }
        // Every day weighs the same, however many clients it had; a day on which a queue counted
        // no call enters with a wait of 0.
        for (size_t q = 0; q < queues; ++q) {
            means[q].push_back(figures[q].meanWaitMinutes);
            p90s[q].push_back(figures[q].p90WaitMinutes);
            loads[q].push_back(figures[q].utilisation);
            summary[q].calledPerDay += static_cast<double>(figures[q].called) / options.days;
            summary[q].noShowsPerDay += static_cast<double>(figures[q].noShows) / options.days;
            summary[q].transfersPerDay += static_cast<double>(figures[q].transfers) / options.days;
        }
    }
    for (size_t q = 0; q < queues; ++q) {
        summary[q].meanWait = sim::Estimate95(means[q]);
        summary[q].p90Wait = sim::Estimate95(p90s[q]);
        summary[q].utilisation = sim::Estimate95(loads[q]);
    }
    return true;
}

// Formats an estimate with one decimal; a scale of 100 turns a utilisation of 0.85 into 85.0. The
// lower end is printed as computed, so it can be negative when few days differ much.
std::string Range(const sim::Estimate& estimate, double scale = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f (%.1f to %.1f)", estimate.mean * scale,
                  estimate.low * scale, estimate.high * scale);
    return text;
}

// The exponential case leaves the switch for the final return. Without a default label, a compiler
// that warns about unhandled enumerators can point here when one is added.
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

// What Erlang C expects of a queue, when its set-up is one the formula is about: exponential
// service, every called client served, nobody sent on from it or to it.
std::string Theory(const sim::DayModel& model, const sim::QueueModel& queue) {
    if (queue.service != sim::ServiceTimes::kExponential || queue.noShow > 0 ||
        queue.transfer > 0) {
        return "";
    }
    // Clients sent here from another queue come on top of arrivalsPerHour, so the formula would be
    // given too low a rate.
    for (const sim::QueueModel& other : model.queues) {
        if (other.transfer > 0 && other.transferTo == queue.id) {
            return "";
        }
    }
    // Both rates are per minute, which makes the wait minutes too: 30 an hour and 12 minutes of
    // service give 0.5 arrivals and 1/12 services a minute, a load of 6 desks.
    const double wait =
        sim::MeanWaitMMc(queue.desks, queue.arrivalsPerHour / 60, 1 / queue.meanServiceMinutes);
    char text[64];
    // An infinite wait selects a format without a conversion; printf then ignores the extra
    // argument.
    std::snprintf(text, sizeof text, std::isinf(wait) ? "grows all day" : "%.1f", wait);
    return text;
}

void Print(const Options& options, const sim::DayModel& model,
           const std::vector<Summary>& summary) {
    // The temporary string behind c_str() lives until the whole printf call is done, so the
    // pointer stays valid. The seed is cast because the type behind uint64_t differs between
    // platforms, while %llu needs unsigned long long.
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
        std::printf("  patients called a day    %.1f (no-shows %.1f, sent on %.1f)\n",
                    s.calledPerDay, s.noShowsPerDay, s.transfersPerDay);
        std::printf("  mean wait                %s\n", Range(s.meanWait).c_str());
        std::printf("  9 in 10 wait at most     %s\n", Range(s.p90Wait).c_str());
        std::printf("  desks busy (%%)           %s\n", Range(s.utilisation, 100).c_str());
        const std::string theory = Theory(model, queue);
        if (!theory.empty()) {
            std::printf("  theory (Erlang C)        mean wait %s in a steady day\n",
                        theory.c_str());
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
        // Each search starts from a fresh copy of the model, so the desks found for one queue are
        // not used when the next is sized.
        sim::DayModel trial = model;
        sim::QueueModel& queue = trial.queues[q];
        const double offered = queue.arrivalsPerHour / 60 * queue.meanServiceMinutes;
        // The search starts at the first whole number above the offered load, since with fewer
        // desks work comes in at least as fast as it is done. At 30 an hour and 12 minutes the
        // load is 6, so it starts at 7. Clients sent on from other queues are not in this load;
        // the loop makes up for them by adding desks.
        for (queue.desks = std::max(1, static_cast<int>(std::floor(offered)) + 1);; ++queue.desks) {
            std::vector<Summary> summary;
            std::string error;
            // The limit is tested first, so no server is started beyond 500 desks, and error is
            // still empty then, which selects the message. CheckModel has the same limit but does
            // not see these trials.
            if (queue.desks > 500 || !Simulate(options, trial, summary, error)) {
                std::fprintf(stderr, "varnet-sim: queue %s: %s\n", queue.id.c_str(),
                             error.empty() ? "more than 500 desks" : error.c_str());
                return 1;
            }
            // The upper end has to be under the target, not just the mean: for a target of 10, a
            // mean of 9 with an interval up to 11 gets another desk.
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

// Returns 2 when a queue text or the model is refused, 1 when a simulation or a search fails, and
// 0 after a complete run.
int main(int argc, char** argv) {
    Options options;
    CLI::App app{
        "varnet-sim: clinic days played against the queue server: the waits and the "
        "desks' utilisation per queue"};
    app.add_option("--queue", options.queues,
                   "a queue: id=01,arrivals=30,service=12,desks=7[,name=..][,times=exponential|"
                   "lognormal|fixed][,cv=0.5][,noshow=0.05][,transfer=0.1,to=02]")
        ->required();
    // At least two days are required because one day gives an interval of no width, which would
    // pass for certainty in the report and in the search.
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
    // The macro returns from main by itself when the arguments do not parse or help was asked for.
    CLI11_PARSE(app, argc, argv);

    sim::DayModel model;
    model.openHours = options.hours;
    model.warmupHours = options.warmup;
    model.noShowMinutes = options.noShowMinutes;
    // The order of the --queue options becomes the order of the model, and with it the numbering
    // of the desks and the order of the output.
    for (const std::string& text : options.queues) {
        sim::QueueModel queue;
        std::string error;
        if (!ParseQueue(text, queue, error)) {
            std::fprintf(stderr, "varnet-sim: --queue %s: %s\n", text.c_str(), error.c_str());
            return 2;
        }
        model.queues.push_back(queue);
    }
    // Must come before either kind of run, since SimulateDay requires a model that passes this
    // check.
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
