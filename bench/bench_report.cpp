// encoder_report end to end against pandas' read_csv on the same capture.
//
//   bench_report --generate FILE --rows N     writes a synthetic capture (35,000 lines/s, with
//                                             glitches, gaps and restarts)
//   bench_report --compare FILE --report BIN [--python PY] [--pairs N]
//                                             runs BIN FILE and PY -c "import pandas;
//                                             pandas.read_csv(FILE)" in turn, N pairs, and
//                                             prints wall times, their ratio and peak RSS
//
//                                             (--python "": encoder_report alone, N runs)
//   ... --second FILE2                        BIN compares FILE and FILE2 (before and after)
//                                             against read_csv of FILE, within half its time
//   ... --limits LIMITS                       BIN holds the figures against LIMITS too (the
//                                             verdict's exit code 4 counts as done)
//   ... --old BIN2                            an older build on the same arguments before each
//                                             pair (BIN2, BIN, read_csv), and BIN's time over
//                                             BIN2's
// Peak RSS is the kernel's accounting of each finished child (wait4's ru_maxrss).

#include "capture/capture_format.h"

#include <QByteArray>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr double RATE = 35000;
constexpr double PI = 3.14159265358979323846;
constexpr double COUNTS = 1048576;
constexpr double COUNTS_PER_S_PER_RPM = COUNTS / 60.0;

// The rotor's speed over a cycle of 40 s: at rest, up to 600 rpm, held, through zero to
// -300 rpm (reverse), held, back to rest.
double profile_rpm(double t)
{
    const double c = std::fmod(t, 40.0);
    if (c < 5)
        return 0;
    if (c < 7)
        return 300 * (c - 5);
    if (c < 22)
        return 600;
    if (c < 25)
        return 600 - 300 * (c - 22);
    if (c < 35)
        return -300;
    if (c < 36)
        return -300 + 300 * (c - 35);
    return 0;
}

int generate(const char *path, long long rows)
{
    FILE *out = std::fopen(path, "wb");
    if (!out) {
        std::perror(path);
        return 2;
    }
    std::fputs(CAPTURE_CSV_HEADER, out);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> angle_noise(0, 1.5);
    std::normal_distribution<double> speed_noise(0, 1.0);
    QByteArray buf;
    buf.reserve(1 << 21);
    double travel = 0;   // counts
    double device_s = 0; // the device's clock
    const double dt = 1 / RATE;
    long long written = 0;
    long long i = 0;
    while (written < rows) {
        const double t = double(i) * dt;
        const double rpm = profile_rpm(t);
        travel += rpm * COUNTS_PER_S_PER_RPM * dt;
        device_s += dt;
        ++i;
        // Every 100 s the line loses 50 ms; every 300 s the device restarts its clock.
        if (std::fmod(t, 100.0) >= 50.0 && std::fmod(t, 100.0) < 50.05)
            continue;
        if (i % (long long)(300 * RATE) == 0)
            device_s = 0;
        const double true_angle = 2 * PI * std::fmod(travel, COUNTS) / COUNTS;
        const double error = 16 * std::sin(true_angle) + 4 * std::sin(2 * true_angle + 1);
        long long pos = llround(std::floor(travel + error + angle_noise(rng)));
        double shown_rpm = rpm + 0.5 * std::sin(true_angle) + speed_noise(rng) * 0.11;
        long long speed = llround(shown_rpm / RPM_STEP);
        // A glitch of each kind now and then, one row each.
        const long long g = i % (long long)(7.3 * RATE);
        long long turns_extra = 0;
        if (g == 1000)
            pos += 500;
        else if (g == 2000)
            speed += 300;
        else if (g == 3000)
            turns_extra = 1;
        SampleFields f;
        f.t_ms = (long long)std::floor(device_s * 1000);
        const long long turns = (long long)std::floor(double(pos) / COUNTS);
        f.angle_raw = pos - turns * (1LL << 20);
        f.turns = turns + turns_extra;
        f.speed_raw = std::clamp(speed, -(1LL << 19), (1LL << 19) - 1);
        append_capture_row(buf, f, 0);
        ++written;
        if (buf.size() > (1 << 20)) {
            std::fwrite(buf.constData(), 1, size_t(buf.size()), out);
            buf.resize(0);
        }
    }
    std::fwrite(buf.constData(), 1, size_t(buf.size()), out);
    std::fclose(out);
    return 0;
}

