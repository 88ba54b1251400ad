#pragma once

// A sound file that lies about its length, and the memory a test process holds.

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <sndfile.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

// A FLAC file of one second of a loud tone whose header claims 2^30 frames (2 GB of 16-bit
// samples). libsndfile believes a FLAC header, as it cannot check it against the file's size.
inline void writeHugeHeaderSound(const QString& path) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    {
        const std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(
            sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info), sf_close);
        QVERIFY(file);
        std::vector<short> tone(44100);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<short>(
                std::lround(20000 * std::sin(double(i) * 2 * std::numbers::pi * 440 / 44100)));
        QCOMPARE(sf_write_short(file.get(), tone.data(), sf_count_t(tone.size())),
                 sf_count_t(tone.size()));
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    QVERIFY(bytes.startsWith("fLaC"));
    // The stream info's total frame count: the low 36 bits of the 8 bytes at offset 18.
    constexpr quint64 Claimed = quint64{1} << 30;
    quint64 field = 0;
    for (int i = 0; i < 8; ++i)
        field = field << 8 | static_cast<unsigned char>(bytes[18 + i]);
    field = (field & ~((quint64{1} << 36) - 1)) | Claimed;
    for (int i = 7; i >= 0; --i, field >>= 8)
        bytes[18 + i] = static_cast<char>(field & 0xff);
    QVERIFY(file.seek(0));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    SF_INFO claimed{};
    const std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> check(
        sf_open(QFile::encodeName(path).constData(), SFM_READ, &claimed), sf_close);
    QCOMPARE(claimed.frames, sf_count_t(Claimed));
}

// The process's resident memory.
inline std::size_t residentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        qFatal("no /proc/self/status");
    static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    return rss.match(QString::fromLatin1(status.readAll())).captured(1).toULongLong() * 1024;
}
