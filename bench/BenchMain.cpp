// The benchmark program: runs the registered benchmarks with the console reporter, then prints the
// throughput of each channel stream beside its bare link and their ratio; with --busy it runs them
// once more beside busy-loop processes and prints both conditions side by side.
#include "BusyProcesses.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    {"Images/TcpCamera", "Images/TcpPlainSocket"},
    {"Images/TcpCameraProgress1ms", "Images/TcpPlainSocket"},
    {"Images/UsbCamera", "Images/UsbPipe"},
    {"LiveView/TcpCamera", "LiveView/TcpPlainSocket"},
    {"LiveView/UsbCamera", "LiveView/UsbPipe"},
    {"Upload/TcpCamera", "Upload/TcpPlainSocket"},
};

// What one stream measured in one condition: MB/s (10^6 bytes) and processor ms per MB.
struct Figures {
    double rate = 0;
    double cpuPerMb = 0;
};

// The console reporter, keeping the figures of every run (the median when repetitions give
// aggregates) under the condition being run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    // The condition the next runs are kept under: 0 quiet, 1 busy.
    void SetCondition(int condition) { m_condition = condition; }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end())
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            Figures& figures = m_figures[m_condition][run.run_name.function_name + "/" + run.run_name.args];
            figures.rate = rate->second.value / 1e6;
            const auto cpu = run.counters.find("cpu_ms/MB");
            if (cpu != run.counters.end())
                figures.cpuPerMb = cpu->second.value;
        }
    }

    // One line per pair and argument measured: per condition both rates, their ratio, and the
    // processor time per MB of both.
    void PrintRatios(bool busy, unsigned busyCount) const
    {
        bool any = false;
        const std::map<std::string, Figures>& quiet = m_figures[0];
        for (const auto& pair : kRatioPairs) {
            const std::string prefix = std::string(pair.first) + "/";
            for (const auto& entry : quiet) {
                if (entry.first.compare(0, prefix.size(), prefix) != 0)
                    continue;
                const std::string args = entry.first.substr(prefix.size());
                const std::string baseKey = std::string(pair.second) + "/" + args;
                const auto base = quiet.find(baseKey);
                if (base == quiet.end() || base->second.rate <= 0)
                    continue;
                if (!any) {
                    std::printf("\n%-52s %-40s", "", "quiet");
                    if (busy)
                        std::printf("   beside %u busy-loop processes", busyCount);
                    std::printf("\n%-52s %-40s", "stream / compared with (payload bytes)", kColumns);
                    if (busy)
                        std::printf("   %s", kColumns);
                    std::printf("\n");
                }
                any = true;
                const std::string baseName(pair.second);
                const std::string label = entry.first + " / " + baseName.substr(baseName.find('/') + 1);
                std::printf("%-52s ", label.c_str());
                PrintCondition(entry.second, base->second);
                if (busy) {
                    const std::map<std::string, Figures>& loaded = m_figures[1];
                    const auto stream = loaded.find(entry.first);
                    const auto loadedBase = loaded.find(baseKey);
                    std::printf("   ");
                    if (stream != loaded.end() && loadedBase != loaded.end() && loadedBase->second.rate > 0)
                        PrintCondition(stream->second, loadedBase->second);
                    else
                        std::printf("(not measured)");
                }
                std::printf("\n");
            }
        }
        std::fflush(stdout);
    }

private:
    static constexpr const char* kColumns = "  MB/s    base  ratio  CPU ms/MB (base)";

    static void PrintCondition(const Figures& stream, const Figures& base)
    {
        std::printf("%6.0f  %6.0f  %5.2f  %9.2f (%4.2f)", stream.rate, base.rate, stream.rate / base.rate,
                    stream.cpuPerMb, base.cpuPerMb);
    }

    int m_condition = 0;
    std::map<std::string, Figures> m_figures[2];
};

// Takes "--busy" or "--busy=N" out of the arguments; false when absent. A count of 0 or none given
// means the default.
bool TakeBusyOption(int& argc, char** argv, unsigned& count)
{
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--busy") == 0) {
            found = true;
            continue;
        }
        if (std::strncmp(argument, "--busy=", 7) == 0) {
            found = true;
            count = static_cast<unsigned>(std::strtoul(argument + 7, nullptr, 10));
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return found;
}

} // namespace

int main(int argc, char** argv)
{
#ifdef OVREL_BENCH_FAKEUSB_FILE
    // The USB benchmarks run against the fake libusb built beside this program, unless told otherwise.
    setenv("OVREL_LIBUSB_FILE", OVREL_BENCH_FAKEUSB_FILE, 0);
#endif
    unsigned busyCount = 0;
    const bool busy = TakeBusyOption(argc, argv, busyCount);
    if (busyCount == 0)
        busyCount = Ovrel::Vyx::Bench::DefaultBusyCount();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colours only on a terminal, as the library's own reporter does by default.
    RatioReporter reporter(isatty(fileno(stdout)) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                       : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (busy) {
        std::printf("\nThe same beside %u busy-loop processes:\n", busyCount);
        std::fflush(stdout);
        reporter.SetCondition(1);
        Ovrel::Vyx::Bench::BusyProcesses processes(busyCount);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    reporter.PrintRatios(busy, busyCount);
    benchmark::Shutdown();
    return 0;
}
