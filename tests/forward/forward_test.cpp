// The history forwarded into a real PostgreSQL (Debian's, a cluster of the
// test's own): what arrives must be the boxes' files, row for row, each row
// once, through a database that goes away, a host killed in the middle of a
// batch and a site id that another machine holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/app/bench_run.h"
#include "host/config/settings_table.h"
#include "host/forward/central_schema.h"
#include "host/history/history_db.h"
#include "tests/support/child_process.h"
#include "tests/support/json_text.h"
#include "tests/support/postgres.h"
#include "tests/support/sim_meter.h"

namespace {

// A value as both sides' text may differ in form: a real as its nearest double.
std::string normal(const std::string& column, const std::optional<std::string>& text) {
    if (!text) return "null";
    if (column != "value" && column != "threshold") return *text;
    char number[32];
    std::snprintf(number, sizeof number, "%.17g", std::strtod(text->c_str(), nullptr));
    return number;
}

std::string order_of(const CentralTable& table) {
    std::string order;
    for (const std::string& key : table.key) order += (order.empty() ? "" : ", ") + key;
    return order;
}

// Each row of the file's table as one line of text, in key order.
std::vector<std::string> file_rows(const std::string& file, const CentralTable& table) {
    std::string select;
    for (const std::string& c : table.columns) select += (select.empty() ? "" : ", ") + (c == "record" ? "lower(hex(record))" : c);
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT " + select + " FROM " + table.name + " ORDER BY " + order_of(table)).c_str(),
                                 -1, &s, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    std::vector<std::string> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            const auto* text = sqlite3_column_text(s, c);
            row += normal(table.columns[static_cast<std::size_t>(c)],
                          text == nullptr ? std::nullopt : std::optional<std::string>(reinterpret_cast<const char*>(text))) +
                   "|";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// The same of the central table's rows of one site.
std::vector<std::string> central_rows(const Postgres& central, const std::string& site, const CentralTable& table) {
    std::string select;
    for (const std::string& c : table.columns) {
        const std::string as_file = c == "t" || c == "record_t" ? "(extract(epoch FROM " + c + ") * 1000)::bigint"
                                    : c == "record"              ? "encode(record, 'hex')"
                                    : c == "up"                  ? "up::int"
                                                                 : c;
        select += (select.empty() ? "" : ", ") + as_file;
    }
    std::vector<std::string> rows;
    for (const auto& cells : central.Query("SELECT " + select + " FROM " + kCentralSchema + "." + table.name +
                                               " WHERE site = $1 ORDER BY " + order_of(table),
                                           {site})) {
        std::string row;
        for (std::size_t c = 0; c < cells.size(); ++c) row += normal(table.columns[c], cells[c]) + "|";
        rows.push_back(row);
    }
    return rows;
}

// Every row of every table of the file arrived, once, with the file's values.
void expect_central_holds(const Postgres& central, const std::string& file, const std::string& site) {
    for (const CentralTable& table : central_tables()) {
        const std::vector<std::string> here = file_rows(file, table), there = central_rows(central, site, table);
        EXPECT_EQ(there.size(), here.size()) << table.name << " of " << site;
        EXPECT_TRUE(there == here) << table.name << " of " << site << " differs, first at "
                                   << std::mismatch(here.begin(), here.end(), there.begin(), there.end()).first - here.begin();
    }
}

std::size_t central_count(const Postgres& central, const std::string& table, const std::string& site) {
    // Before the first box made the schema, nothing has arrived.
    if (!central.Query("SELECT to_regclass('qv5810.central')")[0][0]) return 0;
    return std::stoul(*central.Query("SELECT count(*) FROM " + std::string(kCentralSchema) + "." + table + " WHERE site = $1",
                                     {site})[0][0]);
}

std::size_t file_count(const std::string& file, const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &s, nullptr);
    const std::size_t n = sqlite3_step(s) == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(s, 0)) : 0;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

// Polls `done` until it holds or the patience runs out.
template <typename Done>
bool eventually(Done done, int patience_ms = kPatienceMs) {
    for (int waited = 0; waited < patience_ms; waited += 50) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A site of `lines` lines of two simulated meters each, the example's meter
// with its alarm rules, an over-voltage episode early on.
std::string site_config(int lines) {
    std::ifstream example(QV5810_TEST_CONFIG);
    Json::Value config = parse_json(std::string(std::istreambuf_iterator<char>(example), {})).value();
    const Json::Value meter = config["devices"][0];
    Json::Value site;
    for (int line = 0; line < lines; ++line) {
        Json::Value entry;
        for (int place = 1; place <= 2; ++place) {
            Json::Value m = meter;
            m["name"] = "line " + std::to_string(line + 1) + " meter " + std::to_string(place);
            m["data_id"] = line * 2 + place;
            m["slave"] = place;
            m["setting"]["modbus"]["slave"] = place;
            entry["devices"].append(m);
        }
        site["lines"].append(entry);
    }
    site["simulator_args"].append("--overvoltage-at=3");
    site["simulator_args"].append("--overvoltage-cycles=2");
    const std::string path = temp_path("site.json");
    std::ofstream(path) << compact_json(site);
    return path;
}

// qmxhost --json as a process of its own, its events read as they come.
class Host {
public:
    explicit Host(std::vector<std::string> options) {
        std::vector<std::string> argv{QV5810_TEST_HOST, "--plugin", QV5810_TEST_PLUGIN, "--json"};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<ChildProcess>(argv);
        reader_ = std::thread([this] {
            while (auto line = process_->ReadLine(120000)) {
                const std::lock_guard<std::mutex> lock(events_mutex_);
                events_.push_back(parse_json(*line).value_or(Json::Value()));
            }
        });
    }
    ~Host() {
        if (reader_.joinable()) Finish(SIGKILL);
    }
    // Events of `kind` so far, with `text` in their message when given.
    std::size_t Count(const std::string& kind, const std::string& text = "") {
        const std::lock_guard<std::mutex> lock(events_mutex_);
        return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const Json::Value& e) {
            return e["event"].asString() == kind && e["message"].asString().find(text) != std::string::npos;
        }));
    }
    Json::Value First(const std::string& kind) {
        const std::lock_guard<std::mutex> lock(events_mutex_);
        for (const Json::Value& e : events_) {
            if (e["event"].asString() == kind) return e;
        }
        return {};
    }
    std::vector<Json::Value> Finish(int signal = SIGTERM) {
        process_->Kill(signal);
        reader_.join();
        status_ = process_->Wait();
        const std::lock_guard<std::mutex> lock(events_mutex_);
        return events_;
    }
    int status() const { return status_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::thread reader_;
    std::mutex events_mutex_;
    std::vector<Json::Value> events_;
    int status_ = -1;
};

