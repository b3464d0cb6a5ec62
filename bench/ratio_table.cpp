// The main of bench_paths: runs every benchmark linked in and prints one table
// that sets each benchmark beside its baseline from the same run. A baseline
// is the benchmark of the same name with "_Baseline" after the function name
// and the same arguments; the ratio is ours / baseline, per iteration, in real
// time. With --benchmark_repetitions the medians are compared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kBaselineSuffix = "_Baseline";

class RatioTable : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& context) override {
        std::printf("%d CPUs at %.0f MHz; times are real time per iteration\n",
                    context.cpu_info.num_cpus, context.cpu_info.cycles_per_second / 1e6);
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                errors.push_back(run.benchmark_name() + ": " + run.error_message);
                continue;
            }
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            if (aggregate) medians = true;
            std::string function = run.run_name.function_name;
            bool baseline = false;
            const std::size_t cut = function.rfind(kBaselineSuffix);
            if (cut != std::string::npos && cut + std::strlen(kBaselineSuffix) == function.size()) {
                function.erase(cut);
                baseline = true;
            }
            std::string key = function;
            if (!run.report_label.empty())
                key += "/" + run.report_label;
            else if (!run.run_name.args.empty())
                key += "/" + run.run_name.args;
            Times& times = (aggregate ? byMedian : byIteration)[key];
            const double ns =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            (baseline ? times.baseline : times.ours) = ns;
            if (seen.insert(key).second) keys.push_back(key);
            // Rows in the order the benchmarks were registered, whatever the
            // order they ran in (repetitions may be interleaved at random).
            if (!baseline) order[key] = {run.family_index, run.per_family_instance_index};
            std::fputc('.', stderr);
        }
    }

    void Finalize() override {
        std::fputc('\n', stderr);
        const std::map<std::string, Times>& table = medians ? byMedian : byIteration;
        std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
            return order[a] < order[b];
        });
        std::size_t width = 9;
        for (const std::string& key : keys) width = std::max(width, key.size());
        std::printf("%-*s %12s %12s %8s\n", int(width), "benchmark", "ours (ns)", "base (ns)",
                    "ratio");
        for (const std::string& key : keys) {
            const auto it = table.find(key);
            if (it == table.end()) continue;
            const Times& t = it->second;
            if (t.ours > 0 && t.baseline > 0)
                std::printf("%-*s %12.1f %12.1f %8.2f\n", int(width), key.c_str(), t.ours,
                            t.baseline, t.ours / t.baseline);
            else if (t.ours > 0)
                std::printf("%-*s %12.1f %12s %8s\n", int(width), key.c_str(), t.ours, "-", "-");
        }
        for (const std::string& error : errors) std::printf("skipped: %s\n", error.c_str());
        std::fflush(stdout);
    }

private:
    struct Times {
        double ours = 0;
        double baseline = 0;
    };
    std::map<std::string, Times> byIteration, byMedian;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> order;
    std::set<std::string> seen;
    std::vector<std::string> keys;
    std::vector<std::string> errors;
    bool medians = false;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioTable table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
