#pragma once

// SHA-256 of a capture as it is read, fast enough to keep pace with the parsers: with the
// processor's SHA instructions where it has them (some 2 GB/s), Qt's own hash otherwise.

#include <QByteArray>
#include <QCryptographicHash>

#include <cstddef>
#include <cstdint>

namespace report
{

class Sha256
{
public:
    Sha256();
    void add(const char *data, size_t n);
    QByteArray result(); // the 32 bytes; once
    // Whether the processor's SHA instructions do the work (false: Qt's hash).
    static bool accelerated();

private:
    void blocks(const unsigned char *data, size_t count);

    bool m_fast;
    QCryptographicHash m_qt;
    uint32_t m_state[8];
    unsigned char m_pending[64];
    size_t m_have = 0;
    uint64_t m_bytes = 0;
};

} // namespace report
