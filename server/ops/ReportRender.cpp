// The four renderers of the report's model (Report.h): they format, they compute no figure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "http/Html.h"
#include "i18n/Catalog.h"
#include "i18n/DisplayWidth.h"
#include "ops/Report.h"

namespace qserver {
namespace {

using i18n::Language;
using i18n::Translate;

// The name of a queue or worker id: the configuration's, else the one the store kept; empty
// when neither knows one.
class Names {
public:
    // The report is read only while constructing: its rows are copied into m_stored, whereas
    // config is kept as a pointer, so it must outlive this object. config may be null, and then
    // the stored names alone answer.
    Names(const Config* config, const Report& report) : m_config(config) {
        for (const NameRow& row : report.storedNames) {
            // Assignment through operator[] means that of two rows with the same kind and id the
            // later one wins.
            m_stored[{row.kind, row.id}] = row.name;
        }
    }
    std::string Queue(const std::string& id) const {
        // A queue that is configured with an empty name counts as unnamed here, so the stored name
        // still gets its chance.
        const QueueConfig* queue = m_config ? m_config->FindQueue(id) : nullptr;
        return queue && !queue->name.empty() ? queue->name : Stored("queue", id);
    }
    std::string Worker(const std::string& id) const {
        const WorkerConfig* worker = m_config ? m_config->FindWorker(id) : nullptr;
        return worker && !worker->name.empty() ? worker->name : Stored("worker", id);
    }
    // A priority class's name in the site's language (else in its other one), from the
    // configuration, else as the store kept it; the regular patients' in language.
    std::string Class(const std::string& id, Language language) const {
        if (id.empty()) {
            // TRANSLATORS: the patients of no priority class, in the report's table of classes.
            return Translate(language, "regular");
        }
        const PriorityClassConfig* found = m_config ? m_config->FindPriorityClass(id) : nullptr;
        // A configured class is answered straight from NameIn, without the test for an empty name
        // that Queue and Worker make. The language argument plays no part here: it only decides
        // the word for the empty id above.
        return found ? found->NameIn(m_config->language) : Stored("class", id);
    }

private:
    std::string Stored(const char* kind, const std::string& id) const {
        // The kinds asked for are "queue", "worker" and "class"; a row of storedNames is found
        // only if its kind is spelled the same way.
        const auto it = m_stored.find({kind, id});
        return it == m_stored.end() ? std::string() : it->second;
    }

    // Not owned, and may be null: each method tests it before looking anything up.
    const Config* m_config;
    // Keyed by kind and id together, so that a queue and a worker sharing an id keep separate
    // names.
    std::map<std::pair<std::string, std::string>, std::string> m_stored;
};

// at in local time as strftime's format says.
std::string LocalTime(time_t at, const char* format) {
    struct tm fields {};
    // The _r form fills the caller's struct; plain localtime would hand back a buffer shared by
    // the whole process, which another thread could overwrite.
    localtime_r(&at, &fields);
    char text[64];
    // strftime returns 0 when the text does not fit, and the buffer's content is then unspecified,
    // so an empty string is returned instead of reading it.
    return std::strftime(text, sizeof(text), format, &fields) > 0 ? text : "";
}

std::string IsoTime(time_t at) {
    // Zero stands for "no time" and becomes an empty string, not 1970. The text is local time and
    // carries no zone offset.
    return at == 0 ? std::string() : LocalTime(at, "%Y-%m-%dT%H:%M:%S");
}

// The hours of the report are named by their clock time; with the date when they span days.
bool SpansDays(const Report& report) {
    // Compares the local dates of the first and the last hour in the map, so 23:00 and the
    // following 00:00 already span days. The emptiness test has to come first, since begin() and
    // rbegin() of an empty map must not be dereferenced.
    return !report.byHour.empty() && LocalTime(report.byHour.begin()->first, "%F") !=
                                         LocalTime(report.byHour.rbegin()->first, "%F");
}

std::string HourLabel(const Report& report, time_t hour) {
    // The choice depends on the whole report and not on this hour, so the labels of one chart
    // share one form: "14:00" within a day, "03-05 14:00" across several.
    return LocalTime(hour, SpansDays(report) ? "%m-%d %H:00" : "%H:00");
}

// What the report covers, in words: its days (inclusive), or every day kept.
std::string RangeText(const ReportRange& range, Language language) {
    // A bound of zero is an open end, and its empty text selects the wording below.
    const std::string from = range.from == 0 ? "" : LocalTime(range.from, "%F");
    // range.to is the first moment after the range, so one second is taken off to name the last
    // day covered. A range from midnight on 1 March to midnight on 2 March gives 1 March for both
    // ends.
    const std::string to = range.to == 0 ? "" : LocalTime(range.to - 1, "%F");
    if (from.empty()) {
        return to.empty() ? Translate(language, "every day kept")
                          : Translate(language, "the days kept up to {to}", {{"to", to}});
    }
    if (to.empty()) {
        return Translate(language, "the days kept from {from}", {{"from", from}});
    }
    // Equal ends mean a single day, which is written as one bare date.
    return from == to ? from : Translate(language, "{from} to {to}", {{"from", from}, {"to", to}});
}

// Gives 0 for no scores, which avoids dividing 0 by 0. That 0 could be mistaken for a real mean,
// so the callers test for emptiness themselves and write "-", a blank or null.
double MeanScore(const std::vector<int>& scores) {
    double sum = 0;
    for (int score : scores) {
        sum += score;
    }
    return scores.empty() ? 0 : sum / static_cast<double>(scores.size());
}

std::string Duration(double seconds) {
    // Rounds to whole seconds before splitting: 119.6 becomes 120 and then "2:00", whereas
    // rounding the remainder by itself could print "1:60". Hours are not split off, so 3725
    // seconds read "62:05".
    const long total = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof(text), "%ld:%02ld", total / 60, total % 60);
    return text;
}

// The format must take exactly one double, since printf's arguments are not checked against it
// here. Text beyond 63 characters would be cut.
std::string Number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// ---- text

// A column of a text table: its width in display columns; text to the left, numbers to the right.
struct Column {
    size_t width;
    // True pads on the right, so the text starts at the column's left edge; false pads on the
    // left, so that the last digits line up.
    bool left;
};

// One line of a table: each cell padded to its column (a cell wider than it is kept whole),
// the columns one space apart.
std::string TextRow(const std::vector<Column>& columns, const std::vector<std::string>& cells) {
    // Cells are matched to columns by position, so columns must have at least as many entries as
    // cells. With columns {8, left} and {8, right}, the cells "5" and "12" become "5", seven
    // spaces, the separating space, six spaces and "12".
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        line += i ? " " : "";
        line += columns[i].left ? i18n::PadRight(cells[i], columns[i].width)
                                : i18n::PadLeft(cells[i], columns[i].width);
    }
    return line + "\n";
}