std::string forward_problems(const std::vector<Json::Value>& events) {
    std::string text;
    for (const Json::Value& e : events) {
        if (e["event"].asString() == "problem") text += e["message"].asString() + "\n";
    }
    return text;
}

Json::Value get_json(const std::string& url) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("curl -s " + url).c_str(), "r"), pclose);
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
    return parse_json(out).value_or(Json::Value());
}

}  // namespace

TEST(CentralHistory, TwoSitesOfTwoLinesEachArriveExactlyOnceWithTheirFilesValues) {
    Postgres central;
    const std::string config = site_config(2);
    std::map<std::string, std::string> files{{"alpha", temp_path("alpha.db")}, {"beta", temp_path("beta.db")}};
    // alpha held records before it forwarded, across a month's end: they go too, each into its month.
    {
        HistoryDb earlier(files["alpha"]);
        const std::int64_t month_end = 1769903999000;  // 2026-01-31T23:59:59Z
        for (std::int64_t second = -2; second < 3; ++second) {
            earlier.Add(history_row(month_end + second * 1000, 1, 5156, std::vector<unsigned char>(167, 0x21)));
        }
        ASSERT_EQ(earlier.Commit(), HistoryDb::Outcome::stored);
    }
    std::vector<std::thread> hosts;
    std::map<std::string, int> status;
    std::mutex status_mutex;
    for (const auto& [site, file] : files) {
        hosts.emplace_back([&, site = site, file = file] {
            HostSettings settings = load_settings_file(config);
            settings.plugin = QV5810_TEST_PLUGIN;
            settings.output.json = true;
            settings.cycles = 12;
            settings.interval_seconds = 0.2;
            settings.history.file = file;
            settings.history.batch_seconds = 0.5;
            settings.history.raw_days = settings.history.minute_days = settings.history.hour_days = 0;
            settings.history.forward = central.uri();
            settings.site = site;
            std::FILE* out = std::tmpfile();
            std::ostringstream notes;
            StopSignal stop;
            const int ended = run_bench_host(settings, RunEnvironment{QV5810_TEST_SIM, QV5810_TEST_EMULATOR, "test", out, &notes, ""}, stop);
            std::fclose(out);
            const std::lock_guard<std::mutex> lock(status_mutex);
            status[site] = ended;
        });
    }
    for (std::thread& host : hosts) host.join();
    for (const auto& [site, file] : files) {
        EXPECT_EQ(status[site], 0) << site;
        ASSERT_GE(file_count(file, "raw"), 4u * 12) << site;
        EXPECT_GT(file_count(file, "alarms"), 0u) << site;
        expect_central_holds(central, file, site);
    }
    EXPECT_EQ(central.Query("SELECT count(*) FROM qv5810.sites")[0][0], "2");
    EXPECT_EQ(central.Query("SELECT count(*) FROM qv5810.raw WHERE t < '2026-02-01T00:00:00Z'")[0][0], "3");
    // The views read as the file's: the rules' changes under their meters' names.
    EXPECT_NE(central.Query("SELECT count(*) FROM qv5810.alarm_events WHERE site = 'beta' AND name LIKE 'line _ meter _'")[0][0],
              "0");
}

