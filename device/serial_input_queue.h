#pragma once

// The system's input queue of a port: what it must hold while the console does not read.

#include <QSerialPort>

// The longest the console may go without reading its port: the GUI thread held up by a long
// redraw, or on Windows by a loop of the system's own (the operator dragging or sizing the
// window), which can hold the port's reads back. The drain's own pause lies well within it.
inline constexpr int READ_STALL_MAX_MS = 1000;
// What a driver commonly starts with (Windows' serial drivers; Linux' line discipline).
inline constexpr int INPUT_QUEUE_MIN_BYTES = 4096;

// Bytes that arrive in READ_STALL_MAX_MS at `baud` (ten bits a byte: 8N1), in whole 4 KiB.
inline int input_queue_bytes(int baud)
{
    const qint64 bytes = qint64(qMax(baud, 0)) / 10 * READ_STALL_MAX_MS / 1000;
    const qint64 pages = (bytes + INPUT_QUEUE_MIN_BYTES - 1) / INPUT_QUEUE_MIN_BYTES;
    return int(qMax<qint64>(1, pages) * INPUT_QUEUE_MIN_BYTES);
}

// Bytes a steady stream may leave to the system between two reads. A pseudo-terminal holds some
// 20 KiB and makes its writer wait when full. A terminal's line discipline holds 4 KiB and then
// throttles its driver, and a USB bridge without flow control cannot wait: its bytes are lost.
// So a terminal leaves half of those 4 KiB to a stall of the GUI thread.
enum class InputBuffer { PseudoTerminal, Terminal };
inline constexpr int PAUSE_BYTES_PSEUDO_TERMINAL = 8 * 1024;
inline constexpr int PAUSE_BYTES_TERMINAL = 2 * 1024;

inline int pause_bytes_max(InputBuffer kind)
{
    return kind == InputBuffer::PseudoTerminal ? PAUSE_BYTES_PSEUDO_TERMINAL : PAUSE_BYTES_TERMINAL;
}

// Linux numbers the slave sides of its pseudo-terminals 136 to 143; every other device, a USB
// adapter (188, 166) or a UART (4), is a terminal with the line discipline's buffer.
inline InputBuffer input_buffer_of_device_major(unsigned major)
{
    return major >= 136 && major <= 143 ? InputBuffer::PseudoTerminal : InputBuffer::Terminal;
}

// The buffer behind an open port; a terminal where it cannot be told.
InputBuffer input_buffer_kind(QSerialPort &port);

// Asks the driver of an open port for an input queue of input_queue_bytes at its baud rate
// (Windows: SetupComm; a driver may keep a size of its own). Elsewhere the kernel's buffers are
// what they are (docs/benchmarks.md gives the headroom). Returns whether the request was made
// and taken.
bool enlarge_input_queue(QSerialPort &port);