// The names' column: a longer name is cut, so that the columns after it stay in line.
constexpr size_t kNameColumns = 20;

std::string TableName(const std::string& name) {
    // The limit counts display columns and not bytes, as the padding in TextRow does; the two must
    // agree for the table to line up.
    return i18n::TruncateToWidth(name, kNameColumns);
}

// Shared by the worker and queue tables: name turns a row's id into the name to show, which is the
// only thing that differs between them besides title and rows. It is called during this function
// only, so it may hold references to the caller's locals.
void AppendTable(std::string& out, const std::string& title,
                 const std::map<std::string, Figures>& rows,
                 const std::function<std::string(const std::string&)>& name, Language language) {
    // One entry per cell, in the order of the headings and of the rows below; adding a column
    // means changing all three together.
    const std::vector<Column> columns = {{8, true},  {kNameColumns, true}, {6, false}, {9, false},
                                         {9, false}, {9, false},           {9, false}, {6, false}};
    out += title + "\n";
    out += TextRow(columns, {Translate(language, "id"), Translate(language, "name"),
                             Translate(language, "served"), Translate(language, "mean wait"),
                             Translate(language, "p90 wait"), Translate(language, "mean srv"),
                             Translate(language, "p90 srv"), Translate(language, "score")});
    for (const auto& [id, f] : rows) {
        // A dash tells "no score given" apart from a mean that really is 0.
        const std::string score = f.scores.empty() ? "-" : Number("%.2f", MeanScore(f.scores));
        out += TextRow(columns,
                       {id, TableName(name(id)), std::to_string(f.served), Duration(Mean(f.waits)),
                        Duration(Percentile90(f.waits)), Duration(Mean(f.services)),
                        Duration(Percentile90(f.services)), score});
    }
}

// The table of classes is shown where classes are in use: the site has some, or the range has
// tickets of one.
bool ShowsClasses(const Report& report, const Config* config) {
    // Either condition is enough. An entry of byClass with an empty id stands for the regular
    // patients and does not count as a class: without configured classes, a report holding only
    // that entry shows no table.
    return (config && !config->priorityClasses.empty()) ||
           std::any_of(report.byClass.begin(), report.byClass.end(),
                       [](const auto& entry) { return !entry.first.empty(); });
}

// Separate from AppendTable because the rows carry other figures (calls and missed, no service
// times or scores) and because the name lookup also needs the language.
void AppendClassTable(std::string& out, const Report& report, const Names& names,
                      Language language) {
    const std::vector<Column> columns = {{8, true},  {kNameColumns, true}, {6, false}, {9, false},
                                         {9, false}, {6, false},           {6, false}};
    out += Translate(language, "Per priority class") + "\n";
    out += TextRow(columns, {Translate(language, "id"), Translate(language, "name"),
                             Translate(language, "calls"), Translate(language, "mean wait"),
                             Translate(language, "p90 wait"), Translate(language, "served"),
                             Translate(language, "missed")});
    for (const auto& [id, f] : report.byClass) {
        // The number of calls is the number of waits collected, so the mean and the percentile
        // beside it rest on exactly that many values.
        out += TextRow(columns,
                       {id, TableName(names.Class(id, language)), std::to_string(f.waits.size()),
                        Duration(Mean(f.waits)), Duration(Percentile90(f.waits)),
                        std::to_string(f.served), std::to_string(f.missed)});
    }
}

// ---- CSV

std::string CsvField(const std::string& text) {
    std::string field = text;
    // A spreadsheet may take a field that begins with one of these characters for a formula; a
    // leading apostrophe makes it plain text. The emptiness test guards field[0]. As a result an
    // id such as "-5" is written as '-5.
    if (!field.empty() && std::string("=+-@\t\r").find(field[0]) != std::string::npos) {
        field.insert(0, "'");
    }
    // Only a comma, a quote or a line break forces quoting. The test runs on the field with its
    // apostrophe already in place, so the apostrophe ends up inside the quotes.
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        return field;
    }
    std::string quoted = "\"";
    for (char ch : field) {
        // A quote inside a quoted field is doubled. The text =A1,"x" first becomes '=A1,"x" and
        // then "'=A1,""x""".
        quoted += ch == '"' ? "\"\"" : std::string(1, ch);
    }
    return quoted + "\"";
}

// Joins the fields as they are, so text that may need quoting must have been through CsvField
// already. Numbers and fixed time formats contain nothing to quote and are passed directly.
void CsvRow(std::string& out, const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        out += (i ? "," : "") + fields[i];
    }
    // CSV lines end in CR LF, on every platform.
    out += "\r\n";
}

// The row of a worker or a queue: fourteen fields in the order of the heading row that
// FormatReportCsv writes. Arrivals and missed stay blank, as Figures rows do not report them here.
// section, id and name are expected raw; escaping them beforehand would quote them twice.
std::vector<std::string> CsvFigures(const std::string& section, const std::string& id,
                                    const std::string& name, const Figures& f) {
    return {CsvField(section),
            CsvField(id),
            CsvField(name),
            "",
            std::to_string(f.served),
            std::to_string(f.notServed),
            std::to_string(f.waits.size()),
            Number("%.1f", Mean(f.waits)),
            Number("%.1f", Percentile90(f.waits)),
            Number("%.1f", Mean(f.services)),
            Number("%.1f", Percentile90(f.services)),
            std::to_string(f.scores.size()),
            f.scores.empty() ? "" : Number("%.2f", MeanScore(f.scores)),
            ""};
}

// ---- JSON

