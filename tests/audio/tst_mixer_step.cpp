// Volumes on 0..65535 mapped onto mixer elements of every coarseness: a ring that starts at 500
// and climbs by 1000 from the value it reads back must climb on any of them.

#include "audio/AlsaMixer.h"

#include <QTest>

#include <cmath>

namespace {

// What reading a mixer step gives on the 0..65535 scale.
std::uint32_t readBack(long step, long min, long max) {
    return static_cast<std::uint32_t>(
        std::lround(double(step - min) / double(max - min) * 65535.0));
}

} // namespace

class TestMixerStep : public QObject {
    Q_OBJECT

private slots:
    void everyRingStepMovesTheMixer_data() {
        QTest::addColumn<long>("min");
        QTest::addColumn<long>("max");
        QTest::newRow("four steps") << 0L << 3L;
        QTest::newRow("16 steps") << 0L << 15L;
        QTest::newRow("32 steps") << 0L << 31L;
        QTest::newRow("32 steps, negative start") << -10L << 21L;
        QTest::newRow("percent") << 0L << 100L;
        QTest::newRow("byte") << 0L << 255L;
        QTest::newRow("sound server") << 0L << 65536L;
    }

    void everyRingStepMovesTheMixer() {
        QFETCH(long, min);
        QFETCH(long, max);
        QCOMPARE(mixerStep(0, min, max), min);
        QVERIFY(mixerStep(1, min, max) > min);
        QVERIFY(mixerStep(500, min, max) > min);
        QCOMPARE(mixerStep(65535, min, max), max);
        QCOMPARE(mixerStep(200000, min, max), max);
        for (long step = min; step <= max; ++step) {
            const std::uint32_t read = readBack(step, min, max);
            // Putting back a value read keeps the step (on a mixer finer than our scale, two
            // steps read alike); +1000 from it moves at least one.
            const long slack = max - min > 65535 ? 1 : 0;
            QVERIFY2(std::abs(mixerStep(read, min, max) - step) <= slack,
                     qPrintable(QString::number(step)));
            if (step < max)
                QVERIFY2(mixerStep(read + 1000, min, max) > step,
                         qPrintable(QString::number(step)));
        }
    }

    void fineMixerKeepsTheExactValue_data() {
        QTest::addColumn<std::uint32_t>("value");
        QTest::newRow("quietest step") << 1U;
        QTest::newRow("the ring's start") << 500U;
        QTest::newRow("quiet") << 1500U;
        QTest::newRow("loud") << 50000U;
    }

    void fineMixerKeepsTheExactValue() {
        QFETCH(std::uint32_t, value);
        // The sound server's mixer through ALSA: 0..65536, one step per unit.
        const long expected = std::lround(value * 65536.0 / 65535.0);
        QVERIFY(std::abs(mixerStep(value, 0, 65536) - expected) <= 1);
    }
};

QTEST_GUILESS_MAIN(TestMixerStep)
#include "tst_mixer_step.moc"
