// Capture latency: the time from a sample entering a source to its coming out
// of the plug-in's process call, measured through a private PulseAudio server,
// beside parec recording the same source in the same run. A pipe source is fed
// in real time with silence and a marker sample every 100 ms; the plug-in's
// process call runs at the real-time pace of 256-frame blocks, as a host's audio
// thread would, and parec reads with a 10 ms fragment.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/e2e/plugin_host.h"
#include "tests/e2e/sound_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 48000.0;
constexpr int kChunk = 480;           // 10 ms written at a time
constexpr int kChunksPerMarker = 10;  // a marker every 100 ms
constexpr float kMarker = 1.0f;

struct Arrivals {
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    void add(Clock::time_point t) {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(t);
    }
    std::vector<Clock::time_point> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }
};

struct Figures {
    double medianMs = 0, worstMs = 0;
    std::size_t count = 0;
};

Figures figures(const std::vector<Clock::time_point>& sent,
                const std::vector<Clock::time_point>& seen, std::size_t skip) {
    std::vector<double> ms;
    for (std::size_t i = skip; i < std::min(sent.size(), seen.size()); ++i)
        ms.push_back(std::chrono::duration<double, std::milli>(seen[i] - sent[i]).count());
    Figures f;
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.medianMs = ms[ms.size() / 2];
    f.worstMs = ms.back();
    f.count = ms.size();
    return f;
}

void CaptureLatency(benchmark::State& state) {
    const int markers = int(state.range(0));
    e2e::SoundServer server;
    if (!server.start()) {
        state.SkipWithError("no private PulseAudio server could be started");
        return;
    }
    const std::string fifo = server.fifo("marker");
    if (server.load("module-pipe-source source_name=marker file=" + fifo +
                    " format=float32le rate=48000 channels=1 "
                    "source_properties=device.description=Marker") < 0) {
        state.SkipWithError("module-pipe-source did not load");
        return;
    }
    e2e::Module module;
    e2e::Instance plugin(module);
    plugin.setSampleRate(float(kRate));
    if (!plugin.refresh() || !plugin.processing(true) || plugin.display(1) != "Streaming") {
        state.SkipWithError("the plug-in did not stream the marker source");
        return;
    }
    FILE* parec = popen(("PULSE_SERVER=unix:" + server.socket +
                         " exec parec --raw --format=float32le --channels=1 --rate=48000 "
                         "--latency-msec=10 -d marker")
                            .c_str(),
                        "r");
    if (parec == nullptr) {
        state.SkipWithError("parec did not start");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both streams connected

    Arrivals sent, ours, theirs;
    std::atomic<bool> done{false};
    std::thread host([&] {
        std::vector<float> left, right;
        auto next = Clock::now();
        while (!done.load()) {
            next += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(next);
            left.clear();
            right.clear();
            plugin.process(256, left, right);
            for (float sample : left)
                if (sample == kMarker) ours.add(Clock::now());
        }
    });
    std::thread reader([&] {
        float samples[256];
        std::size_t n;
        while ((n = fread(samples, sizeof(float), 64, parec)) > 0 && !done.load())
            for (std::size_t i = 0; i < n; ++i)
                if (samples[i] == kMarker) theirs.add(Clock::now());
    });

    for (auto _ : state) {
        const int fd = open(fifo.c_str(), O_WRONLY);
        std::vector<float> chunk(kChunk, 0.0f);
        auto next = Clock::now();
        for (int c = 0; c < markers * kChunksPerMarker; ++c) {
            chunk[0] = c % kChunksPerMarker == 0 ? kMarker : 0.0f;
            next += std::chrono::microseconds(int(kChunk * 1e6 / kRate));
            std::this_thread::sleep_until(next);
            if (write(fd, chunk.data(), chunk.size() * sizeof(float)) < 0) break;
            if (chunk[0] == kMarker) sent.add(Clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last ones arrive
        done = true;
        close(fd);
    }
    host.join();
    server.stop();  // ends parec, which ends the reader
    reader.join();
    pclose(parec);

    const std::size_t skip = 5;  // the first half second, while streams settle
    const Figures q = figures(sent.copy(), ours.copy(), skip);
    const Figures p = figures(sent.copy(), theirs.copy(), skip);
    state.counters["quorvel_median_ms"] = q.medianMs;
    state.counters["quorvel_worst_ms"] = q.worstMs;
    state.counters["parec_median_ms"] = p.medianMs;
    state.counters["parec_worst_ms"] = p.worstMs;
    state.counters["median_ratio"] = p.medianMs > 0 ? q.medianMs / p.medianMs : 0.0;
    state.counters["worst_ratio"] = p.worstMs > 0 ? q.worstMs / p.worstMs : 0.0;
    state.counters["markers"] = double(std::min(q.count, p.count));
    if (q.count == 0 || p.count == 0) state.SkipWithError("no marker arrived");
}

BENCHMARK(CaptureLatency)->Arg(150)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
