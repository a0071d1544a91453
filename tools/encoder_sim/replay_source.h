#pragma once

// Playing a capture of encoder_capture back: its rows, read from the file.

#include "capture/capture_format.h"
#include "device/line_protocol.h"
#include "tools/encoder_sim/text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace sim
{

// The rows of a capture, read one at a time so that a file of hours plays in little memory.
class ReplaySource
{
public:
    // Opens the file and reads its header; false with *error set otherwise.
    bool open(const std::string &path, std::string *error)
    {
        m_path = path;
        m_in.open(path, std::ios::binary);
        if (!m_in) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        return read_header(error);
    }

    enum class Next { Row, End, Bad };

    // The next row; Bad with *error naming the file, the line and what is wrong.
    Next next(SampleFields &row, std::string *error)
    {
        while (std::getline(m_in, m_line)) {
            ++m_line_no;
            if (trim(m_line).empty())
                continue;
            std::string what;
            if (!parse_replay_row(m_line, m_cols, row, &what)) {
                *error = m_path + ":" + std::to_string(m_line_no) + ": " + what;
                return Next::Bad;
            }
            return Next::Row;
        }
        return Next::End;
    }

    // Back to the first row.
    bool rewind(std::string *error)
    {
        m_in.clear();
        m_in.seekg(0);
        return read_header(error);
    }

private:
    bool read_header(std::string *error)
    {
        m_line_no = 0;
        if (!std::getline(m_in, m_line)) {
            *error = m_path + ": empty file, no header row";
            return false;
        }
        m_line_no = 1;
        std::string what;
        const auto cols = parse_replay_header(m_line, &what);
        if (!cols) {
            *error = m_path + ":1: " + what;
            return false;
        }
        m_cols = *cols;
        return true;
    }

    std::string m_path;
    std::ifstream m_in;
    std::string m_line;
    uint64_t m_line_no = 0;
    ReplayColumns m_cols;
};

} // namespace sim
