#pragma once

// The system's input queue of a port: what it must hold while the console does not read.

#include <QSerialPort>

// The longest the reading thread may go without reading its port, on a machine so loaded that
// the system gives it no time; the driver's queue holds that much of the line where the driver
// takes the request (Windows).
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

// Asks the driver of an open port for an input queue of input_queue_bytes at its baud rate
// (Windows: SetupComm; a driver may keep a size of its own). Elsewhere the kernel's buffers are
// what they are (docs/benchmarks.md gives the headroom). Returns whether the request was made
// and taken.
bool enlarge_input_queue(QSerialPort &port);