TEST(CentralHistory, ADatabaseAwayForAStretchOfCyclesLosesNothingAndCostsTheLinesNoSlot) {
    Postgres central;
    const std::string file = temp_path("outage.db");
    Host host({"--config", site_config(2), "--interval", "0.25", "--history", file, "--history-batch-s", "0.5",
               "--history-forward", central.uri(), "--site", "outage", "--http", "127.0.0.1:0"});
    ASSERT_TRUE(eventually([&] { return central_count(central, "raw", "outage") > 0; }));
    const std::string api = host.First("start")["http"].asString() + "api/devices";
    central.Stop();
    const std::size_t cycles_before = host.Count("cycle");
    // Away for a stretch of cycles (every line's), said once it is noticed.
    ASSERT_TRUE(eventually([&] { return host.Count("cycle") >= cycles_before + 4 * 12; }, 3 * kPatienceMs));
    ASSERT_TRUE(eventually([&] { return host.Count("problem", "forward: ") > 1; }));
    const Json::Value away = get_json(api)["forwarder"];
    EXPECT_FALSE(away["forwarding"].asBool()) << away;
    EXPECT_GT(away["records_behind"].asInt(), 0) << away;
    EXPECT_GT(away["seconds_behind"].asDouble(), 0) << away;
    central.Start();
    ASSERT_TRUE(eventually([&] { return host.Count("problem", "again") > 0; }, 3 * kPatienceMs));
    ASSERT_TRUE(eventually([&] {
        const Json::Value back = get_json(api)["forwarder"];
        return back["forwarding"].asBool() && back["records_behind"].asInt() < 8;
    }));
    const auto events = host.Finish();
    ASSERT_EQ(host.status(), 0) << forward_problems(events);
    expect_central_holds(central, file, "outage");
    for (const Json::Value& e : events) {
        if (e["event"].asString() == "summary") {
            EXPECT_EQ(e["skipped_slots"].asInt(), 0) << e;
        }
    }
    // Said once per change, not once per try.
    std::vector<std::string> said;
    for (const Json::Value& e : events) {
        if (e["event"].asString() == "problem" && e["message"].asString().rfind("forward: ", 0) == 0) said.push_back(e["message"].asString());
    }
    EXPECT_EQ(std::adjacent_find(said.begin(), said.end()), said.end()) << forward_problems(events);
}