nlohmann::ordered_json JsonFigures(const std::string& id, const std::string& name,
                                   const Figures& f) {
    // ordered_json keeps the keys in the order they are assigned; the plain json type would sort
    // them by name.
    nlohmann::ordered_json row;
    row["id"] = id;
    row["name"] = name;
    row["served"] = f.served;
    row["notServed"] = f.notServed;
    row["calls"] = f.waits.size();
    row["meanWaitSeconds"] = Mean(f.waits);
    row["p90WaitSeconds"] = Percentile90(f.waits);
    row["meanServiceSeconds"] = Mean(f.services);
    row["p90ServiceSeconds"] = Percentile90(f.services);
    row["scores"] = f.scores.size();
    // A default-constructed value is JSON's null, so a reader can tell "no scores" from a mean of
    // 0. The key itself is present either way.
    row["meanScore"] =
        f.scores.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(MeanScore(f.scores));
    return row;
}

// ---- HTML

struct Series {
    // Shown in each bar's title and, when the chart has several series, in the legend.
    std::string name;
    // Written into the class attribute as it is, so it has to be a plain word, and kStyle needs a
    // .bar and a .key rule for it to have a colour.
    std::string kind;  // the bars' class beside "bar" (their colour)
    // Parallel to the chart's labels: values[i] is drawn in the group of labels[i].
    std::vector<double> values;
};

// The value axis of a chart: from 0 to top in ticks of step, a round number (1, 2 or 5 times a
// power of ten) that gives at most five ticks; whole: a count, so no tick between two numbers.
struct Axis {
    // The value at the upper edge of the plot, a multiple of step; NiceAxis keeps it above 0
    // because BarChart divides by it.
    double top;
    double step;
};

Axis NiceAxis(double largest, bool whole) {
    // With nothing above 0 the logarithm below would have no finite result, so an empty chart gets
    // an axis from 0 to 1.
    if (largest <= 0) {
        return {1, 1};
    }
    // The smallest step that covers the largest value in five steps. It is then raised to the next
    // round number: for 37 raw is 7.4 and magnitude 1, none of 1, 2 and 5 reaches 7.4, so step
    // stays at 10 and the axis ends at 40.
    const double raw = largest / 5;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    // The fallback when raw lies above 5 times its magnitude: the next power of ten, which is at
    // least raw because raw is less than 10 times magnitude.
    double step = 10 * magnitude;
    for (double factor : {1.0, 2.0, 5.0}) {
        if (factor * magnitude >= raw) {
            step = factor * magnitude;
            break;
        }
    }
    if (whole) {
        // For a largest count of 2, raw is 0.4 and the step would be 0.5; it is raised to 1,
        // giving ticks at 0, 1 and 2.
        step = std::max(step, 1.0);
    }
    // Rounds up to a full step so that the tallest bar fits. The small subtraction absorbs
    // floating-point error: a quotient a hair above 3 would otherwise be rounded to 4 and add an
    // empty step at the top.
    return {std::ceil(largest / step - 1e-9) * step, step};
}

// At most 16 display columns of a label (cut between two characters, with an ellipsis; a Chinese
// character takes two): an axis label stays on the chart; the whole name is in the bar's title
// and in the tables.
std::string ShortLabel(const std::string& label) {
    constexpr size_t kColumns = 16;
    // Cuts to 15 columns because the ellipsis takes the sixteenth; a label of exactly 16 columns
    // is kept whole.
    return i18n::DisplayWidth(label) <= kColumns
               ? label
               : i18n::TruncateToWidth(label, kColumns - 1) + "\u2026";
}

