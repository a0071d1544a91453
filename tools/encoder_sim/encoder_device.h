#pragma once

// The simulated encoder device: its commands, its sample stream and its calibration.

#include "device/line_protocol.h"
#include "tools/encoder_sim/clock.h"
#include "tools/encoder_sim/imperfections.h"
#include "tools/encoder_sim/noise.h"
#include "tools/encoder_sim/options.h"
#include "tools/encoder_sim/output_queue.h"
#include "tools/encoder_sim/replay_source.h"
#include "tools/encoder_sim/rotor.h"
#include "tools/encoder_sim/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace sim
{

// A reader that lags this far makes the device drop lines, as a full USB FIFO would.
inline constexpr size_t HIGH_WATER_BYTES = size_t{64} * 1024;
inline constexpr double MAX_LAG_S = 0.1;
// No sample line is longer (a replayed row waits for this much room in a bridge's FIFO).
inline constexpr size_t MAX_LINE_BYTES = 64;

// The device as the console sees it: it carries out the commands, streams sample lines of
// the rotor or of a replayed capture at the set rate, and says how a calibration goes.
class EncoderDevice
{
public:
    EncoderDevice(const Options &opt, int64_t t0, ReplaySource *replay = nullptr)
        : m_opt(opt), m_t0(t0), m_rotor(opt.rpm, opt.drive_ripple, opt.turns_start, opt.profile),
          m_rng(opt.seed), m_junk(m_rng), m_imperfect(opt.imperfections, opt.seed),
          m_line_ns(double(NS_PER_S) / opt.rate),
          m_max_lag_lines(uint64_t(std::max(1.0, opt.rate * MAX_LAG_S))),
          m_fifo_bytes(opt.adapter_ms > 0 ? size_t(opt.adapter_fifo) : 0), m_replay(replay)
    {
        for (const auto &[addr, value] : opt.registers)
            m_registers[addr] = value;
        if (opt.autostart)
            start_streaming(t0);
    }

    OutputQueue &out() { return m_out; }
    const OutputQueue &out_const() const { return m_out; }
    bool streaming() const { return m_streaming; }
    bool finished() const { return m_finished; }
    std::optional<int64_t> next_calib_ns() const
    {
        return m_calib_step >= 0 ? std::optional<int64_t>(m_calib_next) : std::nullopt;
    }

    // Everything due up to `now`: sample lines and calibration lines.
    void produce(int64_t now)
    {
        while (m_calib_step >= 0 && m_calib_next <= now) {
            if (m_calib_step < 10) {
                const size_t before = m_out.buffer().size();
                if (m_linked)
                    append_calib_progress_line(m_out.buffer(), m_calib_step + 1);
                if (admit(before, m_calib_next))
                    m_out.close_item(OutputQueue::Other);
                ++m_calib_step;
            } else {
                const size_t before = m_out.buffer().size();
                if (m_linked)
                    append_calib_result_line(m_out.buffer(), quint8(m_opt.calib_result));
                if (admit(before, m_calib_next))
                    m_out.close_item(OutputQueue::Other);
                m_calib_step = -1;
            }
            m_calib_next += int64_t(m_opt.calib_step_ms * NS_PER_MS);
        }

        if (!m_streaming)
            return;
        if (m_replay) {
            produce_replay(now);
            return;
        }
        const uint64_t due = uint64_t(double(now - m_stream_start) / m_line_ns) + 1;
        while (m_next_line < due) {
            if (m_opt.count && m_generated >= m_opt.count) {
                m_streaming = false;
                m_finished = true;
                return;
            }
            // A bridge's FIFO loses what overflows it instead (see admit()).
            if (m_fifo_bytes == 0 && m_out.pending() >= HIGH_WATER_BYTES) {
                if (due - m_next_line > m_max_lag_lines) {
                    m_dropped += due - m_max_lag_lines - m_next_line;
                    m_next_line = due - m_max_lag_lines;
                }
                return;
            }
            emit_line(m_stream_start + std::llround(double(m_next_line) * m_line_ns));
            ++m_next_line;
            ++m_generated;
        }
        if (m_opt.count && m_generated >= m_opt.count) {
            m_streaming = false;
            m_finished = true;
        }
    }

    void finish()
    {
        m_streaming = false;
        m_finished = true;
    }

    // The cable: while it is out (or the port behind it not yet opened) whatever the device
    // says goes nowhere; its sample lines are counted as lost.
    void set_linked(bool on) { m_linked = on; }
    void count_lost(uint64_t samples) { m_out_samples += samples; }
    uint64_t out_samples() const { return m_out_samples; }
    // Sample lines never sent because the port took nothing for MAX_LAG_S and the output was
    // full (with no bridge between: behind one, they are lost).
    uint64_t dropped() const { return m_dropped; }
    uint64_t restarts() const { return m_restarts; }
    // Sample lines the bridge lost: its FIFO had no room for them.
    uint64_t lost() const { return m_lost; }

    // Called when the bridge's FIFO has no room for `bytes` more, with the time they come in:
    // the bridge may send what the host takes by then, so that a FIFO that drains as fast as
    // the device fills it loses nothing however many lines one tick makes.
    void on_fifo_full(std::function<void(int64_t, size_t)> send)
    {
        m_send_from_fifo = std::move(send);
    }

    // A console that opens the port of a streaming device meets a line half sent: the rest of
    // one (lost, as the cable was not there for its start) comes first.
    void begin_mid_line(int64_t now)
    {
        if (!m_streaming || m_replay)
            return;
        std::string line;
        append_sample_line(line, rotor_fields(0, m_rotor.position(rotor_s(now)), 0));
        const size_t before = m_out.buffer().size();
        m_out.buffer().append(line, line.rfind(' ') + 1);
        if (admit(before, now))
            m_out.close_item(OutputQueue::Other);
        ++m_out_samples;
    }

    // A malformed row ended the replay.
    bool replay_failed() const { return m_replay_failed; }

    // A console opened the port again: a device that streams on its own starts over.
    void port_opened(int64_t now)
    {
        if (m_opt.autostart && !m_streaming && !m_finished)
            start_streaming(now);
    }

    void command(std::string_view line, int64_t now)
    {
        line = trim(line);
        if (m_opt.log_commands && !line.empty()) {
            std::printf("cmd %.*s\n", int(line.size()), line.data());
            std::fflush(stdout);
        }
        if (line == "S") {
            if (!m_streaming && !m_finished)
                start_streaming(now);
        } else if (line == "T") {
            m_streaming = false;
        } else if (line == "Z") {
            m_rotor.zero(rotor_s(now));
        } else if (line == "X") {
            // The simulated device keeps no errors to clear.
        } else if (line == "C") {
            m_calib_step = 0;
            m_calib_next = now + int64_t(m_opt.calib_step_ms * NS_PER_MS);
        } else if (line.size() > 2 && line.substr(0, 2) == "W,") {
            const std::string_view rest = line.substr(2);
            const size_t comma = rest.find(',');
            if (comma == std::string_view::npos)
                return;
            const auto addr = parse_hex(rest.substr(0, comma), 2);
            const auto value = parse_hex(rest.substr(comma + 1), 4);
            if (addr && value)
                m_registers[*addr] = uint16_t(*value);
        } else if (line.size() > 2 && line.substr(0, 2) == "R,") {
            if (const auto addr = parse_hex(line.substr(2), 2))
                reply_register(*addr, now);
        }
    }

private:
    double seconds(int64_t t_ns) const { return double(t_ns - m_t0) / NS_PER_S; }
    // The rotor turns in device time, so that the angle's motion between two stamps agrees with
    // the speed reading whatever --time-scale; a restart sets the clock back, not the rotor.
    double rotor_s(int64_t t_ns) const { return seconds(t_ns) * m_opt.time_scale; }

    void start_streaming(int64_t now)
    {
        m_streaming = true;
        m_stream_start = now;
        m_next_line = 0;
        if (m_replay) {
            std::string error;
            if (m_replay_started && !m_replay->rewind(&error))
                fail_replay(error);
            m_replay_started = true;
            m_row.reset();
            m_pass_rows = 0;
            m_paced_ms = 0;
            m_pending_gap = 0;
            m_t_shift = 0;
        }
    }

    void fail_replay(const std::string &error)
    {
        std::fprintf(stderr, "encoder_sim: %s\n", error.c_str());
        m_replay_failed = true;
        finish();
    }

    // Rows due by `now`, each at its recorded distance from the one before (scaled by
    // --speed); a timestamp that goes back is sent at once, as the device sent it.
    void produce_replay(int64_t now)
    {
        for (;;) {
            if (!m_row && !fetch_row())
                return;
            const int64_t due =
                m_stream_start + int64_t(double(m_paced_ms) * NS_PER_MS / m_opt.replay_speed);
            if (due > now)
                return;
            if (m_opt.count && m_generated >= m_opt.count) {
                finish();
                return;
            }
            // Held back rather than dropped or lost: a replay shows what was recorded.
            if (m_out.pending() >= HIGH_WATER_BYTES ||
                (m_fifo_bytes > 0 && !room_for(MAX_LINE_BYTES, now)))
                return;
            SampleFields f = *m_row;
            f.t_ms += m_t_shift;
            emit_fields(f, now);
            ++m_generated;
            m_prev_t = m_row->t_ms;
            m_row.reset();
        }
    }

    // Reads the next row into m_row and adds its distance to the pace; false when none.
    bool fetch_row()
    {
        SampleFields row;
        std::string error;
        switch (m_replay->next(row, &error)) {
        case ReplaySource::Next::Bad:
            fail_replay(error);
            return false;
        case ReplaySource::Next::End:
            if (!m_opt.replay_loop || m_pass_rows == 0) {
                finish();
                return false;
            }
            if (!m_replay->rewind(&error)) {
                fail_replay(error);
                return false;
            }
            {
                // The next pass follows at the mean row distance, its timestamps moved on.
                const int64_t span = m_prev_t - m_pass_first_t;
                const int64_t gap =
                    std::max<int64_t>(1, m_pass_rows > 1 ? span / int64_t(m_pass_rows - 1) : 1);
                m_t_shift += std::max<int64_t>(0, span) + gap;
                m_pending_gap = gap;
            }
            m_pass_rows = 0;
            return fetch_row();
        case ReplaySource::Next::Row:
            break;
        }
        if (m_pass_rows == 0) {
            m_pass_first_t = row.t_ms;
            m_paced_ms += m_pending_gap;
            m_pending_gap = 0;
        } else {
            m_paced_ms += std::max<int64_t>(0, row.t_ms - m_prev_t);
        }
        ++m_pass_rows;
        m_row = row;
        return true;
    }

    void emit_line(int64_t t_ns)
    {
        const double t = rotor_s(t_ns);
        if (m_opt.restart_every_s > 0 &&
            t_ns - m_clock_origin >= int64_t(m_opt.restart_every_s * NS_PER_S)) {
            m_clock_origin = t_ns;
            ++m_restarts;
            std::printf("restart\n");
            std::fflush(stdout);
        }
        // Half a nanosecond on: the line's time was rounded to the nanosecond, and a line due on a
        // millisecond of the device clock carries that millisecond (at --time-scale rate/1000,
        // line i carries the stamp i).
        int64_t device_ms =
            int64_t((double(t_ns - m_clock_origin) + 0.5) * m_opt.time_scale / NS_PER_MS);
        if (!m_restarted && m_opt.restart_at_s > 0 && device_ms >= m_opt.restart_at_s * 1000) {
            m_restarted = true;
            m_clock_origin = t_ns;
            device_ms = 0;
        }
        if (const auto f = m_imperfect.sample(device_ms, t, m_rotor.travel(t),
                                              m_rotor.zero_offset(), m_rotor.rpm(t)))
            emit_fields(*f, t_ns);
    }

    // One sample line, after the junk and noise that may come before it, coming in at `t_ns`.
    void emit_fields(const SampleFields &f, int64_t t_ns)
    {
        if (!m_linked) {
            ++m_out_samples;
            return;
        }
        std::string &buf = m_out.buffer();
        if (m_opt.garbage && chance(m_opt.garbage_ratio)) {
            const size_t before = buf.size();
            m_junk.append_chunk(buf);
            if (admit(before, t_ns))
                m_out.close_item(OutputQueue::Junk);
        }
        if (m_opt.noise && chance(NOISE_PER_LINE)) {
            const size_t before = buf.size();
            buf.append(NOISE_LINES[std::uniform_int_distribution<size_t>(0, NOISE_LINES.size() -
                                                                                1)(m_rng)]);
            if (admit(before, t_ns))
                m_out.close_item(OutputQueue::Other);
        }
        const size_t before = buf.size();
        append_sample_line(buf, f);
        if (admit(before, t_ns))
            m_out.close_item(OutputQueue::Sample);
        else
            ++m_lost;
    }

    void reply_register(unsigned addr, int64_t now)
    {
        if (!m_linked)
            return;
        const size_t before = m_out.buffer().size();
        append_register_reply(m_out.buffer(), quint8(addr), m_registers[addr]);
        if (admit(before, now))
            m_out.close_item(OutputQueue::Other);
    }

    // Whether the bridge's FIFO takes `bytes` more, coming in at `t_ns`, after sending what the
    // host takes by then.
    bool room_for(size_t bytes, int64_t t_ns)
    {
        if (m_out.pending() + bytes <= m_fifo_bytes)
            return true;
        if (m_send_from_fifo)
            m_send_from_fifo(t_ns, bytes);
        return m_out.pending() + bytes <= m_fifo_bytes;
    }

    // The item appended to the buffer from `before` on goes into the bridge's FIFO whole, or is
    // lost whole: a FIFO that overflows loses bytes, and a line it kept the head of would reach
    // the host joined to the next line it has room for; losing the line whole keeps every line
    // that arrives a line the device sent, so that each loss shows as a gap in the stamps.
    bool admit(size_t before, int64_t t_ns)
    {
        if (m_fifo_bytes == 0 || m_out.pending() <= m_fifo_bytes)
            return true;
        std::string &buf = m_out.buffer();
        m_item.assign(buf, before, std::string::npos);
        buf.resize(before);
        if (!room_for(m_item.size(), t_ns))
            return false;
        m_out.buffer().append(m_item);
        return true;
    }

    bool chance(double p)
    {
        return p > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < p;
    }

    const Options &m_opt;
    const int64_t m_t0;
    Rotor m_rotor;
    std::mt19937_64 m_rng;
    JunkMaker m_junk;
    ImperfectEncoder m_imperfect;
    OutputQueue m_out;
    const double m_line_ns;
    const uint64_t m_max_lag_lines;
    const size_t m_fifo_bytes; // the bridge's FIFO, the device's output behind one; 0: none
    std::function<void(int64_t, size_t)> m_send_from_fifo;
    std::string m_item; // an item taken back out of a FIFO that overflowed
    uint64_t m_lost = 0;

    bool m_streaming = false;
    bool m_finished = false;
    int64_t m_stream_start = 0;
    int64_t m_clock_origin = m_t0; // where the device clock reads 0
    bool m_restarted = false;
    uint64_t m_restarts = 0;
    bool m_linked = true;
    uint64_t m_out_samples = 0;
    uint64_t m_dropped = 0;
    uint64_t m_next_line = 0; // index of the next line since streaming started
    uint64_t m_generated = 0;

    ReplaySource *m_replay = nullptr;
    bool m_replay_started = false;
    bool m_replay_failed = false;
    std::optional<SampleFields> m_row; // read, not yet due
    uint64_t m_pass_rows = 0;          // rows read in this pass over the file
    int64_t m_pass_first_t = 0;
    int64_t m_prev_t = 0;      // recorded t_ms of the row sent last
    int64_t m_paced_ms = 0;    // recorded milliseconds from the start to m_row
    int64_t m_pending_gap = 0; // pace between two passes
    int64_t m_t_shift = 0;     // added to the timestamps of this pass

    int m_calib_step = -1; // next calibration line: 0..9 progress, 10 result; -1 idle
    int64_t m_calib_next = 0;

    std::array<uint16_t, 256> m_registers{};
};

} // namespace sim