struct Run {
    double wall_s = 0;
    double cpu_s = 0; // user and system, all threads
    long peak_kib = 0;
    int status = 0;
};

Run run(const std::vector<std::string> &argv)
{
    std::vector<char *> a;
    a.reserve(argv.size() + 1);
    for (const std::string &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (FILE *null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), STDOUT_FILENO);
            dup2(fileno(null), STDERR_FILENO);
        }
        execv(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    Run r;
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_kib = ru.ru_maxrss;
    r.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty()
               ? 0
               : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// The 1, 5 and 15 minute load averages, as the kernel counts them.
std::string load_average()
{
    char buf[64] = {};
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(buf, sizeof buf, f))
            buf[0] = 0;
        std::fclose(f);
    }
    std::string s(buf);
    size_t n = 0;
    for (int k = 0; k < 3 && n != std::string::npos; ++k)
        n = s.find(' ', n + (k > 0));
    return s.substr(0, n);
}

// A report written: exit 0, or 4 with a limit not met.
bool written(const Run &r, bool limits)
{
    return r.status == 0 || (limits && r.status == 4);
}

int compare(const std::string &file, const std::string &report, const std::string &python,
            int pairs, const std::string &second, const std::string &limits, const std::string &old)
{
    std::vector<std::string> ours =
        second.empty()
            ? std::vector<std::string>{report, file, "-o", file + ".bench-report"}
            : std::vector<std::string>{report, file, second, "-o", file + ".bench-compare"};
    if (!limits.empty()) {
        ours.push_back("--limits");
        ours.push_back(limits);
    }
    // Two captures compared take at most half of read_csv's time for one.
    const double target = second.empty() ? 0.25 : 0.5;
    const std::vector<std::string> theirs = {
        python, "-c", "import sys, pandas; pandas.read_csv(sys.argv[1])", file};
    std::vector<double> ratios, ours_s, theirs_s;
    long peak = 0;
    if (python.empty()) {
        // encoder_report alone: its time and memory on a file too long to pair.
        run(ours); // warm the page cache
        for (int p = 0; p < pairs; ++p) {
            const Run a = run(ours);
            if (!written(a, !limits.empty())) {
                std::printf("run %d: exit code %d\n", p + 1, a.status);
                return 1;
            }
            ours_s.push_back(a.wall_s);
            peak = std::max(peak, a.peak_kib);
            std::printf("run %d: encoder_report %.3f s (peak %.1f MiB)\n", p + 1, a.wall_s,
                        a.peak_kib / 1024.0);
            std::fflush(stdout);
        }
        std::printf("median: encoder_report %.3f s\n", median_of(ours_s));
        std::printf("encoder_report peak RSS %.1f MiB: %s 300 MiB\n", peak / 1024.0,
                    peak / 1024.0 < 300 ? "below" : "not below");
        return 0;
    }
    // An older build, when given, runs right before each pair on the same arguments.
    std::vector<std::string> before_ours;
    if (!old.empty()) {
        before_ours = ours;
        before_ours[0] = old;
        run(before_ours);
    }
    run(ours); // warm the page cache for both
    run(theirs);
    std::vector<double> old_s, old_ratios, ours_cpu, theirs_cpu, old_cpu;
    for (int p = 0; p < pairs; ++p) {
        Run o;
        if (!old.empty()) {
            o = run(before_ours);
            if (!written(o, !limits.empty())) {
                std::printf("pair %d: the old build's exit code %d\n", p + 1, o.status);
                return 1;
            }
        }
        const Run a = run(ours);
        const Run b = run(theirs);
        if (!written(a, !limits.empty()) || b.status != 0) {
            std::printf("pair %d: exit codes %d and %d\n", p + 1, a.status, b.status);
            return 1;
        }
        ratios.push_back(a.wall_s / b.wall_s);
        ours_s.push_back(a.wall_s);
        theirs_s.push_back(b.wall_s);
        peak = std::max(peak, a.peak_kib);
        ours_cpu.push_back(a.cpu_s);
        theirs_cpu.push_back(b.cpu_s);
        std::printf("pair %d: encoder_report %.3f s (CPU %.2f s, peak %.1f MiB), read_csv %.3f s "
                    "(CPU %.2f s, peak %.1f MiB), ratio %.3f",
                    p + 1, a.wall_s, a.cpu_s, a.peak_kib / 1024.0, b.wall_s, b.cpu_s,
                    b.peak_kib / 1024.0, a.wall_s / b.wall_s);
        if (!old.empty()) {
            old_s.push_back(o.wall_s);
            old_cpu.push_back(o.cpu_s);
            old_ratios.push_back(a.wall_s / o.wall_s);
            std::printf("; old %.3f s (CPU %.2f s, peak %.1f MiB, ratio %.3f), new/old %.3f",
                        o.wall_s, o.cpu_s, o.peak_kib / 1024.0, o.wall_s / b.wall_s,
                        a.wall_s / o.wall_s);
        }
        std::printf(", load %s\n", load_average().c_str());
        std::fflush(stdout);
    }
    const double r = median_of(ratios);
    std::printf(
        "median: encoder_report %.3f s, read_csv %.3f s, ratio %.3f (min %.3f, max "
        "%.3f): %s %.2f\n",
        median_of(ours_s), median_of(theirs_s), r, *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()), r <= target ? "within" : "above", target);
    // What the ratio tends to once every processor is busy: CPU time over CPU time.
    std::printf("median CPU: encoder_report %.2f s, read_csv %.2f s, ratio %.3f\n",
                median_of(ours_cpu), median_of(theirs_cpu),
                median_of(ours_cpu) / median_of(theirs_cpu));
    if (!old.empty())
        std::printf("median: old build %.3f s (CPU %.2f s), new/old %.3f (min %.3f, max %.3f)\n",
                    median_of(old_s), median_of(old_cpu), median_of(old_ratios),
                    *std::min_element(old_ratios.begin(), old_ratios.end()),
                    *std::max_element(old_ratios.begin(), old_ratios.end()));
    std::printf("encoder_report peak RSS %.1f MiB: %s 300 MiB\n", peak / 1024.0,
                peak / 1024.0 < 300 ? "below" : "not below");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string gen, cmp, report, python = "/usr/bin/python3";
    long long rows = 10000000;
    int pairs = 5;
    std::string second, limits, old;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--generate")
            gen = argv[i + 1];
        else if (a == "--rows")
            rows = std::atoll(argv[i + 1]);
        else if (a == "--compare")
            cmp = argv[i + 1];
        else if (a == "--report")
            report = argv[i + 1];
        else if (a == "--python")
            python = argv[i + 1];
        else if (a == "--pairs")
            pairs = std::atoi(argv[i + 1]);
        else if (a == "--second")
            second = argv[i + 1];
        else if (a == "--old")
            old = argv[i + 1];
        else if (a == "--limits")
            limits = argv[i + 1];
    }
    if (!gen.empty())
        return generate(gen.c_str(), rows);
    if (!cmp.empty() && !report.empty())
        return compare(cmp, report, python, pairs, second, limits, old);
    std::fprintf(stderr, "usage: bench_report --generate FILE [--rows N] | --compare FILE "
                         "--report BIN [--python PY] [--pairs N] [--second FILE2] "
                         "[--limits LIMITS] [--old BIN]\n");
    return 2;
}