// A bar chart drawn as inline SVG: one group of bars per label, one bar per series with a value
// above 0 (an empty hour draws none); each bar holds its label and value in a <title>. value
// writes a value for the axis and the titles; whole: the values are counts (NiceAxis).
std::string BarChart(const std::string& id, const std::string& title,
                     const std::vector<std::string>& labels, const std::vector<Series>& series,
                     const std::function<std::string(double)>& value, bool whole,
                     Language language) {
    // Only the title is escaped; id goes into the attribute as it is, so callers pass fixed names
    // made of letters and hyphens.
    const std::string caption = "<figure class=\"chart\" id=\"" + id + "\"><figcaption>" +
                                http::HtmlEscape(title) + "</figcaption>\n";
    // Without labels there is no plot to scale, but the figure keeps its id and caption, so the
    // page has the same charts whatever the report holds.
    if (labels.empty()) {
        return caption + "<p class=\"empty\">" +
               http::HtmlEscape(Translate(language, "Nothing in this stretch.")) +
               "</p></figure>\n";
    }
    // Margins around the plot, in SVG units: room on the left for the tick texts and at the bottom
    // for the slanted labels.
    constexpr double kLeft = 64, kTop = 16, kPlotHeight = 180, kBottom = 80;
    // Bars are narrower when several share a group. Two series give groups of 14 * 2 + 12 = 40
    // units, a single one gives 22 + 12 = 34; the 12 is the gap between groups.
    const double barWidth = series.size() > 1 ? 14 : 22;
    const double groupWidth = barWidth * static_cast<double>(series.size()) + 12;
    // Grows with the number of groups but stays at 360 or more, so a chart with one or two bars
    // still has a usable plot. 24 hours with two series need 64 + 16 + 40 * 24 = 1040 units.
    const double width =
        std::max(360.0, kLeft + 16 + groupWidth * static_cast<double>(labels.size()));
    const double height = kTop + kPlotHeight + kBottom;
    // All series share one axis, so the maximum is taken over all of them; starting at 0 keeps it
    // usable when the values are all 0.
    double largest = 0;
    for (const Series& s : series) {
        for (double v : s.values) {
            largest = std::max(largest, v);
        }
    }
    const Axis axis = NiceAxis(largest, whole);
    const double top = axis.top;
    // The width attribute equals the viewBox width, so a unit is one pixel until the style sheet's
    // max-width shrinks the drawing to its column.
    std::string svg = caption + "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                      Number("%.0f", width) + " " + Number("%.0f", height) + "\" width=\"" +
                      Number("%.0f", width) + "\" role=\"img\" aria-label=\"" +
                      http::HtmlEscape(title) + "\">\n";
    // SVG's y grows downward, so a value is drawn by subtracting its height from the baseline.
    const double baseline = kTop + kPlotHeight;
    // Adding up steps such as 0.1 drifts slightly, so the bound lies half a step beyond top; a
    // plain v <= top could lose the last tick. Half a step is too little to let in another one.
    for (double v = 0; v <= top + axis.step / 2; v += axis.step) {
        // With top at 40, the tick for 10 lies 180 * 10 / 40 = 45 units above the baseline at 196,
        // at y = 151. NiceAxis returns a top above 0, so the division holds for an empty chart
        // too.
        const double y = baseline - kPlotHeight * v / top;
        // The grid is written before the bars because SVG paints in document order; later it would
        // run across them. The text sits 4 units below its line's y, since y sets the text's
        // baseline and not its middle.
        svg += "<line class=\"grid\" x1=\"" + Number("%.1f", kLeft) + "\" y1=\"" +
               Number("%.1f", y) + "\" x2=\"" + Number("%.1f", width - 8) + "\" y2=\"" +
               Number("%.1f", y) + "\"/><text class=\"tick\" x=\"" + Number("%.1f", kLeft - 6) +
               "\" y=\"" + Number("%.1f", y + 4) + "\" text-anchor=\"end\">" +
               http::HtmlEscape(value(v)) + "</text>\n";
    }
    for (size_t i = 0; i < labels.size(); ++i) {
        const double x0 = kLeft + 8 + groupWidth * static_cast<double>(i);
        for (size_t k = 0; k < series.size(); ++k) {
            // A series with fewer values than there are labels counts as 0 for the rest instead of
            // being read past its end.
            const double v = i < series[k].values.size() ? series[k].values[i] : 0;
            // Only the bar is skipped: its place in the group stays free and the group's label is
            // still drawn below, so the groups keep an even spacing.
            if (v <= 0) {
                continue;
            }
            const double h = kPlotHeight * v / top;
            // The rectangle starts at its top edge and reaches down to the baseline. It is 2 units
            // narrower than its slot, which leaves a gap between neighbouring bars. The title
            // holds the full label, since the one under the axis may be shortened.
            svg += "<rect class=\"bar " + series[k].kind + "\" x=\"" +
                   Number("%.1f", x0 + barWidth * static_cast<double>(k)) + "\" y=\"" +
                   Number("%.1f", baseline - h) + "\" width=\"" + Number("%.1f", barWidth - 2) +
                   "\" height=\"" + Number("%.1f", h) + "\"><title>" +
                   http::HtmlEscape(labels[i] + ": " + series[k].name + " " + value(v)) +
                   "</title></rect>\n";
        }
        // The middle of the group's bars, leaving out the gap after them: with two series, 14
        // units from x0.
        const double cx = x0 + barWidth * static_cast<double>(series.size()) / 2;
        // The text ends at this point and is turned 40 degrees about it, so a label runs down to
        // the left from under its group and does not collide with its neighbours.
        svg += "<text class=\"label\" x=\"" + Number("%.1f", cx) + "\" y=\"" +
               Number("%.1f", baseline + 14) + "\" text-anchor=\"end\" transform=\"rotate(-40 " +
               Number("%.1f", cx) + " " + Number("%.1f", baseline + 14) + ")\">" +
               http::HtmlEscape(ShortLabel(labels[i])) + "</text>\n";
    }
    // Drawn after the bars so that the base line stays visible over their lower edges.
    svg += "<line class=\"axis\" x1=\"" + Number("%.1f", kLeft) + "\" y1=\"" +
           Number("%.1f", baseline) + "\" x2=\"" + Number("%.1f", width - 8) + "\" y2=\"" +
           Number("%.1f", baseline) + "\"/>\n</svg>\n";
    // With one series the caption already says what the bars are, so a legend is written only for
    // two or more.
    if (series.size() > 1) {
        svg += "<p class=\"legend\">";
        for (const Series& s : series) {
            svg += "<span class=\"key " + s.kind + "\"></span>" + http::HtmlEscape(s.name) + " ";
        }
        svg += "</p>";
    }
    return svg + "</figure>\n";
}

// The charts of waits are drawn in minutes.
std::function<std::string(double)> Minutes(Language language) {
    // The language is captured by value, because the returned function is used after this call has
    // ended. The argument must already be in minutes; %.4g keeps four significant digits and drops
    // trailing zeros, so 2.5 reads "2.5" and 12.3456 reads "12.35".
    return [language](double minutes) {
        return Translate(language, "{minutes} min", {{"minutes", Number("%.4g", minutes)}});
    };
}

// The counterpart of Minutes for charts of counts. It rounds to a whole number, which loses
// nothing because those charts are drawn with whole set and their ticks are whole.
std::string Count(double value) {
    return Number("%.0f", value);
}

// The page's table for workers and for queues; as in AppendTable, name maps an id to the shown
// name. The full name is written here, without the cut that the text table and the chart labels
// make.
std::string HtmlTable(const std::string& title, const std::map<std::string, Figures>& rows,
                      const std::function<std::string(const std::string&)>& name,
                      Language language) {
    std::string out = "<h2>" + http::HtmlEscape(title) + "</h2>\n<table><thead><tr>";
    // Nine headings in the order of the nine cells written below. The style sheet aligns the first
    // two columns to the left and the others to the right, so id and name have to stay in front.
    const std::string headings[] = {
        Translate(language, "Id"),           Translate(language, "Name"),
        Translate(language, "Served"),       Translate(language, "Not served"),
        Translate(language, "Mean wait"),    Translate(language, "90% wait"),
        Translate(language, "Mean service"), Translate(language, "90% service"),
        Translate(language, "Mean score")};
    for (const std::string& heading : headings) {
        out += "<th>" + http::HtmlEscape(heading) + "</th>";
    }
    out += "</tr></thead><tbody>\n";
    for (const auto& [id, f] : rows) {
        // Ids and names are outside text and are escaped; the figures are formatted here from
        // numbers and hold no markup.
        out += "<tr><td>" + http::HtmlEscape(id) + "</td><td>" + http::HtmlEscape(name(id)) +
               "</td><td>" + std::to_string(f.served) + "</td><td>" + std::to_string(f.notServed) +
               "</td><td>" + Duration(Mean(f.waits)) + "</td><td>" +
               Duration(Percentile90(f.waits)) + "</td><td>" + Duration(Mean(f.services)) +
               "</td><td>" + Duration(Percentile90(f.services)) + "</td><td>" +
               (f.scores.empty() ? "-" : Number("%.2f", MeanScore(f.scores))) + "</td></tr>\n";
    }
    return out + "</tbody></table>\n";
}