TEST(CentralHistory, AHostKilledInTheMiddleOfABatchOrAfterItsCommitLeavesNoGapAndNoDuplicate) {
    Postgres central;
    const std::string file = temp_path("killed.db");
    const std::vector<std::string> options{"--config", site_config(1), "--interval", "0.2", "--history", file,
                                           "--history-batch-s", "0.5", "--history-forward", central.uri(), "--site", "k"};
    {
        // In the middle of a batch: the central table held locked, the batch waits on it, and the host goes.
        Host host(options);
        ASSERT_TRUE(eventually([&] { return central_count(central, "raw", "k") > 0; }));
        Postgres::Session locker(central);
        locker.Run("BEGIN");
        locker.Run("LOCK TABLE qv5810.raw IN ACCESS EXCLUSIVE MODE");
        ASSERT_TRUE(eventually([&] {
            return central.Query("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'qmxhost' AND "
                                 "wait_event_type = 'Lock'")[0][0] == std::optional<std::string>("1");
        }));
        host.Finish(SIGKILL);
        locker.Run("ROLLBACK");
    }
    {
        // After the central commit, before the marks: the file held by another writer, the marks wait, the host goes.
        Host host(options);
        const std::size_t sent = central_count(central, "raw", "k");
        sqlite3* writer = nullptr;
        sqlite3_open(file.c_str(), &writer);
        sqlite3_busy_timeout(writer, kPatienceMs);
        ASSERT_TRUE(eventually([&] { return file_count(file, "raw") > sent + 5; }));
        ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_TRUE(eventually([&] { return central_count(central, "raw", "k") > sent + 5; }));
        host.Finish(SIGKILL);
        sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(writer);
    }
    Host host(options);
    ASSERT_TRUE(eventually([&] { return host.Count("cycle") >= 10; }));
    const auto events = host.Finish();
    ASSERT_EQ(host.status(), 0) << forward_problems(events);
    expect_central_holds(central, file, "k");
}

TEST(CentralHistory, ABoxWhoseSiteIdAnotherMachineHoldsIsRefusedAndPollsOn) {
    Postgres central;
    ASSERT_EQ(host_status({"history", "forward", "--init", central.uri()}), 0);
    central.Query("INSERT INTO qv5810.sites (site, host, machine_id, version, time_zone, last_contact) VALUES "
                  "('taken', 'panel-7', 'another-machine', '1.1.0', 'UTC', now())");
    Host host({"--cycles", "8", "--interval", "0.2", "--history", temp_path("taken.db"), "--history-forward",
               central.uri(), "--site", "taken"});
    const auto events = host.Finish(0);
    EXPECT_EQ(host.status(), 0) << forward_problems(events);
    EXPECT_EQ(host.Count("cycle"), 8u);
    EXPECT_EQ(host.Count("problem", "site id taken is held"), 1u) << forward_problems(events);
    EXPECT_EQ(host.Count("problem", "another-machine"), 1u);
    EXPECT_EQ(central_count(central, "raw", "taken"), 0u);
    EXPECT_EQ(central.Query("SELECT machine_id FROM qv5810.sites WHERE site = 'taken'")[0][0], "another-machine");
}

TEST(CentralHistory, APasswordInTheUriIsRefusedBeforeAnythingRuns) {
    std::vector<std::string> said;
    EXPECT_EQ(host_status({"--history", temp_path("pw.db"), "--history-forward", "postgresql://qmx:secret@127.0.0.1/db"},
                          &said),
              1);
    std::string text;
    for (const std::string& line : said) text += line + "\n";
    EXPECT_NE(text.find("--history-forward"), std::string::npos) << text;
    EXPECT_NE(text.find("PGPASSWORD"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}
