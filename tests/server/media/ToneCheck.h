#pragma once
// What the media tests hear of the sound a unit sends or plays: a WAV file
// (PCM, 16, 24 or 32 bits) read into channels, and on each channel the
// frequency of its tone and the tone's signal-to-noise ratio (the tone
// fitted by least squares, everything else counting as noise).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ToneCheck {

struct Sound {
    unsigned rate = 0;
    std::vector<std::vector<double>> channels; // samples in [-1, 1)
};

// False when the file is no PCM WAV file this reads.
inline bool ReadWav(const std::string& file, Sound& sound)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t at) { return unsigned(b[at] | b[at + 1] << 8); };
    auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
    if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
        std::string(b.begin() + 8, b.begin() + 12) != "WAVE")
        return false;
    unsigned channels = 0, bits = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id(b.begin() + at, b.begin() + at + 4);
        // A writer that is still writing may leave the data size short or open.
        size_t size = u32(at + 4);
        const size_t body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= b.size()) {
            const unsigned format = u16(body);
            if (format != 1 && format != 0xFFFE)
                return false;
            channels = u16(body + 2);
            sound.rate = u32(body + 4);
            bits = u16(body + 14);
        } else if (id == "data") {
            if (channels == 0 || (bits != 16 && bits != 24 && bits != 32))
                return false;
            const size_t width = bits / 8, frame = width * channels;
            size = std::min(size, b.size() - body) / frame * frame;
            sound.channels.assign(channels, {});
            for (size_t f = body; f + frame <= body + size; f += frame)
                for (unsigned c = 0; c < channels; ++c) {
                    uint32_t v = 0;
                    for (size_t i = 0; i < width; ++i)
                        v |= uint32_t(b[f + c * width + i]) << (32 - 8 * width + 8 * i);
                    sound.channels[c].push_back(static_cast<int32_t>(v) / 2147483648.0);
                }
            return true;
        }
        at = body + size + (size & 1);
    }
    return false;
}

struct Tone {
    double frequency = 0; // Hz
    double snrDb = 0;
};

// The tone fitted at frequency f: a sine, a cosine and a constant by least
// squares; returns the fitted tone's power and sets the residual's.
inline double Fit(const std::vector<double>& x, unsigned rate, double f, double& residual)
{
    const double w = 2 * std::acos(-1.0) * f / rate;
    double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, n = double(x.size()), xs = 0, xc = 0, x1 = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double s = std::sin(w * double(i)), c = std::cos(w * double(i));
        ss += s * s, cc += c * c, sc += s * c, s1 += s, c1 += c;
        xs += x[i] * s, xc += x[i] * c, x1 += x[i];
    }
    // Solve [ss sc s1; sc cc c1; s1 c1 n] [a b d] = [xs xc x1] (Cramer).
    const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m), rhs[3] = {xs, xc, x1};
    double coef[3];
    for (int k = 0; k < 3; ++k) {
        double t[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                t[r][c] = c == k ? rhs[r] : m[r][c];
        coef[k] = d != 0 ? det(t) / d : 0;
    }
    double tone = 0;
    residual = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double y = coef[0] * std::sin(w * double(i)) + coef[1] * std::cos(w * double(i));
        tone += y * y;
        const double e = x[i] - y - coef[2];
        residual += e * e;
    }
    return tone;
}

// The tone of samples at rate: its frequency found from the zero crossings
// and refined to the best fit, and its signal-to-noise ratio.
inline Tone Measure(const std::vector<double>& x, unsigned rate)
{
    Tone tone;
    double first = -1, last = -1;
    unsigned crossings = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double at = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0)
                first = at;
            last = at;
            ++crossings;
        }
    if (crossings < 2 || rate == 0)
        return tone;
    double low = (crossings - 1) * double(rate) / (last - first) - 1, high = low + 2;
    // Golden-section search for the frequency of the strongest fit.
    const double g = (std::sqrt(5.0) - 1) / 2;
    double residual = 0;
    for (int i = 0; i < 40; ++i) {
        const double a = high - g * (high - low), b = low + g * (high - low);
        if (Fit(x, rate, a, residual) > Fit(x, rate, b, residual))
            high = b;
        else
            low = a;
    }
    tone.frequency = (low + high) / 2;
    const double power = Fit(x, rate, tone.frequency, residual);
    tone.snrDb = 10 * std::log10(power / std::max(residual, 1e-30));
    return tone;
}

// Each channel of the file, from `skip` seconds on for `seconds`, holds the
// tone of its frequency (within 1 Hz) at a signal-to-noise ratio of at
// least minSnrDb.
inline void ExpectTones(const std::string& file, const std::vector<double>& frequencies, double skip = 0.5,
                        double seconds = 1.0, double minSnrDb = 40.0)
{
    Sound sound;
    ASSERT_TRUE(ReadWav(file, sound)) << file << " is no PCM WAV file";
    ASSERT_GE(sound.channels.size(), frequencies.size()) << file;
    const size_t from = size_t(skip * sound.rate), count = size_t(seconds * sound.rate);
    for (size_t c = 0; c < frequencies.size(); ++c) {
        ASSERT_GE(sound.channels[c].size(), from + count) << file << ": too short";
        const std::vector<double> part(sound.channels[c].begin() + std::ptrdiff_t(from),
                                       sound.channels[c].begin() + std::ptrdiff_t(from + count));
        const Tone tone = Measure(part, sound.rate);
        EXPECT_NEAR(tone.frequency, frequencies[c], 1.0) << file << ", channel " << c + 1;
        EXPECT_GE(tone.snrDb, minSnrDb) << file << ", channel " << c + 1 << " at " << tone.frequency << " Hz";
    }
}

// Of the windows of `seconds` from `skip` seconds on, how many hold on every
// channel the tone of its frequency (within 1 Hz, at least minSnrDb); for
// a lossy codec, whose stream a loaded sender may glitch now and then.
inline unsigned WindowsHeld(const std::string& file, const std::vector<double>& frequencies, double skip,
                            double seconds, double minSnrDb, unsigned& windows)
{
    Sound sound;
    windows = 0;
    if (!ReadWav(file, sound) || sound.channels.size() < frequencies.size() || frequencies.empty())
        return 0;
    const size_t count = size_t(seconds * sound.rate);
    unsigned held = 0;
    for (size_t from = size_t(skip * sound.rate); count && from + count <= sound.channels[0].size(); from += count) {
        ++windows;
        bool all = true;
        for (size_t c = 0; c < frequencies.size(); ++c) {
            const Tone tone = Measure(std::vector<double>(sound.channels[c].begin() + std::ptrdiff_t(from),
                                                          sound.channels[c].begin() + std::ptrdiff_t(from + count)),
                                      sound.rate);
            all = all && std::fabs(tone.frequency - frequencies[c]) <= 1.0 && tone.snrDb >= minSnrDb;
        }
        held += all;
    }
    return held;
}

} // namespace ToneCheck
