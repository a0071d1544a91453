/*
 * Computes a SHA-256 over data arriving in pieces, either with the processor's SHA instructions or
 * through Qt's hash. The constructor settles the choice once per object, and add and result both
 * follow it. On the fast path add passes whole 64-byte blocks to sha_ni_blocks, which updates
 * m_state, and holds the remainder in m_pending until more data or result completes it.
 */
#include "report/sha256.h"

#include <algorithm>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// Says only that the compiler can build the instructions; whether the processor has them is asked
// at run time.
#define REPORT_SHA_NI 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace report
{

namespace
{

constexpr uint32_t INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef REPORT_SHA_NI

// Aligned to 16 bytes because the rounds read it with _mm_load_si128, which faults on an unaligned
// address.
alignas(16) constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// SSSE3 and SSE4.1 are required as well, since the byte shuffles and blends around the SHA
// instructions use them. Leaf 7 is read only once the processor is known to offer it.
bool cpu_has_sha()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (!ssse3 || !sse41 || __get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 29)) != 0;
}

// The message schedule and rounds four at a time, in the instructions' ABEF/CDGH order.
__attribute__((target("sha,sse4.1,ssse3"))) void
sha_ni_blocks(uint32_t state[8], const unsigned char *data, size_t count)
{
    // Reverses the bytes within each 32-bit word: the message is big-endian, the processor
    // little-endian.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    state1 = _mm_shuffle_epi32(state1, 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);

    for (; count > 0; --count, data += 64) {
        // Kept because each block's result is added to the state it started from.
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
        // Each pass does four rounds, and w is a ring of the last 16 schedule words. Words 16 to
        // 19 are begun in w[0] at i = 1 and completed at i = 3. The completing step has to read
        // w[(i + 3) % 4] before the msg1 step at the end of the pass overwrites it.
        for (int i = 0; i < 16; ++i) {
            if (i < 4)
                w[i] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * size_t(i))),
                    mask);
            __m128i msg = _mm_add_epi32(
                w[i % 4], _mm_load_si128(reinterpret_cast<const __m128i *>(&K[4 * size_t(i)])));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (i >= 3 && i <= 14) {
                const __m128i t = _mm_alignr_epi8(w[i % 4], w[(i + 3) % 4], 4);
                w[(i + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(i + 1) % 4], t), w[i % 4]);
            }
            // The instruction takes two words at a time from the low half, so the upper two are
            // moved down for the second pair of rounds.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            if (i >= 1 && i <= 12)
                w[(i + 3) % 4] = _mm_sha256msg1_epu32(w[(i + 3) % 4], w[i % 4]);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), state1);
}

#endif

} // namespace

bool Sha256::accelerated()
{
#ifdef REPORT_SHA_NI
    static const bool has = cpu_has_sha();
    return has;
#else
    return false;
#endif
}

Sha256::Sha256() : m_fast(accelerated()), m_qt(QCryptographicHash::Sha256)
{
    std::memcpy(m_state, INITIAL, sizeof m_state);
}

// Without REPORT_SHA_NI accelerated() is false, so add() and result() return before they get here.
void Sha256::blocks(const unsigned char *data, size_t count)
{
#ifdef REPORT_SHA_NI
    sha_ni_blocks(m_state, data, count);
#else
    (void)data;
    (void)count;
#endif
}

// Between calls m_have stays below 64. With 10 bytes pending, 200 new ones give 54 to fill the
// block, 128 hashed straight from the caller's memory and 18 left pending.
void Sha256::add(const char *data, size_t n)
{
    if (!m_fast) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        m_qt.addData(QByteArrayView(data, qsizetype(n)));
#else
        m_qt.addData(data, int(n));
#endif
        return;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    m_bytes += n;
    if (m_have > 0) {
        const size_t take = std::min(n, sizeof m_pending - m_have);
        std::memcpy(m_pending + m_have, p, take);
        m_have += take;
        p += take;
        n -= take;
        if (m_have < sizeof m_pending)
            return;
        blocks(m_pending, 1);
        m_have = 0;
    }
    if (n >= 64) {
        blocks(p, n / 64);
        p += n - n % 64;
        n %= 64;
    }
    std::memcpy(m_pending, p, n);
    m_have = n;
}

// The padding is hashed into m_state itself, so nothing may be added afterwards.
QByteArray Sha256::result()
{
    if (!m_fast)
        return m_qt.result();
    const uint64_t bits = m_bytes * 8;
    unsigned char tail[128] = {};
    std::memcpy(tail, m_pending, m_have);
    tail[m_have] = 0x80;
    // The 0x80 byte and the 8-byte length must fit behind the pending bytes: 55 pending fill one
    // block exactly, 56 need a second.
    const size_t length = m_have + 1 + 8 <= 64 ? 64 : 128;
    for (int i = 0; i < 8; ++i)
        tail[length - 1 - size_t(i)] = static_cast<unsigned char>(bits >> (8 * i));
    blocks(tail, length / 64);
    QByteArray out(32, Qt::Uninitialized);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = char(m_state[i] >> (24 - 8 * k));
    return out;
}

} // namespace report
