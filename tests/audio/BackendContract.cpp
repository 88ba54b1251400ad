#include "BackendContract.h"

#include "HugeSound.h"
#include "SoundServer.h"
#include "audio/AudioBackend.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

using soundserver::Recorder;
using soundserver::SilenceRms;

namespace contract {

void missingFileIsHeardAsTheDefaultTone(AudioBackend& backend) {
    QVERIFY(backend.SetWaveVolume(FullScale));
    backend.PlaySound(QStringLiteral("Beep\\NoSuchSound.wav"), PlayMode::Looping);
    // The tone begins once the opening fails, or is given up after half a second, later still
    // on a busy machine: a window this long holds mostly tone all the same.
    const double level = Recorder().rmsAfter(1500);
    backend.PlaySound(StopRequest, PlayMode::Synchronous);
    QVERIFY2(level > 0.05, qPrintable(QString::number(level)));
}

void hugeHeaderLoopsInLittleMemory(AudioBackend& backend) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("huge.flac"));
    writeHugeHeaderSound(path);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(backend.SetWaveVolume(FullScale));
    // Read after the file is written, so that memory taken by the writing is already in the base
    // figure.
    const std::size_t before = residentBytes();
    backend.PlaySound(path, PlayMode::Looping);
    // Longer than the one second of sound the file holds: it loops.
    const double level = Recorder().rmsAfter(2500);
    // Read before the stop request, while the backend still holds whatever the looping sound
    // needs.
    const std::size_t during = residentBytes();
    backend.PlaySound(StopRequest, PlayMode::Synchronous);
    QVERIFY2(level > 0.1, qPrintable(QString::number(level)));
    QVERIFY2(during < before + 50 * 1024 * 1024, qPrintable(QString::number(during)));
}

void synchronousPlayReturnsAtTheEnd(AudioBackend& backend) {
    QElapsedTimer timer;
    timer.start();
    backend.PlaySound(QStringLiteral("Beep\\Buzz.wav"), PlayMode::Synchronous);
    // Buzz.wav lasts 2 s.
    QVERIFY2(timer.elapsed() >= 1900 && timer.elapsed() < 3500,
             qPrintable(QString::number(timer.elapsed())));
}

void stopRequestIsSilent(AudioBackend& backend) {
    QVERIFY(backend.SetWaveVolume(FullScale));
    Recorder recorder;
    backend.PlaySound(StopRequest, PlayMode::Synchronous);
    backend.PlaySound(StopRequest, PlayMode::Looping);
    const double level = recorder.rmsAfter(500);
    // A recording too short to measure gives NaN, which fails this comparison, so missing audio
    // does not pass for silence.
    QVERIFY2(level < SilenceRms, qPrintable(QString::number(level)));
}

} // namespace contract
