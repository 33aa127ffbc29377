// The benchmark program: runs the registered benchmarks with the console reporter, then prints the
// throughput of each channel stream beside its bare link and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

// The pairs whose ratio is printed: a channel stream and what it is measured against (the bare link,
// and over TCP also the ceiling that the virtual camera's own sending sets).
const std::pair<const char*, const char*> kRatioPairs[] = {
    {"Throughput/TcpChannel", "Throughput/TcpPlainSocket"},
    {"Throughput/TcpChannel", "Throughput/TcpCameraToPipe"},
    {"Throughput/UsbChannel", "Throughput/UsbPipe"},
};

// The console reporter, keeping the bytes per second of every run (the median when repetitions
// give aggregates).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const auto found = run.counters.find("bytes_per_second");
            if (found == run.counters.end())
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            m_rates[run.run_name.function_name + "/" + run.run_name.args] = found->second.value;
        }
    }

    // One line per pair and argument measured in this run: both rates in MB/s (10^6 bytes) and their
    // ratio.
    void PrintRatios() const
    {
        bool any = false;
        for (const auto& pair : kRatioPairs) {
            const std::string prefix = std::string(pair.first) + "/";
            for (const auto& entry : m_rates) {
                if (entry.first.compare(0, prefix.size(), prefix) != 0)
                    continue;
                const std::string args = entry.first.substr(prefix.size());
                const auto base = m_rates.find(std::string(pair.second) + "/" + args);
                if (base == m_rates.end() || base->second <= 0)
                    continue;
                if (!any)
                    std::printf("\n%-60s %10s %10s %6s\n", "stream / compared with (payload bytes)", "MB/s", "MB/s",
                                "ratio");
                any = true;
                const std::string baseName(pair.second);
                const std::string label = entry.first + " / " + baseName.substr(baseName.find('/') + 1);
                std::printf("%-60s %10.1f %10.1f %6.2f\n", label.c_str(), entry.second / 1e6, base->second / 1e6,
                            entry.second / base->second);
            }
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv)
{
#ifdef OVREL_BENCH_FAKEUSB_FILE
    // The USB benchmarks run against the fake libusb built beside this program, unless told otherwise.
    setenv("OVREL_LIBUSB_FILE", OVREL_BENCH_FAKEUSB_FILE, 0);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colours only on a terminal, as the library's own reporter does by default.
    RatioReporter reporter(isatty(fileno(stdout)) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                       : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