// Embedded in the page's head, so the report is a single document that can be saved or printed
// without another file. Each series kind has a .bar and a .key selector with the same colour: fill
// paints the SVG bars, background the legend's squares. print-color-adjust keeps those squares
// coloured on paper, where browsers tend to drop backgrounds.
const char* const kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; color: #1d2330; background: #f6f7f9; margin: 24px; }
main { max-width: 1100px; margin: auto; background: #fff; padding: 24px 32px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid #d5d9e0; }
p.period { color: #4a5262; margin: 0 0 16px; }
dl.totals { display: flex; gap: 32px; margin: 0; }
dl.totals dt { color: #4a5262; } dl.totals dd { margin: 0; font-size: 20px; font-weight: 600; }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
th, td { padding: 4px 8px; border-bottom: 1px solid #e4e7ec; text-align: right; }
th:nth-child(-n+2), td:nth-child(-n+2) { text-align: left; }
.charts { display: grid; grid-template-columns: repeat(auto-fit, minmax(420px, 1fr)); gap: 8px 24px; }
figure.chart { margin: 8px 0; overflow-x: auto; }
figcaption { font-weight: 600; margin-bottom: 4px; }
svg { max-width: 100%; height: auto; }
svg text { font-size: 11px; fill: #4a5262; }
.grid { stroke: #e4e7ec; } .axis { stroke: #4a5262; }
.bar.arrivals, .key.arrivals { fill: #2f6fb2; background: #2f6fb2; }
.bar.mean, .key.mean { fill: #2f9e6e; background: #2f9e6e; }
.bar.p90, .key.p90 { fill: #c7712b; background: #c7712b; }
.bar.served, .key.served { fill: #2f6fb2; background: #2f6fb2; }
.bar.unserved, .key.unserved { fill: #b23b3b; background: #b23b3b; }
.bar.scores, .key.scores { fill: #7a4fb2; background: #7a4fb2; }
.key { display: inline-block; width: 12px; height: 12px; margin: 0 4px 0 12px; }
.legend { margin: 4px 0; }
@media print {
  body { background: none; margin: 0; font-size: 11pt; }
  main { max-width: none; padding: 0; }
  .charts { display: block; }
  figure.chart, table { break-inside: avoid; }
  h2 { break-after: avoid; }
  .key { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
@page { margin: 15mm; }
)";

}  // namespace

// Shared by the text, CSV and HTML forms, so an ending reads the same in each. JSON, and the CSV
// in English, write the stored kind instead.
std::string EndingLabel(const std::string& kind, Language language) {
    if (kind == "passed") {
        return Translate(language, "called, outcome not recorded");
    }
    if (kind == "expired") {
        return Translate(language, "expired at the daily reset");
    }
    if (kind == "missed") {
        return Translate(language, "called, did not come, put aside (missed)");
    }
    if (kind == "hungup") {
        // TRANSLATORS: a patient called who did not come (the kind's own word in English).
        return Translate(language, "hungup");
    }
    // A kind without a wording above is shown as stored, so a new kind still appears in the
    // report, only untranslated.
    return kind;
}

ReportWriting SiteWriting(const Config& config, std::optional<bool> csvBom) {
    // An explicit choice, true or false, wins. Only when the caller left it open does the site's
    // language decide, and then a site in Chinese gets the mark.
    return {config.language, csvBom.value_or(config.language == Language::ZhCN)};
}

std::string FormatReport(const Report& report, const Config* config, const ReportWriting& writing) {
    // The tables first, "Per worker" at the top with the score last in its rows: what scripts
    // that read the report have always found there.
    const Language language = writing.language;
    // The lambdas below hold this object by reference, which works because they are called only
    // inside AppendTable, before it goes out of scope.
    const Names names(config, report);
    std::string out;
    AppendTable(
        out, Translate(language, "Per worker"), report.byWorker,
        [&names](const std::string& id) { return names.Worker(id); }, language);
    out += "\n";
    AppendTable(
        out, Translate(language, "Per queue"), report.byQueue,
        [&names](const std::string& id) { return names.Queue(id); }, language);
    out += "\n" + Translate(language, "Per hour") + "\n";
    // Sixteen columns are exactly the length of a date and hour such as "2024-03-05 14:00". Unlike
    // the chart labels, these rows carry the date even when the report covers one day.
    const std::vector<Column> hourColumns = {{16, true}, {8, false}, {6, false},
                                             {9, false}, {9, false}, {9, false}};
    out +=
        TextRow(hourColumns, {Translate(language, "hour"), Translate(language, "arrivals"),
                              Translate(language, "served"), Translate(language, "not srvd"),
                              Translate(language, "mean wait"), Translate(language, "p90 wait")});
    for (const auto& [hour, h] : report.byHour) {
        out += TextRow(hourColumns, {LocalTime(hour, "%F %H:00"), std::to_string(h.arrivals),
                                     std::to_string(h.served), std::to_string(h.notServed),
                                     Duration(Mean(h.waits)), Duration(Percentile90(h.waits))});
    }
    // The total decides for the whole block: with nobody unserved, both the places and the endings
    // are left out.
    if (report.notServed != 0) {
        out += "\n" + Translate(language, "Not served") + "\n";
        const std::vector<Column> placeColumns = {
            {6, true}, {8, true}, {kNameColumns, true}, {6, false}};
        // Pointers, so that the maps are not copied; the address also serves below to tell which
        // of the two is being walked.
        const std::pair<std::string, const std::map<std::string, Figures>*> places[] = {
            {Translate(language, "queue"), &report.byQueue},
            {Translate(language, "worker"), &report.byWorker}};
        for (const auto& [what, rows] : places) {
            for (const auto& [id, f] : *rows) {
                // Only the places where somebody was not served get a line; the full tables above
                // already list the others.
                if (f.notServed != 0) {
                    const std::string name =
                        rows == &report.byQueue ? names.Queue(id) : names.Worker(id);
                    out += TextRow(placeColumns,
                                   {what, id, TableName(name), std::to_string(f.notServed)});
                }
            }
        }
        // "closed as <how>" in one column, wide enough for the longest way in English.
        const std::vector<Column> endingColumns = {{35, true}, {6, false}};
        for (const auto& [kind, count] : report.notServedByKind) {
            out += TextRow(endingColumns, {Translate(language, "closed as {how}",
                                                     {{"how", EndingLabel(kind, language)}}),
                                           std::to_string(count)});
        }
    }
    if (ShowsClasses(report, config)) {
        out += "\n";
        AppendClassTable(out, report, names, language);
    }
    if (!report.scoreCounts.empty()) {
        const std::vector<Column> scoreColumns = {{8, true}, {8, false}};
        out += "\n" + Translate(language, "Scores") + "\n" +
               TextRow(scoreColumns, {Translate(language, "score"), Translate(language, "given")});
        for (const auto& [score, count] : report.scoreCounts) {
            out += TextRow(scoreColumns, {std::to_string(score), std::to_string(count)});
        }
    }
    out += "\n" +
           Translate(language, "Report for {range} (local time)",
                     {{"range", RangeText(report.range, language)}}) +
           "\n";
    // Zero means that the range held no event; the line is left out, as it would otherwise name a
    // moment in 1970.
    if (report.first != 0) {
        out += Translate(language, "Events from {first} to {last}",
                         {{"first", LocalTime(report.first, "%F %T")},
                          {"last", LocalTime(report.last, "%F %T")}}) +
               "\n";
    }
    out += Translate(language, "Arrivals {arrivals}, served {served}, not served {notServed}",
                     {{"arrivals", std::to_string(report.arrivals)},
                      {"served", std::to_string(report.served)},
                      {"notServed", std::to_string(report.notServed)}}) +
           "\n";
    return out;
}

std::string FormatReportCsv(const Report& report, const Config* config,
                            const ReportWriting& writing) {
    const Language language = writing.language;
    const Names names(config, report);
    // UTF-8's byte-order mark: a spreadsheet then reads the file as UTF-8.
    std::string out = writing.csvBom ? "\xEF\xBB\xBF" : "";
    // The fourteen headings that fix the layout. Each row below has the same number of fields,
    // with blanks for figures its section lacks, so one sheet can hold all sections and be
    // filtered by the first column.
    CsvRow(out,
           {CsvField(Translate(language, "section")), CsvField(Translate(language, "id")),
            CsvField(Translate(language, "name")), CsvField(Translate(language, "arrivals")),
            CsvField(Translate(language, "served")), CsvField(Translate(language, "not_served")),
            CsvField(Translate(language, "calls")), CsvField(Translate(language, "mean_wait_s")),
            CsvField(Translate(language, "p90_wait_s")),
            CsvField(Translate(language, "mean_service_s")),
            CsvField(Translate(language, "p90_service_s")), CsvField(Translate(language, "scores")),
            CsvField(Translate(language, "mean_score")), CsvField(Translate(language, "missed"))});
    // TRANSLATORS: the CSV's section column, for the rows of a worker.
    const std::string worker = Translate(language, "worker");
    for (const auto& [id, f] : report.byWorker) {
        // worker is handed over unescaped because CsvFigures escapes the section itself; the
        // sections further down go straight to CsvRow and are therefore escaped when they are
        // made.
        CsvRow(out, CsvFigures(worker, id, names.Worker(id), f));
    }
    const std::string queue = Translate(language, "queue");
    for (const auto& [id, f] : report.byQueue) {
        CsvRow(out, CsvFigures(queue, id, names.Queue(id), f));
    }
    const std::string hourSection = CsvField(Translate(language, "hour"));
    for (const auto& [hour, h] : report.byHour) {
        // The hour stands in the id column and has no name. Service times, scores and missed stay
        // blank, as they are not reported per hour.
        CsvRow(out, {hourSection, LocalTime(hour, "%Y-%m-%dT%H:00"), "", std::to_string(h.arrivals),
                     std::to_string(h.served), std::to_string(h.notServed),
                     std::to_string(h.waits.size()), Number("%.1f", Mean(h.waits)),
                     Number("%.1f", Percentile90(h.waits)), "", "", "", "", ""});
    }
    // The kind as stored in English, a spreadsheet's key; the way a person reads it otherwise.
    const std::string notServed = CsvField(Translate(language, "not_served"));
    for (const auto& [kind, count] : report.notServedByKind) {
        // The count goes into the sixth column, not_served, and the kind takes the place of the
        // id.
        CsvRow(out,
               {notServed, CsvField(language == Language::En ? kind : EndingLabel(kind, language)),
                "", "", "", std::to_string(count), "", "", "", "", "", "", "", ""});
    }
    if (ShowsClasses(report, config)) {
        // TRANSLATORS: the CSV's section column, for the rows of a priority class.
        const std::string section = CsvField(Translate(language, "class"));
        for (const auto& [id, f] : report.byClass) {
            // Missed is the last column and is filled for these rows alone. Not served is left
            // blank here, not written as 0, since this table does not report it.
            CsvRow(out, {section, CsvField(id), CsvField(names.Class(id, language)), "",
                         std::to_string(f.served), "", std::to_string(f.waits.size()),
                         Number("%.1f", Mean(f.waits)), Number("%.1f", Percentile90(f.waits)), "",
                         "", "", "", std::to_string(f.missed)});
        }
    }
    const std::string scoreSection = CsvField(Translate(language, "score"));
    for (const auto& [score, count] : report.scoreCounts) {
        // The score itself is the id, and how often it was given goes into the twelfth column,
        // scores.
        CsvRow(out, {scoreSection, std::to_string(score), "", "", "", "", "", "", "", "", "",
                     std::to_string(count), "", ""});
    }
    return out;
}

// Takes no ReportWriting: the keys are fixed English words whatever the site's language, so a
// program can rely on them.
std::string FormatReportJson(const Report& report, const Config* config) {
    const Names names(config, report);
    nlohmann::ordered_json json;
    // The bounds are written as they stand in the range, so "to" is the first moment after it,
    // whereas RangeText names the last day inside. An open end is an empty string.
    json["range"] = {{"from", IsoTime(report.range.from)}, {"to", IsoTime(report.range.to)}};
    json["first"] = IsoTime(report.first);
    json["last"] = IsoTime(report.last);
    json["arrivals"] = report.arrivals;
    json["served"] = report.served;
    json["notServed"] = report.notServed;
    // Creating the array first makes a report without workers yield [] and not null; the other
    // lists and objects below are started the same way.
    json["workers"] = nlohmann::ordered_json::array();
    for (const auto& [id, f] : report.byWorker) {
        json["workers"].push_back(JsonFigures(id, names.Worker(id), f));
    }
    json["queues"] = nlohmann::ordered_json::array();
    for (const auto& [id, f] : report.byQueue) {
        json["queues"].push_back(JsonFigures(id, names.Queue(id), f));
    }
    json["hours"] = nlohmann::ordered_json::array();
    for (const auto& [hour, h] : report.byHour) {
        // A braced list of pairs that each begin with a string is turned into a JSON object by the
        // library, so this appends one object per hour.
        json["hours"].push_back({{"start", IsoTime(hour)},
                                 {"arrivals", h.arrivals},
                                 {"served", h.served},
                                 {"notServed", h.notServed},
                                 {"calls", h.waits.size()},
                                 {"meanWaitSeconds", Mean(h.waits)},
                                 {"p90WaitSeconds", Percentile90(h.waits)}});
    }
    json["notServedByKind"] = nlohmann::ordered_json::object();
    for (const auto& [kind, count] : report.notServedByKind) {
        json["notServedByKind"][kind] = count;
    }
    json["scores"] = nlohmann::ordered_json::object();
    for (const auto& [score, count] : report.scoreCounts) {
        // JSON keys are strings, so a score of 5 becomes the key "5".
        json["scores"][std::to_string(score)] = count;
    }
    // The key is written even when classes are not in use; it is then an empty array, so a reader
    // need not test for it.
    json["classes"] = nlohmann::ordered_json::array();
    if (ShowsClasses(report, config)) {
        const Language site = config ? config->language : Language::En;
        for (const auto& [id, f] : report.byClass) {
            json["classes"].push_back({{"id", id},
                                       {"name", id.empty() ? "" : names.Class(id, site)},
                                       {"calls", f.waits.size()},
                                       {"meanWaitSeconds", Mean(f.waits)},
                                       {"p90WaitSeconds", Percentile90(f.waits)},
                                       {"served", f.served},
                                       {"missed", f.missed}});
        }
    }
    // Names come from a UTF-8 configuration; a byte that is not UTF-8 is replaced, not refused.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string FormatReportHtml(const Report& report, const Config* config,
                             const ReportWriting& writing) {
    const Language language = writing.language;
    const Names names(config, report);
    // The hour labels and the three series are filled in one loop, so the same index means the
    // same hour in all of them.
    std::vector<std::string> hours;
    Series arrivals{Translate(language, "arrivals"), "arrivals", {}};
    Series meanWait{Translate(language, "mean wait"), "mean", {}};
    Series p90Wait{Translate(language, "90th percentile wait"), "p90", {}};
    for (const auto& [hour, h] : report.byHour) {
        hours.push_back(HourLabel(report, hour));
        arrivals.values.push_back(static_cast<double>(h.arrivals));
        // The waits are in seconds, and the chart's axis and titles are written by Minutes, hence
        // the division: a mean of 150 seconds is drawn as 2.5.
        meanWait.values.push_back(Mean(h.waits) / 60);
        p90Wait.values.push_back(Percentile90(h.waits) / 60);
    }
    // Per queue and per worker: what was served and not, and the waits.
    auto charts = [language](const char* id, const std::string& clients, const std::string& wait,
                             const std::map<std::string, Figures>& rows,
                             const std::function<std::string(const std::string&)>& name) {
        std::vector<std::string> labels;
        Series served{Translate(language, "served"), "served", {}};
        Series unserved{Translate(language, "not served"), "unserved", {}};
        Series mean{Translate(language, "mean wait"), "mean", {}};
        Series p90{Translate(language, "90th percentile wait"), "p90", {}};
        for (const auto& [key, f] : rows) {
            const std::string shown = name(key);
            // An id without a known name labels its bars itself; the tables, which have a column
            // for the id, leave the name empty instead.
            labels.push_back(shown.empty() ? key : shown);
            served.values.push_back(static_cast<double>(f.served));
            unserved.values.push_back(static_cast<double>(f.notServed));
            mean.values.push_back(Mean(f.waits) / 60);
            p90.values.push_back(Percentile90(f.waits) / 60);
        }
        // Two charts come from one pass over the rows, because counts and minutes need separate
        // axes. For "queues" their ids are chart-queues and chart-queues-wait.
        return BarChart(std::string("chart-") + id, clients, labels, {served, unserved}, Count,
                        true, language) +
               BarChart(std::string("chart-") + id + "-wait", wait, labels, {mean, p90},
                        Minutes(language), false, language);
    };
    std::vector<std::string> scoreLabels;
    Series scores{Translate(language, "given"), "scores", {}};
    for (const auto& [score, count] : report.scoreCounts) {
        scoreLabels.push_back(std::to_string(score));
        scores.values.push_back(static_cast<double>(count));
    }
    const std::string range = RangeText(report.range, language);
    // Chosen by the same test as in the text report: first is 0 when there were no events, and
    // then no times are printed.
    const std::string period =
        report.first != 0
            ? Translate(language, "{range} (local time), events from {first} to {last}",
                        {{"range", range},
                         {"first", LocalTime(report.first, "%F %H:%M")},
                         {"last", LocalTime(report.last, "%F %H:%M")}})
            : Translate(language, "{range} (local time), no events", {{"range", range}});
    // Translated texts and the range are escaped as they are put in; kStyle is inserted as it is,
    // because escaping would damage the CSS. The last line opens the first charts grid, which the
    // next heading has to close.
    std::string out =
        std::string("<!DOCTYPE html>\n<html lang=\"") + i18n::LanguageTag(language) +
        "\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" +
        http::HtmlEscape(Translate(language, "Varnet report, {range}", {{"range", range}})) +
        "</title><style>" + kStyle + "</style></head>\n<body><main>\n<h1>" +
        http::HtmlEscape(Translate(language, "Queue report")) + "</h1>\n<p class=\"period\">" +
        http::HtmlEscape(period) + "</p>\n<dl class=\"totals\"><div><dt>" +
        http::HtmlEscape(Translate(language, "Arrivals")) + "</dt><dd id=\"total-arrivals\">" +
        std::to_string(report.arrivals) + "</dd></div><div><dt>" +
        http::HtmlEscape(Translate(language, "Served")) + "</dt><dd id=\"total-served\">" +
        std::to_string(report.served) + "</dd></div><div><dt>" +
        http::HtmlEscape(Translate(language, "Not served")) + "</dt><dd id=\"total-not-served\">" +
        std::to_string(report.notServed) + "</dd></div></dl>\n<h2>" +
        http::HtmlEscape(Translate(language, "Per hour")) + "</h2>\n<div class=\"charts\">";
    // Counts are drawn with whole set to true, so that the axis has no tick such as 0.5 clients;
    // the waits below pass false.
    out += BarChart("chart-arrivals", Translate(language, "Arrivals per hour"), hours, {arrivals},
                    Count, true, language);
    out += BarChart("chart-wait", Translate(language, "Wait per hour (clients called in the hour)"),
                    hours, {meanWait, p90Wait}, Minutes(language), false, language);
    // Each heading first closes the grid before it and then opens its own. Moving or removing a
    // section therefore means keeping these div tags in balance.
    out += "</div><h2>" + http::HtmlEscape(Translate(language, "Per queue")) +
           "</h2>\n<div class=\"charts\">";
    out += charts("queues", Translate(language, "Clients per queue"),
                  Translate(language, "Wait per queue"), report.byQueue,
                  [&names](const std::string& id) { return names.Queue(id); });
    out += "</div><h2>" + http::HtmlEscape(Translate(language, "Per worker")) +
           "</h2>\n<div class=\"charts\">";
    out += charts("workers", Translate(language, "Clients per worker"),
                  Translate(language, "Wait per worker"), report.byWorker,
                  [&names](const std::string& id) { return names.Worker(id); });
    out += "</div><h2>" + http::HtmlEscape(Translate(language, "Scores")) +
           "</h2>\n<div class=\"charts\">";
    out += BarChart("chart-scores", Translate(language, "Score distribution"), scoreLabels,
                    {scores}, Count, true, language);
    // Closes the last grid, so that the tables use the page's full width and not a grid cell.
    out += "</div>";
    out += HtmlTable(
        Translate(language, "Workers"), report.byWorker,
        [&names](const std::string& id) { return names.Worker(id); }, language);
    out += HtmlTable(
        Translate(language, "Queues"), report.byQueue,
        [&names](const std::string& id) { return names.Queue(id); }, language);
    if (ShowsClasses(report, config)) {
        out += "<h2>" + http::HtmlEscape(Translate(language, "Per priority class")) +
               "</h2>\n<table id=\"classes\"><thead><tr>";
        // Seven headings in the order of the cells below. The table is written out here because
        // HtmlTable's columns are those of Figures, which has no missed count in its rows.
        const std::string headings[] = {
            Translate(language, "Id"),       Translate(language, "Name"),
            Translate(language, "Calls"),    Translate(language, "Mean wait"),
            Translate(language, "90% wait"), Translate(language, "Served"),
            Translate(language, "Missed")};
        for (const std::string& heading : headings) {
            out += "<th>" + http::HtmlEscape(heading) + "</th>";
        }
        out += "</tr></thead><tbody>\n";
        for (const auto& [id, f] : report.byClass) {
            out += "<tr><td>" + http::HtmlEscape(id) + "</td><td>" +
                   http::HtmlEscape(names.Class(id, language)) + "</td><td>" +
                   std::to_string(f.waits.size()) + "</td><td>" + Duration(Mean(f.waits)) +
                   "</td><td>" + Duration(Percentile90(f.waits)) + "</td><td>" +
                   std::to_string(f.served) + "</td><td>" + std::to_string(f.missed) +
                   "</td></tr>\n";
        }
        out += "</tbody></table>\n";
    }
    // Tests the map of endings, not the total, so that no heading stands above an empty table.
    if (!report.notServedByKind.empty()) {
        out += "<h2>" +
               http::HtmlEscape(Translate(language, "Not served, by how the ticket was closed")) +
               "</h2>\n<table><tbody>\n";
        for (const auto& [kind, count] : report.notServedByKind) {
            out += "<tr><td>" + http::HtmlEscape(EndingLabel(kind, language)) + "</td><td>" +
                   std::to_string(count) + "</td></tr>\n";
        }
        out += "</tbody></table>\n";
    }
    return out + "</main></body></html>\n";
}

// The name must match exactly, in lower case. On failure format is left as it was, so a caller can
// set a default beforehand but must look at the result to notice an unknown name.
bool ParseReportFormat(const std::string& name, ReportFormat& format) {
    const std::pair<const char*, ReportFormat> formats[] = {{"text", ReportFormat::Text},
                                                            {"csv", ReportFormat::Csv},
                                                            {"json", ReportFormat::Json},
                                                            {"html", ReportFormat::Html}};
    for (const auto& [known, value] : formats) {
        if (name == known) {
            format = value;
            return true;
        }
    }
    return false;
}

std::string FormatReport(const Report& report, const Config* config, ReportFormat format,
                         const ReportWriting& writing) {
    // Text leaves the switch and is written by the last line, the overload without a format; that
    // return also serves a value outside the enumeration. JSON gets no writing, since it does not
    // depend on the language.
    switch (format) {
        case ReportFormat::Csv:
            return FormatReportCsv(report, config, writing);
        case ReportFormat::Json:
            return FormatReportJson(report, config);
        case ReportFormat::Html:
            return FormatReportHtml(report, config, writing);
        case ReportFormat::Text:
            break;
    }
    return FormatReport(report, config, writing);
}

std::string RenderReport(Store& store, const ReportRange& range, const Config* config,
                         ReportFormat format, const ReportWriting& writing) {
    Report report = BuildReport(store, range);
    // Has to come between building and formatting: Names reads storedNames when a renderer starts,
    // and without them a worker or queue no longer in the configuration would appear without a
    // name.
    report.storedNames = store.Names();
    return FormatReport(report, config, format, writing);
}

}  // namespace qserver
